#pragma once
// Runs a program of the build as a separate process and collects what it printed.

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

struct ProgramOutcome {
    int status = -1;  // exit status, 128 + signal when killed, -1 when it did not start
    std::string out, err;
};

// Runs argv[0] (an absolute path) with the argument vector; no shell. Standard input is
// /dev/null; both outputs are read while it runs, so neither can fill up and stall it.
ProgramOutcome runProgram(const std::vector<std::string>& argv);
// The same as another user: that uid and group, no supplementary groups.
ProgramOutcome runProgramAs(uid_t uid, gid_t gid, const std::vector<std::string>& argv);

}  // namespace testsupport
