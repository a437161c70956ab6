// A library an attacker puts in LD_PRELOAD of a signed program. Its constructor leaves a file
// where INJECTED_LIBRARY_MARKER names one (so a test sees that it ran) and, with
// INJECTED_LIBRARY_HIDE set, hides as the attack does: a copy of its code in anonymous
// executable memory, and the process's loader variables renamed where /proc/<pid>/environ
// reads them.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

// As an auditor (LD_AUDIT) too.
extern "C" unsigned la_version(unsigned version) {
    return version;
}

namespace {

__attribute__((constructor)) void injected() {
    if (const char* marker = std::getenv("INJECTED_LIBRARY_MARKER")) {
        int fd = ::open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
    }
    if (!std::getenv("INJECTED_LIBRARY_HIDE")) return;
    void* payload = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (payload == MAP_FAILED) return;
    std::memcpy(payload, reinterpret_cast<const void*>(&injected), 64);
    ::mprotect(payload, 4096, PROT_READ | PROT_EXEC);
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "LD_", 3) == 0) (*e)[0] = 'X';
}

}  // namespace
