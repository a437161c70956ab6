// Linked into the signed programs' executables only (a shared library may carry no
// .preinit_array). Its entry runs before any library's initializer, an inserted library's
// included, and makes sure nothing but the program's own code will run in the process:
// - no loader variable (LD_PRELOAD, LD_AUDIT, LD_LIBRARY_PATH, any LD_*) is set and every
//   library the loader mapped is one some mapped object needs (none inserted, by the
//   environment or /etc/ld.so.preload); otherwise the program says so on one line and exits 1;
// - the process becomes non-dumpable, so no other program of its account can open its memory
//   (/proc/<pid>/mem) or trace it, and its /proc files belong to root;
// - a process other than root's that was dumpable until now (its file was readable at the exec:
//   a launcher passed it a capability such as CAP_DAC_OVERRIDE) may have had its memory opened
//   in that window. It drops every capability and, when its file is then unreadable (the
//   installed form, root's and 0711), executes itself again, once: a fresh address space that
//   is non-dumpable from the exec on, which no descriptor opened before reaches. A readable file
//   leaves that window to whoever can read it (the helpers refuse such a client); the installed
//   form is not readable.
// Only system calls of its own: an inserted library could replace any function of the C library.
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>

namespace {

long rawSyscall(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
#if defined(__x86_64__)
    long ret;
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    __asm__ volatile("syscall"
                     : "=a"(ret)
                     : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                     : "rcx", "r11", "memory");
    return ret;
#elif defined(__aarch64__)
    register long x8 __asm__("x8") = n;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    register long x4 __asm__("x4") = e;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
    return x0;
#else
#error "the signed programs' start needs its system calls written for this architecture"
#endif
}

std::size_t length(const char* s) {
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
}

bool same(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

const char* baseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/') base = p + 1;
    return base;
}

// "<program>: <what><name>" and exit 1.
[[noreturn]] void refuse(const char* program, const char* what, const char* name,
                         std::size_t nameLength) {
    char line[512];
    std::size_t n = 0;
    auto add = [&](const char* s, std::size_t len) {
        for (std::size_t i = 0; i < len && n < sizeof line - 1; ++i) line[n++] = s[i];
    };
    const char* base = program ? baseName(program) : "program";
    add(base, length(base));
    add(": ", 2);
    add(what, length(what));
    add(name, nameLength);
    line[n++] = '\n';
    rawSyscall(SYS_write, 2, reinterpret_cast<long>(line), static_cast<long>(n));
    rawSyscall(SYS_exit_group, 1);
    __builtin_unreachable();
}

// The string table of a mapped object's dynamic section; the loader has relocated the
// pointers of a writable section, not those of a read-only one.
const char* stringTable(const link_map* object) {
    for (const ElfW(Dyn)* d = object->l_ld; d && d->d_tag != DT_NULL; ++d)
        if (d->d_tag == DT_STRTAB) {
            ElfW(Addr) at = d->d_un.d_ptr;
            return reinterpret_cast<const char*>(at < object->l_addr ? at + object->l_addr : at);
        }
    return nullptr;
}

// Whether some object of the map names `object` (by its file name or its DT_SONAME) as needed.
bool needed(const link_map* first, const link_map* object) {
    const char* soname = nullptr;
    if (const char* strings = stringTable(object))
        for (const ElfW(Dyn)* d = object->l_ld; d && d->d_tag != DT_NULL; ++d)
            if (d->d_tag == DT_SONAME) soname = strings + d->d_un.d_val;
    const char* file = baseName(object->l_name);
    for (const link_map* by = first; by; by = by->l_next) {
        if (by == object) continue;
        const char* strings = stringTable(by);
        if (!strings) continue;
        for (const ElfW(Dyn)* d = by->l_ld; d && d->d_tag != DT_NULL; ++d)
            if (d->d_tag == DT_NEEDED) {
                const char* name = strings + d->d_un.d_val;
                if (same(name, file) || (soname && same(name, soname))) return true;
            }
    }
    return false;
}

// Every object the loader mapped, the loader itself included (the C library needs it), is one
// that another object needs: nothing was inserted.
void checkLoadedLibraries(const char* program) {
    const link_map* first = _r_debug.r_map;
    if (!first) return;
    for (const link_map* object = first->l_next; object; object = object->l_next) {
        const char* name = object->l_name;
        // The kernel's own page of code is no file.
        if (!name || name[0] != '/' || !object->l_ld) continue;
        if (!needed(first, object))
            refuse(program, "will not run with the inserted library ", name, length(name));
    }
}

struct CapabilityHeader {
    unsigned version;
    int pid;
};
struct CapabilityData {
    unsigned effective, permitted, inheritable;
};

void dropCapabilities() {
    rawSyscall(SYS_prctl, PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    CapabilityHeader header{_LINUX_CAPABILITY_VERSION_3, 0};
    CapabilityData none[2] = {};
    rawSyscall(SYS_capset, reinterpret_cast<long>(&header), reinterpret_cast<long>(none));
}

void signedStart(int, char** argv, char** envp) {
    const char* program = argv ? argv[0] : nullptr;
    for (char** e = envp; e && *e; ++e)
        if ((*e)[0] == 'L' && (*e)[1] == 'D' && (*e)[2] == '_') {
            std::size_t name = 0;
            while ((*e)[name] && (*e)[name] != '=') ++name;
            refuse(program, "will not run with the loader variable ", *e, name);
        }
    checkLoadedLibraries(program);
    const bool wasDumpable = rawSyscall(SYS_prctl, PR_GET_DUMPABLE, 0, 0, 0, 0) == 1;
    rawSyscall(SYS_prctl, PR_SET_DUMPABLE, 0, 0, 0, 0);
    if (!wasDumpable || rawSyscall(SYS_getuid) == 0) return;
    dropCapabilities();
    long fd = rawSyscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/exe"),
                         O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        rawSyscall(SYS_close, fd);
        return;
    }
    if (fd != -EACCES) return;
    rawSyscall(SYS_execve, reinterpret_cast<long>("/proc/self/exe"), reinterpret_cast<long>(argv),
               reinterpret_cast<long>(envp));
    // Its memory may be another program's: better not run.
    refuse(program, "could not start again after being readable to others", "", 0);
}

__attribute__((section(".preinit_array"), used)) void (*const kSignedStart)(int, char**,
                                                                           char**) = signedStart;

}  // namespace
