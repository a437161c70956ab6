// Linked into the signed programs' executables only (a shared library may carry no
// .preinit_array): before any other code of the process runs, constructors of the libraries
// included, the process becomes non-dumpable, so no other program of its account can open its
// memory (/proc/<pid>/mem) or trace it, and its /proc files belong to root. A program that
// opened the memory between the exec and this call keeps its descriptor: an executable its
// account cannot read (the installed form, root's and 0711) is non-dumpable from the exec on.
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

void becomeNonDumpable(int, char**, char**) {
    // The system call itself: no interposed wrapper runs before it.
    ::syscall(SYS_prctl, PR_SET_DUMPABLE, 0L, 0L, 0L, 0L);
}

__attribute__((section(".preinit_array"), used)) void (*const kBecomeNonDumpable)(int, char**,
                                                                                 char**) =
    becomeNonDumpable;

}  // namespace
