#pragma once
// A shared pointer of one word, to an object that carries its own count: a member
// `std::atomic<uint32_t> refs` (mutable for a const object), 1 when the pointer adopts it. For
// values copied into millions of records, where std::shared_ptr's second word is felt.

#include <atomic>
#include <cstdint>
#include <utility>

namespace platform {

template <class T>
class CountedPointer {
  public:
    CountedPointer() = default;
    // Takes over a new object whose count is 1.
    static CountedPointer adopt(T* object) {
        CountedPointer p;
        p.object_ = object;
        return p;
    }
    CountedPointer(const CountedPointer& o) : object_(o.object_) { retain(); }
    CountedPointer(CountedPointer&& o) noexcept : object_(std::exchange(o.object_, nullptr)) {}
    CountedPointer& operator=(const CountedPointer& o) {
        o.retain();
        release();
        object_ = o.object_;
        return *this;
    }
    CountedPointer& operator=(CountedPointer&& o) noexcept {
        if (this != &o) {
            release();
            object_ = std::exchange(o.object_, nullptr);
        }
        return *this;
    }
    ~CountedPointer() { release(); }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }
    bool operator==(const CountedPointer& o) const { return object_ == o.object_; }
    void reset() { release(); }

  private:
    void retain() const {
        if (object_) object_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    void release() {
        if (object_ && object_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object_;
        object_ = nullptr;
    }

    T* object_ = nullptr;
};

}  // namespace platform
