#pragma once
// A system library opened at its first use rather than at start-up. Each library a program
// links is mapped and relocated before main whatever the command, and most runs of the host
// read no database, picture or compressed data: opened on first call, only the runs that use one
// pay for it.
//
// A library is one constant-initialised object per shared object name; its functions come from
// `required` (a missing library or function ends the process as the loader would have at
// start: a one-line message naming it, status 127) or `optional` (null when missing, for
// callers that degrade as a build without it would).
// PLATFORM_FORWARD defines a function of the library's own interface that calls through, so the
// code that uses the library keeps calling it by its own names.

#include <mutex>

namespace platform {

class SharedLibrary {
  public:
    constexpr explicit SharedLibrary(const char* soname) : soname_(soname) {}
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    void* required(const char* symbol);
    void* optional(const char* symbol);
    // Whether the library could be opened (it is, when this returns true).
    bool available() { return handle() != nullptr; }
    const char* soname() const { return soname_; }

  private:
    void* handle();

    const char* soname_;
    std::once_flag opened_;
    void* handle_ = nullptr;
    char reason_[200] = {};  // why it could not be opened
};

}  // namespace platform

// The body of a forwarding definition: `function` is looked up once, on the first call, by the
// name the library's header gives it (ICU's headers, for one, add the version to each name).
#define PLATFORM_FORWARD(library, name, ...)               \
    static const auto function = reinterpret_cast<decltype(&name)>( \
        (library).required(PLATFORM_SYMBOL_NAME(name)));   \
    return function(__VA_ARGS__)
#define PLATFORM_SYMBOL_NAME(name) #name
