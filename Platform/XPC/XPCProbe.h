#pragma once
// Probes of a peer's process (internal to Platform/XPC and the peer checks built on it).
//
// Whatever reads a peer's /proc files, its executable or its memory can be made to wait by the
// peer: a page of its own file system that never arrives, an executable whose file system does
// not answer. Such a probe runs here, on a thread of its own, under a deadline: the caller
// waits at most that long and then treats the peer as refused. A thread whose probe overran is
// written off, never waited for and never used for anything else; an account with too many
// such threads still out gets no more probes (and its connections are closed unchecked) until
// one of them comes back.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

namespace platform::xpc_detail {

inline constexpr std::chrono::milliseconds kPeerProbeDeadline{5000};
inline constexpr std::size_t kMaxLostProbesPerAccount = 4;

// Runs the probe for a peer of this account and gives its answer; nullopt when it did not come
// back in time, the account has lost too many probe threads, or no thread could be started.
// The probe must own what it uses: it may run on after this returns.
std::optional<bool> runPeerProbe(uid_t account, std::function<bool()> probe);

// True while the account has kMaxLostProbesPerAccount probes out that never came back.
bool accountLostTooManyProbes(uid_t account);

// The deadline in force (kPeerProbeDeadline unless a test set another).
std::chrono::milliseconds peerProbeDeadline();

}  // namespace platform::xpc_detail
