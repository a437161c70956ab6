#pragma once
// Copies of the running test program, signed or not, started as separate client processes: the
// privileged programs check who connects, so their tests need real peers.

#include <sys/types.h>

#include <string>
#include <vector>

#include "Platform/Security/CodeSigning.h"

namespace testsupport {

// The identity the build signs tessaly-host with: a Developer ID signature of the application.
platform::CodeIdentity applicationIdentity();

// Copies this test program to `hostPath` (creating its folder), mode 0755; `hostPath` back.
std::string copyOfThisProgram(const std::string& hostPath);

// Makes the program at `hostPath` as the installers leave one: root's and mode 0711, so no
// account but root can read it (this process must be root). True when done.
bool makeInstalledStyle(const std::string& hostPath);

// Runs only the disabled test `testName` ("Suite.DISABLED_Name") in `program`, a copy of this
// test program, with this process's environment (without loader variables, "LD_...") plus
// `extraEnvironment` ("NAME=value"), its
// standard output and error written to `logPath`. Its exit status, -1 when it did not exit.
// Has a process of this program's own trace it (PTRACE_SEIZE) and waits until this process
// sees itself traced. The tracer's pid, to be ended with endTracer before this process exits;
// -1 when tracing failed.
pid_t traceThisProcess();
void endTracer(pid_t tracer);

int runDisabledTestIn(const std::string& program, const std::string& testName,
                      const std::vector<std::string>& extraEnvironment, const std::string& logPath);

// The same as the account uid with primary group gid and no other groups (this process must be
// root): a peer that is not root, as CI runs every test as root.
int runDisabledTestAs(uid_t uid, gid_t gid, const std::string& program, const std::string& testName,
                      const std::vector<std::string>& extraEnvironment, const std::string& logPath);

}  // namespace testsupport
