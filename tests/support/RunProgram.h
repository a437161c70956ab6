#pragma once
// Runs a program of the build as a separate process and collects what it printed.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct ProgramOutcome {
    int status = -1;  // exit status, 128 + signal when killed, -1 when it did not start
    std::string out, err;
    std::string terminal;  // what it wrote on its terminal (RunOptions::typed)
};

// Runs argv[0] (an absolute path) with the argument vector; no shell. Standard input is
// /dev/null; both outputs are read while it runs, so neither can fill up and stall it.
ProgramOutcome runProgram(const std::vector<std::string>& argv);
// The same as another user: that uid and group, no supplementary groups.
ProgramOutcome runProgramAs(uid_t uid, gid_t gid, const std::vector<std::string>& argv);

struct RunOptions {
    // Runs the program as this account (root only): its groups dropped, then gid and uid set.
    std::optional<uid_t> uid;
    gid_t gid = 0;
    // Standard input and the controlling terminal are a pseudo-terminal, the outputs still
    // pipes; this is typed on it once the program has written there (without a line end: the
    // end of input).
    std::optional<std::string> typed;
    // With `typed`: standard output is that terminal too (what it writes lands in `terminal`).
    bool outputOnTerminal = false;
    // Sends the program this signal once its standard error holds the text.
    std::optional<std::pair<std::string, int>> signalWhenErr;
    // Called with all the program wrote to standard error so far, each time more comes: a test
    // acts on the tree when the program says it waits. What it returns is written on the
    // program's standard input, a socket then (not with `typed`): a line tells a pausing
    // program that the test is done.
    std::function<std::string(const std::string& err)> watchErr;
};
ProgramOutcome runProgram(const std::vector<std::string>& argv, const RunOptions& options);

// Processes running an executable inside the folder (the helper a test's root installed).
std::vector<pid_t> processesRunningFrom(const std::string& folder);

}  // namespace testsupport
