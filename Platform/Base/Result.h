#pragma once
// The one failure form of the platform layer: a call that can fail returns a Result, which holds
// either what was asked for or the error (the error number, the call, the path it was made on,
// and the text shown for it). Nothing here depends on the rest of the project.

#include <optional>
#include <string>
#include <utility>

namespace platform {

struct SystemError {
    int number = 0;
    std::string text;  // "<what>: <strerror>", or the walk's own sentence
    // What failed and on what, where the failing function knows them: the call as the text
    // names it ("cannot open the folder") and the path it was made on; empty otherwise.
    std::string call{};
    std::string path{};
};

// The error with the system's text for number appended to what (0 is taken as EIO).
SystemError systemError(int number, const std::string& what);
// The same with the call and the path kept apart: the text is "<call> <path>: <strerror>", or
// "<path>: <strerror>" without a call.
SystemError systemError(int number, std::string call, std::string path);

// E is SystemError or a type derived from it that carries more of the failure.
template <class T, class E = SystemError>
class [[nodiscard]] Result {
  public:
    Result(T value) : value_(std::move(value)) {}
    Result(E error) : error_(std::move(error)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    const E& error() const { return error_; }
    int errorNumber() const { return ok() ? 0 : error_.number; }
    // The value, or fallback when it failed: for an interface whose callers take a null for a
    // failure.
    T valueOr(T fallback) && { return ok() ? std::move(*value_) : std::move(fallback); }

  private:
    std::optional<T> value_;
    E error_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
  public:
    Result() = default;
    Result(E error) : failed_(true), error_(std::move(error)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const E& error() const { return error_; }
    int errorNumber() const { return ok() ? 0 : error_.number; }

  private:
    bool failed_ = false;
    E error_;
};

}  // namespace platform

// `name` declared as the Result of expr; when that failed, the enclosing function returns its
// error (which must convert to the function's own Result).
#define PLATFORM_TRY(name, expr) \
    auto name = (expr);          \
    if (!name) return name.error()

// The enclosing function returns the error of expr's Result when it failed.
#define PLATFORM_TRY_OK(expr)                                        \
    do {                                                             \
        if (auto&& platformTryResult_ = (expr); !platformTryResult_) \
            return platformTryResult_.error();                       \
    } while (0)
