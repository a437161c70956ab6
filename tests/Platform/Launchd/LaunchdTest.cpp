/*
 * Tests how job property lists are parsed and looked up, and how connecting to a service starts,
 * restarts and stops its daemon. The test binary plays both sides: a static initializer checks the
 * command line before main and, when the peer flag is there, serves requests and never reaches the
 * tests. The fixture builds a temporary root with a link to this binary, and the tests write job
 * lists naming that link. Sending a message to the service then starts the binary as the daemon,
 * which reports on itself through replies.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "Platform/Encoding/PropertyList.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/Foundation/Process.h"
#include "Platform/Launchd/Launchd.h"
#include "Platform/XPC/XPCConnection.h"
#include "Platform/XPC/XPCListener.h"
#include "tests/support/NullDevice.h"
#include "tests/support/Signal.h"
#include "tests/support/TempRoot.h"

namespace platform {
namespace {

using testsupport::eventually;
using testsupport::Signal;

// ---- the peer: this test binary started again as a daemon ----
//
// Started as <program> --platform-root <root> --xpc-test-peer <service>, it serves "pid:reply:"
// (its process id) and "exitWith:" (ends with that status) until it is told to end.

constexpr const char* kPeerFlag = "--xpc-test-peer";

// Client and daemon both build their interface here, so the declared argument and reply types
// cannot drift apart. exitWith: has no reply, since the process ends inside the call.
XPCInterface peerInterface() {
    XPCInterface iface("PeerProtocol");
    iface.addSelector("pid:reply:", {}, 0, {XPCType::integer()});
    iface.addSelector("exitWith:", {XPCType::integer()});
    // The four reply types follow the order of the values that startingState returns.
    iface.addSelector(
        "startedWith:", {}, 0,
        {XPCType::string(), XPCType::string(), XPCType::string(), XPCType::boolean()});
    return iface;
}

// What the daemon got from whoever started it: its environment, its working folder, what its
// descriptors refer to (one per line), and whether it leads a session of its own.
PlistArray startingState() {
    // The kernel shows the environment as it was when the program started, with entries separated
    // by zero bytes. Each entry becomes one line here.
    std::ifstream in("/proc/self/environ", std::ios::binary);
    std::string environment, entry;
    while (std::getline(in, entry, '\0')) environment += entry + "\n";
    char cwd[PATH_MAX] = {};
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    std::string descriptors;
    // The listing also contains the descriptors this function holds open itself, for the
    // environment file and for the directory being read. Tests should therefore look for
    // particular entries, not compare the whole text.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // The form with an error code is used so that a descriptor which cannot be resolved leaves
        // an empty target instead of throwing.
        auto target = std::filesystem::read_symlink(e.path(), ec);
        descriptors += e.path().filename().string() + " " + target.string() + "\n";
    }
    // The test reads these by position, so the order must stay: environment, folder, descriptors,
    // session. A process leads its session when the session id equals its own process id.
    return {PlistValue(environment), PlistValue(std::string(cwd)), PlistValue(descriptors),
            PlistValue(::getsid(0) == ::getpid())};
}

// Read from the kernel because this runs before main, where argc and argv are not at hand.
std::vector<std::string> ownArguments() {
    std::vector<std::string> args;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return args;
}

// Must not return, or the daemon would go on to run the tests. It leaves through _exit, which
// skips static destructors and exit handlers. Status 64 means unusable arguments or root, and 65 a
// listener that did not start.
[[noreturn]] void runPeer(std::vector<std::string> args) {
    // Has to come first: it removes the root option from args, and the root must be set before any
    // service path is used.
    auto root = launchd::takeRootArgument(args);
    if (!root || !setFileSystemRoot(*root)) _exit(64);
    auto flag = std::find(args.begin(), args.end(), kPeerFlag);
    if (flag == args.end() || flag + 1 == args.end()) _exit(64);
    // Allocated and never freed, so the listener lives until the process ends.
    static XPCListener* listener = new XPCListener(*(flag + 1));
    listener->setDelegate([](XPCListener&, std::shared_ptr<XPCConnection> c) {
        // Interface and handler are set before resume, so they are in place when the first message
        // is delivered.
        c->setExportedInterface(peerInterface());
        c->setExportedObject(
            [](const std::string& selector, const PlistArray& args, XPCReplyBlock reply) {
                if (selector == "pid:reply:") reply({PlistValue(Int64(::getpid()))});
                // Ends the process in the middle of the call, which the client sees as an
                // interrupted connection. The argument is dereferenced unchecked and relies on the
                // integer declared in peerInterface.
                if (selector == "exitWith:") _exit(static_cast<int>(*args[0].asInteger()));
                if (selector == "startedWith:") reply(startingState());
            });
        c->resume();
        return true;
    });
    // From here on this thread only sleeps, and requests are served on other threads. The loop is
    // needed because pause returns whenever a handled signal arrives.
    if (!listener->resume()) _exit(65);
    while (true) ::pause();
}

// Its initializer is what turns the process into a daemon; the value itself is just false in a
// normal test run. The flag it compares with is constexpr and so is ready this early.
const bool kIsPeer = [] {
    auto args = ownArguments();
    if (std::find(args.begin(), args.end(), kPeerFlag) != args.end()) runPeer(args);
    return false;
}();

// ---- fixture ----

class LaunchdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        temp_ = std::make_unique<testsupport::TempRoot>();
        root_ = temp_->hostRoot();
        temp_->mkdir("/Library/LaunchDaemons");
        temp_->mkdir("/usr/libexec");
        char self[PATH_MAX];
        // readlink does not add a terminating zero, so the string is built from the returned
        // length.
        ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(n, 0);
        selfPath_ = std::string(self, static_cast<size_t>(n));
        // Makes this binary reachable inside the root under the path that the jobs name as their
        // program.
        std::filesystem::create_symlink(selfPath_, root_ + "/usr/libexec/xpc-peer");
    }
    void TearDown() override {
        // Daemons have to end before the root is removed, as they run inside it. The list may also
        // hold labels of jobs that were never started.
        for (auto& label : labels_) launchd::stopJob(label);
        temp_.reset();
    }

    // The mode is set explicitly after writing, because a newly created file gets its permissions
    // filtered by the umask and 0666 would not survive that.
    void writeJob(const std::string& file, const PlistDict& job, mode_t mode = 0644) {
        std::string path = root_ + "/Library/LaunchDaemons/" + file;
        std::ofstream(path) << *serializePlist(PlistValue(job), PlistFormat::XML);
        ::chmod(path.c_str(), mode);
    }

    // Also records the label, so that TearDown stops the job whether or not the test gets that
    // far.
    PlistDict peerJob(const std::string& label, const std::string& service) {
        labels_.push_back(label);
        PlistDict job;
        job.set("Label", label);
        // The service name appears twice on purpose: the daemon listens under the one in its
        // arguments, and lookup goes by the one in MachServices. The root option is absent here
        // although runPeer exits without it, so launchd has to add it when starting the program.
        job.set("ProgramArguments", PlistArray{PlistValue("/usr/libexec/xpc-peer"),
                                               PlistValue(kPeerFlag), PlistValue(service)});
        PlistDict services;
        services.set(service, true);
        job.set("MachServices", services);
        return job;
    }

    std::unique_ptr<testsupport::TempRoot> temp_;
    std::string root_;
    std::string selfPath_;
    std::vector<std::string> labels_;
};

// Job records live for the process: every test run gets labels of its own.
std::string uniqueLabel(const std::string& stem) {
    // The process id separates test runs and the counter separates tests within one, giving labels
    // such as test.launch.4242.1.
    static int counter = 0;
    return stem + "." + std::to_string(::getpid()) + "." + std::to_string(++counter);
}

TEST(LaunchdJobTest, ParsesWhatLaunchdReads) {
    PlistDict services;
    services.set("svc.on", true);
    // A service set to false is left out of the parsed list, while a dictionary counts as switched
    // on.
    services.set("svc.off", false);
    services.set("svc.dict", PlistDict{});

    PlistDict withArguments;
    withArguments.set("Label", "job");
    withArguments.set("ProgramArguments",
                      PlistArray{PlistValue("/usr/bin/tool"), PlistValue("-x")});
    withArguments.set("MachServices", services);
    auto job = launchd::parseJob(withArguments);
    ASSERT_TRUE(job);
    // Without a Program key the first argument names the program, and it also stays in the
    // argument list.
    EXPECT_EQ(job->program, "/usr/bin/tool");
    EXPECT_EQ(job->programArguments, (std::vector<std::string>{"/usr/bin/tool", "-x"}));
    // Sorted before comparing, so the test does not depend on the order in which services are
    // returned.
    std::vector<std::string> names = job->machServices;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"svc.dict", "svc.on"}));
    EXPECT_FALSE(job->disabled);

    PlistDict withProgram;
    withProgram.set("Label", "job");
    withProgram.set("Program", "/Library/PrivilegedHelperTools/job");
    withProgram.set("Disabled", true);
    job = launchd::parseJob(withProgram);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->program, "/Library/PrivilegedHelperTools/job");
    // A disabled job still parses; it is the lookup by service that passes over it.
    EXPECT_TRUE(job->disabled);

    struct Bad {
        const char* what;
        PlistDict plist;
    };
    // Each entry breaks one rule and is otherwise acceptable, so a rejection points to that rule.
    // The last shows that MachServices of the wrong type rejects the whole job, not just its
    // services.
    std::vector<Bad> bad(5);
    bad[0] = {"no label", PlistDict{}};
    bad[0].plist.set("Program", "/bin/x");
    bad[1] = {"no program", PlistDict{}};
    bad[1].plist.set("Label", "x");
    bad[2] = {"relative program", PlistDict{}};
    bad[2].plist.set("Label", "x");
    bad[2].plist.set("Program", "bin/x");
    bad[3] = {"arguments not text", PlistDict{}};
    bad[3].plist.set("Label", "x");
    bad[3].plist.set("ProgramArguments", PlistArray{PlistValue("/bin/x"), PlistValue(Int64(1))});
    bad[4] = {"services not a dictionary", PlistDict{}};
    bad[4].plist.set("Label", "x");
    bad[4].plist.set("Program", "/bin/x");
    bad[4].plist.set("MachServices", PlistArray{});
    for (auto& b : bad) EXPECT_FALSE(launchd::parseJob(b.plist)) << b.what;
}

TEST(LaunchdJobTest, RootArgumentIsTakenFromTheFrontOnly) {
    std::vector<std::string> args = {"/prog", "--platform-root", "/tmp/r", "--flag"};
    EXPECT_EQ(launchd::takeRootArgument(args), "/tmp/r");
    // Both the option and its value are removed, so the remaining arguments read as if the root
    // had never been passed.
    EXPECT_EQ(args, (std::vector<std::string>{"/prog", "--flag"}));
    std::vector<std::string> later = {"/prog", "--flag", "--platform-root", "/tmp/r"};
    EXPECT_FALSE(launchd::takeRootArgument(later));
    std::vector<std::string> dangling = {"/prog", "--platform-root"};
    EXPECT_FALSE(launchd::takeRootArgument(dangling));
}

// The letters in front of the file names fix the order of the lookup. The first three files all
// offer the service but must be skipped: one is writable by everyone, one is a symbolic link, one
// is disabled.
TEST_F(LaunchdTest, LookupSkipsListsOthersCouldHavePlanted) {
    writeJob("a-writable.plist", peerJob("writable", "svc.lookup"), 0666);
    std::string target = root_ + "/elsewhere.plist";
    std::ofstream(target) << *serializePlist(PlistValue(peerJob("linked", "svc.lookup")),
                                             PlistFormat::XML);
    std::filesystem::create_symlink(target, root_ + "/Library/LaunchDaemons/b-linked.plist");
    PlistDict disabled = peerJob("disabled", "svc.lookup");
    disabled.set("Disabled", true);
    writeJob("c-disabled.plist", disabled);
    EXPECT_FALSE(launchd::jobForMachService("svc.lookup"));

    writeJob("d-good.plist", peerJob("good", "svc.lookup"));
    // Offers the same service under a later file name, so the result shows that the first
    // acceptable list wins.
    writeJob("e-later.plist", peerJob("later", "svc.lookup"));
    auto job = launchd::jobForMachService("svc.lookup");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->label, "good");
    // The path is reported as seen inside the root, without the host's prefix.
    EXPECT_EQ(job->plistPath, "/Library/LaunchDaemons/d-good.plist");
    EXPECT_FALSE(launchd::jobForMachService("svc.other"));
}

// The client's environment, descriptors, working folder and session stay with the client: a
// job started by a client on a terminal outlives the terminal's hang-up.
TEST_F(LaunchdTest, JobStartsWithNothingOfTheClientThatStartedIt) {
    // The descriptor checks below expect /dev/null, so an unusable null device should stop the
    // test here with a clear message.
    ASSERT_EQ(testsupport::nullDeviceProblem(), "");
    const std::string label = uniqueLabel("test.clean");
    const std::string service = "svc.clean";
    writeJob(label + ".plist", peerJob(label, service));
    ::setenv("LAUNCHD_TEST_SECRET", "from the client", 1);
    std::string leakedPath = root_ + "/leaked-by-the-client";
    int leaked = ::open(leakedPath.c_str(), O_RDWR | O_CREAT, 0600);  // not close-on-exec
    ASSERT_GE(leaked, 0);
    std::filesystem::create_directories(root_ + "/client-folder");
    char before[PATH_MAX];
    ASSERT_TRUE(::getcwd(before, sizeof before));
    // The client moves away from the root first; otherwise an inherited folder could not be told
    // from one set by launchd.
    ASSERT_EQ(::chdir((root_ + "/client-folder").c_str()), 0);

    XPCConnection c(service);
    c.setRemoteObjectInterface(peerInterface());
    c.resume();
    Signal w;
    std::optional<PlistArray> state;
    bool failed = false;
    c.remoteObjectProxyWithErrorHandler([&](const Error&) {
         w.update([&] { failed = true; });
     })->send("startedWith:", {}, [&](const PlistArray& a) { w.update([&] { state = a; }); });
    // Waits for either outcome, so an error ends the wait early instead of using up the timeout.
    ASSERT_TRUE(w.waitFor([&] { return state || failed; }));
    ::chdir(before);
    ::close(leaked);
    ::unsetenv("LAUNCHD_TEST_SECRET");
    c.invalidate();
    ASSERT_TRUE(state && state->size() == 4);
    // Compares the whole environment, so the client's variable or any other extra entry makes it
    // fail. The newline is the one startingState puts behind each entry.
    EXPECT_EQ(*(*state)[0].asString(), std::string(launchd::kJobEnvironment) + "\n");
    EXPECT_EQ(*(*state)[1].asString(), root_);
    const std::string descriptors = *(*state)[2].asString();
    EXPECT_EQ(descriptors.find(leakedPath), std::string::npos) << descriptors;
    for (const char* standard : {"0 /dev/null\n", "1 /dev/null\n", "2 /dev/null\n"})
        EXPECT_NE(descriptors.find(standard), std::string::npos) << descriptors;
    EXPECT_TRUE(*(*state)[3].asBool());
}

TEST_F(LaunchdTest, FirstConnectionStartsTheJobAndTheNextOneRestartsIt) {
    ASSERT_EQ(testsupport::nullDeviceProblem(), "");
    const std::string label = uniqueLabel("test.launch");
    const std::string service = "svc.launch";
    writeJob(label + ".plist", peerJob(label, service));
    // Writing the job list alone starts nothing; the count first rises when a message is sent.
    EXPECT_EQ(launchd::jobStatus(label).launchCount, 0);

    auto options =
        ::geteuid() == 0 ? XPCConnection::Options::privileged : XPCConnection::Options::none;
    XPCConnection c(service, options);
    c.setRemoteObjectInterface(peerInterface());
    Signal w;
    int interruptions = 0, invalidations = 0;
    std::vector<Int64> pids;
    std::vector<int> errors;
    c.setInterruptionHandler([&] { w.update([&] { ++interruptions; }); });
    c.setInvalidationHandler([&] { w.update([&] { ++invalidations; }); });
    c.resume();
    // This one proxy is kept for the whole test, which shows that it still works after the daemon
    // behind it has been replaced.
    auto proxy = c.remoteObjectProxyWithErrorHandler(
        [&](const Error& e) { w.update([&] { errors.push_back(e.code); }); });
    auto askPid = [&] {
        proxy->send("pid:reply:", {}, [&](const PlistArray& a) {
            w.update([&] { pids.push_back(*a[0].asInteger()); });
        });
    };

    askPid();
    ASSERT_TRUE(w.waitFor([&] { return pids.size() == 1 || !errors.empty(); }));
    ASSERT_EQ(pids.size(), 1u) << "error " << (errors.empty() ? 0 : errors[0]);
    EXPECT_NE(pids[0], ::getpid());
    auto status = launchd::jobStatus(label);
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.launchCount, 1);
    EXPECT_EQ(status.pid, pids[0]);
    // A daemon holds none of its starter's output open: its standard streams are the null device.
    for (int fd : {1, 2}) {
        char target[64] = {};
        std::string link = "/proc/" + std::to_string(pids[0]) + "/fd/" + std::to_string(fd);
        // The buffer starts zeroed and one byte is held back, so the target is terminated although
        // readlink does not do it.
        ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_STREQ(target, "/dev/null");
    }
    // The started program runs the executable of its job, inside this test's root.
    ASSERT_TRUE(c.peerIdentity());
    EXPECT_EQ(c.peerIdentity()->pid, pids[0]);
    // The identity names the real binary, not the link in /usr/libexec through which it was
    // started.
    EXPECT_EQ(c.peerIdentity()->executablePath, selfPath_);
    struct stat st;
    EXPECT_EQ(::lstat((root_ + "/var/run/xpc/" + service).c_str(), &st), 0);

    // The program exits: the connection is interrupted, and the job is recorded as ended.
    proxy->send("exitWith:", {Int64(3)});
    ASSERT_TRUE(w.waitFor([&] { return interruptions == 1; }));
    // The lost connection and the recorded exit are noticed separately, so the status may lag
    // behind the interruption and has to be polled.
    ASSERT_TRUE(eventually([&] { return !launchd::jobStatus(label).running; }));
    EXPECT_EQ(launchd::jobStatus(label).lastExitStatus, 3);
    EXPECT_FALSE(launchd::jobStatus(label).lastExitBySignal);

    // The next message starts it again.
    askPid();
    ASSERT_TRUE(w.waitFor([&] { return pids.size() == 2 || errors.size() > 0; }));
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_NE(pids[1], pids[0]);
    EXPECT_EQ(launchd::jobStatus(label).launchCount, 2);

    // A fresh connection reaches the running instance without a third start.
    XPCConnection second(service);
    second.setRemoteObjectInterface(peerInterface());
    second.resume();
    std::optional<Int64> secondPid;
    second.remoteObjectProxy()->send("pid:reply:", {}, [&](const PlistArray& a) {
        w.update([&] { secondPid = *a[0].asInteger(); });
    });
    ASSERT_TRUE(w.waitFor([&] { return secondPid.has_value(); }));
    EXPECT_EQ(*secondPid, pids[1]);
    EXPECT_EQ(launchd::jobStatus(label).launchCount, 2);

    // No polling here: stopJob must have ended the daemon and recorded the signal by the time it
    // returns.
    launchd::stopJob(label);
    EXPECT_FALSE(launchd::jobStatus(label).running);
    EXPECT_TRUE(launchd::jobStatus(label).lastExitBySignal);
    second.invalidate();
    c.invalidate();
    // The handlers refer to the counters and w, which are destroyed before c because they are
    // declared after it. Waiting here lets the invalidation handler finish its update while they
    // still exist.
    ASSERT_TRUE(w.waitFor([&] { return invalidations == 1; }));
    // The planned exit must not show up here: exitWith: expects no reply, so the exit only counts
    // as an interruption.
    EXPECT_TRUE(errors.empty());
}

TEST_F(LaunchdTest, ProgramThatNeverListensInvalidatesTheConnection) {
    const std::string label = uniqueLabel("test.broken");
    PlistDict job;
    job.set("Label", label);
    // Nothing exists at this path in the root, so the start cannot succeed. The job is built by
    // hand because peerJob would name the working binary.
    job.set("Program", "/usr/libexec/missing-tool");
    PlistDict services;
    services.set("svc.broken", true);
    job.set("MachServices", services);
    writeJob(label + ".plist", job);
    labels_.push_back(label);

    XPCConnection c("svc.broken");
    c.setRemoteObjectInterface(peerInterface());
    Signal w;
    std::vector<int> errors;
    c.resume();
    c.remoteObjectProxyWithErrorHandler([&](const Error& e) {
         w.update([&] { errors.push_back(e.code); });
     })->send("pid:reply:", {}, [](const PlistArray&) { ADD_FAILURE(); });
    ASSERT_TRUE(w.waitFor([&] { return !errors.empty(); }));
    // The code must be the one for an invalid connection, not an interrupted one, since there is
    // no daemon that a later message could reach.
    EXPECT_EQ(errors[0], NSXPCConnectionInvalid);
    EXPECT_FALSE(c.isValid());
}

// An instance this process's launchd did not start (an earlier client's, say) is ended all the
// same: the connection to its listening socket names the process, whose pidfd takes the signal.
TEST_F(LaunchdTest, StopJobEndsTheListenerWhoeverStartedIt) {
    const std::string label = uniqueLabel("test.other");
    const std::string service = "svc.other";
    Process other;
    other.setLaunchPath("/usr/libexec/xpc-peer");
    // The root option has to lead, because takeRootArgument accepts it only right behind the
    // program name.
    other.setArguments({launchd::kRootArgument, root_, kPeerFlag, service});
    ASSERT_TRUE(other.launch());
    const std::string socket = root_ + "/var/run/xpc/" + service;
    ASSERT_TRUE(eventually([&] { return ::access(socket.c_str(), F_OK) == 0; }));
    // Once it answers, it listens.
    XPCConnection c(service);
    c.setRemoteObjectInterface(peerInterface());
    c.resume();
    Signal w;
    std::optional<Int64> pid;
    c.remoteObjectProxy()->send(
        "pid:reply:", {}, [&](const PlistArray& a) { w.update([&] { pid = *a[0].asInteger(); }); });
    ASSERT_TRUE(w.waitFor([&] { return pid.has_value(); }));
    // Makes sure the answer came from the process started here, so the signal checked below hits
    // the right one.
    EXPECT_EQ(*pid, other.processIdentifier());
    c.invalidate();

    // No job list was written and this label has no recorded process, so the service name is the
    // only way to find the listener.
    launchd::stopJob(label, {service});
    other.waitUntilExit();
    EXPECT_EQ(other.terminationReason(), Process::TerminationReason::uncaughtSignal);
    // For a process ended by a signal, the status holds the signal number instead of an exit code.
    EXPECT_EQ(other.terminationStatus(), SIGTERM);
    EXPECT_EQ(launchd::jobStatus(label).launchCount, 0);

    // Nobody listens now: there is nothing to end, and nothing waits.
    launchd::stopJob(label, {service, "svc.never"});
}

}  // namespace
}  // namespace platform
