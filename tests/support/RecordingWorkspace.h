#pragma once
// A workspace for tests in place of the built-in one: its running applications are made up
// (an identifier each, or none), and it records which of them were asked to quit, on which
// thread, and which URLs were opened. Nothing is started or signalled.
//
// LaunchctlFake writes a fake "/bin/launchctl" under the root: "print-disabled" prints a table
// the test sets, every call appends its arguments (one line, tab-separated) to a log file, and
// it exits with a status the test sets.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/AppKit/Workspace.h"
#include "tests/support/TempRoot.h"

namespace testsupport {

class RecordingWorkspace : public platform::NSWorkspace {
  public:
    struct Quit {
        std::optional<std::string> identifier;
        std::thread::id thread;
    };

    // One running application per entry; nullopt stands for one without an identifier.
    explicit RecordingWorkspace(std::vector<std::optional<std::string>> identifiers = {});

    std::vector<std::shared_ptr<platform::NSRunningApplication>> runningApplications() override;
    bool openURL(const platform::URL& url) override;

    std::vector<Quit> quits() const;
    // The identifiers asked to quit, sorted ("" for none).
    std::vector<std::string> quitIdentifiers() const;
    std::vector<std::string> openedPaths() const;
    int listings() const;

    void recordQuit(const std::optional<std::string>& identifier);

  private:
    std::vector<std::optional<std::string>> identifiers_;
    mutable std::mutex m_;
    std::vector<Quit> quits_;
    std::vector<std::string> opened_;
    int listings_ = 0;
};

// Installs the workspace for its lifetime and restores the built-in one after.
class WorkspaceScope {
  public:
    explicit WorkspaceScope(std::shared_ptr<platform::NSWorkspace> workspace);
    ~WorkspaceScope();
    WorkspaceScope(const WorkspaceScope&) = delete;
    WorkspaceScope& operator=(const WorkspaceScope&) = delete;
};

class LaunchctlFake {
  public:
    explicit LaunchctlFake(TempRoot& root);
    void setTable(const std::string& printDisabledOutput);
    void setExitStatus(int status);
    // Each call's arguments, in call order.
    std::vector<std::vector<std::string>> calls() const;

  private:
    TempRoot& root_;
};

}  // namespace testsupport
