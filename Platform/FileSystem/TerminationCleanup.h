#pragma once
// What a program must not leave behind when SIGINT, SIGTERM or SIGHUP ends it: child process
// groups started to end with it (Process::setEndsWithThisProcess) are killed, and files marked
// here are removed. Nothing happens unless the program installs the handlers; a library only
// marks what it starts and writes.
//
// The free space of a volume, for work that must not fill one.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Installs the handlers, once. A handled signal kills the marked groups (SIGKILL), removes the
// marked files (the name in its folder, never through a link) and then ends the process by the
// same signal, as if it had not been handled.
void installTerminationCleanup();

// While deferred, the first SIGINT kills the marked groups and removes the marked files but
// leaves the process running, for it to say what it did and then call endByInterrupt(); a
// second one ends it at once. interruptCame() tells whether one came.
void deferInterrupt(bool on);
bool interruptCame();
[[noreturn]] void endByInterrupt();

// Marks the file at the logical path (its folder opened now, without following links) for
// removal should the process end by one of those signals. Gives a token for keepOnTermination,
// 0 when the folder cannot be opened or every slot is in use.
int removeOnTermination(const std::string& logicalPath);
// Undoes a mark (0 is ignored).
void keepOnTermination(int token);

// The process groups of children that end with this process (used by Process): a launch is
// bracketed by begin and end, which marks the child's group (0: it did not start); a signal
// that came in between ends the process at the end of the bracket.
void beginGroupLaunch();
void endGroupLaunch(pid_t group);
void forgetGroupOnTermination(pid_t group);

// Bytes an unprivileged writer may still use on the volume holding the logical path
// (statvfs f_bavail * f_frsize); none when it cannot be read.
std::optional<std::uint64_t> volumeAvailableBytes(const std::string& logicalPath);
// Test hook: volumeAvailableBytes answers this instead (nullopt: the real figure again).
void setVolumeAvailableBytesForTesting(std::optional<std::optional<std::uint64_t>> bytes);

}  // namespace platform
