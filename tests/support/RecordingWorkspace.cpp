/*
 * Stands in for the workspace and for launchctl, keeping a record that tests query afterwards.
 * Each listing hands out fresh application objects that report a quit request back to the
 * workspace that made them, under a mutex because requests may come from other threads. The
 * launchctl fake shares its state with a shell script through three files under the root, so a
 * test can change the table or status between calls and read the log at any time.
 */
#include "tests/support/RecordingWorkspace.h"

#include <algorithm>
#include <sstream>

namespace testsupport {

namespace {

class RecordedApplication final : public platform::NSRunningApplication {
  public:
    RecordedApplication(RecordingWorkspace& owner, std::optional<std::string> identifier)
        : owner_(owner), identifier_(std::move(identifier)) {}
    std::optional<std::string> bundleIdentifier() const override { return identifier_; }
    bool terminate() override {
        // Reaches back through a plain reference, so the workspace must outlive every application
        // it handed out.
        owner_.recordQuit(identifier_);
        return true;
    }

  private:
    RecordingWorkspace& owner_;
    std::optional<std::string> identifier_;
};

constexpr const char* kTable = "/tmp/launchctl/table";
constexpr const char* kStatus = "/tmp/launchctl/status";
constexpr const char* kLog = "/tmp/launchctl/calls";

}  // namespace

RecordingWorkspace::RecordingWorkspace(std::vector<std::optional<std::string>> identifiers)
    : identifiers_(std::move(identifiers)) {}

std::vector<std::shared_ptr<platform::NSRunningApplication>>
RecordingWorkspace::runningApplications() {
    {
        // The lock covers just the counter. identifiers_ is not changed after construction and
        // needs none.
        std::lock_guard<std::mutex> lock(m_);
        ++listings_;
    }
    std::vector<std::shared_ptr<platform::NSRunningApplication>> out;
    for (const auto& id : identifiers_)
        out.push_back(std::make_shared<RecordedApplication>(*this, id));
    return out;
}

bool RecordingWorkspace::openURL(const platform::URL& url) {
    std::lock_guard<std::mutex> lock(m_);
    opened_.push_back(url.path());
    return true;
}

void RecordingWorkspace::recordQuit(const std::optional<std::string>& identifier) {
    std::lock_guard<std::mutex> lock(m_);
    // Stores the calling thread's id, which lets a test check where the quit was requested.
    quits_.push_back({identifier, std::this_thread::get_id()});
}

std::vector<RecordingWorkspace::Quit> RecordingWorkspace::quits() const {
    std::lock_guard<std::mutex> lock(m_);
    return quits_;
}

std::vector<std::string> RecordingWorkspace::quitIdentifiers() const {
    std::vector<std::string> out;
    // quits() takes the lock and returns a copy. Locking here as well would deadlock, since
    // std::mutex is not recursive.
    for (const auto& q : quits()) out.push_back(q.identifier.value_or(""));
    // Requests from several threads arrive in no fixed order, so sorting makes the result
    // comparable.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> RecordingWorkspace::openedPaths() const {
    std::lock_guard<std::mutex> lock(m_);
    return opened_;
}

int RecordingWorkspace::listings() const {
    std::lock_guard<std::mutex> lock(m_);
    return listings_;
}

WorkspaceScope::WorkspaceScope(std::shared_ptr<platform::NSWorkspace> workspace) {
    platform::NSWorkspace::setSharedWorkspace(std::move(workspace));
}

WorkspaceScope::~WorkspaceScope() {
    // Passes nullptr, not the workspace that was installed before, so scopes must not be nested:
    // the inner one's end would also undo the outer one.
    platform::NSWorkspace::setSharedWorkspace(nullptr);
}

LaunchctlFake::LaunchctlFake(TempRoot& root) : root_(root) {
    root_.writeFile(kTable, "");
    root_.writeFile(kStatus, "0\n");
    root_.writeFile(kLog, "");
    // The shell opens these files itself, so the script needs host paths, not logical ones. They
    // stand in single quotes there, so the root's path must hold none.
    const std::string table = root_.host(kTable), status = root_.host(kStatus),
                      log = root_.host(kLog);
    // A call with "print-disabled system" logs the two words with a tab between them and a newline
    // after them. The status file is read at the end of each call, so a change takes effect from
    // the next one.
    root_.writeTool(
        "/bin/launchctl",
        "first=1\n"
        "for a in \"$@\"; do\n"
        "  if [ $first = 1 ]; then printf '%s' \"$a\"; first=0; else printf '\\t%s' \"$a\"; fi\n"
        "done >> '" +
            log +
            "'\n"
            "echo >> '" +
            log +
            "'\n"
            "[ \"$1\" = print-disabled ] && cat '" +
            table +
            "'\n"
            "exit $(cat '" +
            status + "')\n");
}

void LaunchctlFake::setTable(const std::string& printDisabledOutput) {
    root_.writeFile(kTable, printDisabledOutput);
}

void LaunchctlFake::setExitStatus(int status) {
    root_.writeFile(kStatus, std::to_string(status) + "\n");
}

std::vector<std::vector<std::string>> LaunchctlFake::calls() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream lines(root_.read(kLog));
    // A call without arguments leaves an empty line and comes back as an empty vector. Arguments
    // that hold tabs or newlines would be split.
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> args;
        std::istringstream fields(line);
        for (std::string f; std::getline(fields, f, '\t');) args.push_back(f);
        out.push_back(args);
    }
    return out;
}

}  // namespace testsupport
