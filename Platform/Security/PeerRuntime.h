#pragma once
// What the platform's hardened runtime and library validation guarantee of a signed program,
// checked here from outside the process: nothing but the signed code runs in it.
//
// A peer passes when, read from /proc/<pid> of the process its pidfd holds:
// - it runs as root, or it is not dumpable (the owner of /proc/<pid>/environ is root): a
//   dumpable process can have its memory rewritten by any program of its account
//   (kChangeableClientReason);
// - its environment holds no loader variable (no entry starting with "LD_");
// - nobody traces it ("TracerPid" is 0);
// - it runs as root, or its account (its uids, gids and groups) cannot read its program's file:
//   neither its owner nor let read by the mode, and with no access list (kReadableProgramReason).
//   Such a program is dumpable from its exec until its first instruction, and a descriptor of
//   its memory opened then stays open;
// - every file mapped executable in it is its own (verified) executable, or a regular file of
//   root's that neither group nor others may write, in a folder of root's that neither group
//   nor others may write (when this process does not run as root, its own user counts as
//   root). Paths are looked up without following links and must still be the mapped file;
// - no memory without a file is executable (the kernel's [vdso], [vsyscall] and [uprobes]
//   aside): the signed programs make no code at run time, so code there was put in by
//   something else.

#include <string>

namespace platform {

class XPCConnection;

bool peerRuntimeIsSealed(const XPCConnection& connection, std::string* why = nullptr);

inline constexpr const char* kChangeableClientReason = "the client can be changed by other programs";

// True for a peer other than root that is dumpable (or whose process has gone).
bool peerCanBeChangedByOthers(const XPCConnection& connection);

inline constexpr const char* kReadableProgramReason =
    "the client's program is readable by its account, so its memory was open before it started";

// True for a peer other than root whose account can read its program's file.
bool peerProgramIsReadableByItsAccount(const XPCConnection& connection);

// Opens a host path with flags (O_CLOEXEC and O_NOFOLLOW added) without following a link in any
// component; -1 and errno on failure.
int openWithoutLinks(const std::string& path, int flags);

}  // namespace platform
