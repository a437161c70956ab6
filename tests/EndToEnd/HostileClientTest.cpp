// Both root helpers, installed as launchd jobs and started by the launchd stand-in, facing
// clients that carry the application's signature but not its sealed runtime, or records made to
// wear the check down. Each is refused while a good client, connected before and after, is
// served and the helper keeps running. Clients are copies of this test program; the child side
// is the disabled test below.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Host/PrivilegedEventHelper/EventProtocol.h"
#include "Platform/Encoding/PropertyList.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/Foundation/ScanRecord.h"
#include "Platform/Launchd/Launchd.h"
#include "Platform/Security/CodeSigning.h"
#include "Platform/ServiceManagement/EmbeddedPlist.h"
#include "Platform/XPC/XPCConnection.h"
#include "Platform/XPC/XPCWire.h"
#include "Quorvex/HelperProtocol.h"
#include "tests/support/RawXPC.h"
#include "tests/support/StalledFile.h"
#include "tests/support/TempRoot.h"
#include "tests/support/ThisProgram.h"
#include "tests/support/BuildPaths.h"

extern char** environ;

namespace {

using platform::PlistArray;
using platform::PlistDict;
using platform::PlistValue;
using testsupport::hostFileBytes;

constexpr const char* kRootVariable = "HOSTILE_CLIENT_ROOT";
constexpr const char* kServiceVariable = "HOSTILE_CLIENT_SERVICE";
constexpr const char* kActionVariable = "HOSTILE_CLIENT_ACTION";
constexpr const char* kExecVariable = "HOSTILE_CLIENT_EXEC";
constexpr const char* kSocketVariable = "HOSTILE_CLIENT_SOCKET";
constexpr const char* kRemoveVariable = "HOSTILE_CLIENT_REMOVE";
constexpr const char* kVictimVariable = "HOSTILE_CLIENT_VICTIM";
constexpr const char* kFuseVariable = "HOSTILE_CLIENT_FUSE";
constexpr const char* kPaddingVariable = "HOSTILE_CLIENT_PADDING";
constexpr const char* kStopAtExecVariable = "HOSTILE_CLIENT_STOP_AT_EXEC";
constexpr const char* kCountVariable = "HOSTILE_CLIENT_COUNT";
// Where a client and the process that started it leave each other notes; anyone may write it.
constexpr const char* kExchange = "/exchange";
constexpr const char* kStarted = "/started";
constexpr const char* kRelease = "/release";
constexpr const char* kStallMount = "/stall-mount";
constexpr const char* kStallRelease = "/stall-release";

// This test program run again as a hostile client's child, `action` naming what it does; the
// argument and environment arrays are made before any fork, as the child only calls the system.
struct ChildCommand {
    explicit ChildCommand(const std::string& action) : program(std::getenv(kExecVariable)) {
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind(kActionVariable, 0) != 0) env.emplace_back(*e);
        env.push_back(std::string(kActionVariable) + "=" + action);
        argv = {program.data(), filter.data(), disabled.data(), nullptr};
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    ChildCommand(const ChildCommand&) = delete;
    ChildCommand& operator=(const ChildCommand&) = delete;

    std::string program;
    std::string filter = "--gtest_filter=HostileClientChild.DISABLED_AsksTheHelper";
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::vector<std::string> env;
    std::vector<char*> argv, envp;
};

struct Helper {
    const char* name;
    std::string program;  // the built executable
    std::string service;  // its mach service
};

void PrintTo(const Helper& helper, std::ostream* out) {
    *out << helper.name;
}

std::vector<Helper> helpers() {
    return {
        {"Quorvex", testsupport::binaryDir() + "/Quorvex", "Quorvex"},
        {"PrivilegedEventHelper",
         testsupport::binaryDir() +
             "/SampleBundle/Klarevo.app/Contents/Library/LaunchServices/" +
             eventhelper::kDefaultServiceName,
         eventhelper::kDefaultServiceName},
    };
}

bool eventuallyWithinTwoMinutes(const std::function<bool()>& done) {
    for (int i = 0; i < 12000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// One request each helper answers without touching a file, or with `removing` one that removes
// that item: true when a reply came. `whileConnected` runs after the answer, before the
// connection is given up.
bool askService(const std::string& service, const std::function<void()>& whileConnected = {},
                const std::string& removing = {}) {
    platform::XPCConnection c(service);
    const bool quorvex = service == "Quorvex";
    c.setRemoteObjectInterface(quorvex ? quorvex::helperProtocolInterface()
                                       : eventhelper::exportedInterface());
    c.resume();
    std::mutex m;
    std::condition_variable cv;
    bool done = false, replied = false;
    std::string why;
    auto proxy = c.remoteObjectProxyWithErrorHandler([&](const platform::Error& error) {
        std::lock_guard<std::mutex> lock(m);
        why = error.localizedDescription;
        done = true;
        cv.notify_all();
    });
    auto onReply = [&](const PlistArray&) {
        std::lock_guard<std::mutex> lock(m);
        replied = done = true;
        cv.notify_all();
    };
    PlistDict quorvexRequest, eventRequest;
    if (!removing.empty()) {
        quorvexRequest.set(
            removing, PlistArray{PlistValue(platform::Int64(0)), PlistValue(platform::Int64(0))});
        PlistDict entry;
        entry.set("0", platform::Int64(0));
        // As the application sends a scanned item: with the record of it.
        if (auto scanned = platform::scanRecordAt(removing))
            entry.set(platform::kScanRecordKey, platform::scanRecordToPlist(*scanned));
        eventRequest.set(removing, entry);
    }
    if (quorvex && removing.empty())
        proxy->send(quorvex::kGetVersionSelector, {}, onReply);
    else if (quorvex)
        proxy->send(quorvex::kOperationSelector,
                    {quorvexRequest, platform::Int64(1), platform::Int64(0)}, onReply);
    else
        proxy->send(eventhelper::kHandleEventSelector, {1, eventRequest}, onReply);
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(120), [&] { return done; });
    }
    if (whileConnected) whileConnected();
    c.invalidate();
    std::lock_guard<std::mutex> lock(m);
    // What the helper said, for the log of a refused client.
    if (!replied && !why.empty()) std::printf("told: %s\n", why.c_str());
    return replied;
}

// The one request of askService as a raw frame.
std::string requestFrame(const std::string& service) {
    platform::xpcwire::Frame f;
    f.id = 1;
    if (service == "Quorvex") {
        f.selector = quorvex::kGetVersionSelector;
    } else {
        f.selector = eventhelper::kHandleEventSelector;
        f.args = {PlistValue(platform::Int64(1)), PlistValue(PlistDict())};
    }
    return *platform::xpcwire::encodeFrame(f);
}

// The connecting process, unsigned, forks a sender and then becomes the signed program: the
// sender writes the request on the socket it kept. The program exec'd reports what the sender
// got (see awaitSender).
void connectForkAndExec(const std::string& root, const std::string& service) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string socketPath = root + "/var/run/xpc/" + service;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    int on = 1;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << socketPath;
    const std::string frame = requestFrame(service);
    const ChildCommand child("await-sender");

    pid_t sender = ::fork();
    if (sender == 0) {
        // Only system calls from here: the greeting comes once the exec'd program is checked.
        if (!testsupport::answerGreeting(fd)) ::_exit(2);
        if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size()))
            ::_exit(2);
        timeval tv{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[256];
        ::_exit(::recv(fd, buf, sizeof buf, 0) > 0 ? 1 : 0);
    }
    ASSERT_GT(sender, 0);
    ::execve(child.program.c_str(), child.argv.data(), child.envp.data());
    FAIL() << "exec of " << child.program;
}

// The signed client of the memory test: its request waits in memory, at an address it tells,
// until the process that started it has had its go at it; then it is sent as it stands.
void sendRequestLeftInMemory(const std::string& root, const std::string& service) {
    static char request[512];
    std::strncpy(request, std::getenv(kRemoveVariable), sizeof request - 1);
    const std::string exchange = root + kExchange;
    std::ofstream(exchange + "/address.part") << reinterpret_cast<std::uintptr_t>(request);
    std::filesystem::rename(exchange + "/address.part", exchange + "/address");
    eventuallyWithinTwoMinutes([&] { return std::filesystem::exists(exchange + "/rewritten"); });
    const std::string path(request);
    const bool served = askService(service, {}, path);
    std::printf("%s %s\n", served ? "served" : "refused", path.c_str());
}

// The unsigned process of the same account that starts the signed client and rewrites its
// request through /proc/<pid>/mem: with a descriptor opened before the client's first
// instruction (before its exec, or with kStopAtExecVariable set, while it is stopped at the
// exec under ptrace), and with every one it can open afterwards.
void rewriteSignedClientsRequest(const std::string& root) {
    const std::string exchange = root + kExchange;
    const std::string victim = std::getenv(kVictimVariable);
    const bool stopAtExec = std::getenv(kStopAtExecVariable) != nullptr;
    const ChildCommand child("leave-in-memory");
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::fflush(stdout);
    pid_t client = ::fork();
    if (client == 0) {
        char c;
        if (stopAtExec && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(125);
        if (::read(go[0], &c, 1) != 1) ::_exit(126);
        ::execve(child.program.c_str(), child.argv.data(), child.envp.data());
        ::_exit(127);
    }
    ASSERT_GT(client, 0);
    const std::string mem = "/proc/" + std::to_string(client) + "/mem";
    std::vector<int> opened;
    int early = ::open(mem.c_str(), O_RDWR | O_CLOEXEC);
    std::printf("opened before the exec: %s\n", early >= 0 ? "yes" : std::strerror(errno));
    if (early >= 0) opened.push_back(early);
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    if (stopAtExec) {
        // Stopped after the exec, before the program's first instruction.
        int status = 0;
        const bool stopped = ::waitpid(client, &status, 0) == client && WIFSTOPPED(status);
        int fd = stopped ? ::open(mem.c_str(), O_RDWR | O_CLOEXEC) : -1;
        std::printf("opened at the exec: %s\n",
                    fd >= 0 ? "yes" : stopped ? std::strerror(errno) : "not stopped");
        if (fd >= 0) opened.push_back(fd);
        if (stopped) ::ptrace(PTRACE_DETACH, client, nullptr, nullptr);
    }
    // Every descriptor it can get until the client says where its request is.
    eventuallyWithinTwoMinutes([&] {
        if (opened.size() < 64) {
            int fd = ::open(mem.c_str(), O_RDWR | O_CLOEXEC);
            if (fd >= 0) opened.push_back(fd);
        }
        return std::filesystem::exists(exchange + "/address");
    });
    std::uintptr_t address = 0;
    std::ifstream(exchange + "/address") >> address;
    int rewrites = 0;
    for (int fd : opened)
        if (::pwrite(fd, victim.c_str(), victim.size() + 1, static_cast<off_t>(address)) > 0)
            ++rewrites;
    int late = ::open(mem.c_str(), O_RDWR | O_CLOEXEC);
    std::printf("rewrites: %d\nopened after: %s\n", rewrites,
                late >= 0 ? "yes" : std::strerror(errno));
    std::fflush(stdout);
    std::ofstream(exchange + "/rewritten") << "";
    int status = 0;
    while (::waitpid(client, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The attacker of the stall test: pages of its environment strings (whole pages of one long
// value, which nothing reads once the environment is copied out) become pages of a file of its
// own FUSE file system, which never answers a read; children touch them, so the kernel holds them
// locked; then it connects and says what the helper told it. It stays, its pages held, until the
// test lets go of the file system and ends it.
void holdPagesAndConnect(const std::string& root, const std::string& service) {
    const char* padding = std::getenv(kPaddingVariable);
    const auto start = reinterpret_cast<std::uintptr_t>(padding);
    const std::uintptr_t first = (start + 4095) & ~std::uintptr_t(4095);
    const std::uintptr_t last =
        (start + (padding ? std::strlen(padding) : 0)) & ~std::uintptr_t(4095);
    auto file =
        testsupport::openStalledFile(std::getenv(kFuseVariable), root + kStallMount, last - first);
    if (file.fd < 0) {
        std::printf("unavailable: %s\n", file.error.c_str());
        std::fflush(stdout);
        return;
    }
    // Nothing may read the old pages once they are the file's: the environment and the
    // program's name are copied out of the stack first.
    static std::vector<std::string> kept;
    static std::vector<char*> environment;
    for (char** e = environ; *e; ++e) kept.emplace_back(*e);
    for (auto& e : kept) environment.push_back(e.data());
    environment.push_back(nullptr);
    environ = environment.data();
    static std::string name = program_invocation_name;
    program_invocation_name = name.data();
    program_invocation_short_name = name.data();
    const std::uintptr_t here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (!padding || last <= first || here >= first ||
        ::mmap(reinterpret_cast<void*>(first), last - first, PROT_READ, MAP_SHARED | MAP_FIXED,
               file.fd, 0) == MAP_FAILED) {
        std::printf("could not map the file over %#lx-%#lx (frame at %#lx): %s\n",
                    static_cast<unsigned long>(first), static_cast<unsigned long>(last),
                    static_cast<unsigned long>(here), std::strerror(errno));
        testsupport::abortStalledFile(file.server, file.connection);
        return;
    }
    for (std::uintptr_t page = first; page < last; page += 4096)
        if (::fork() == 0) {
            // Once the file system is gone the read fails: an end, not a finding to report.
            ::signal(SIGBUS, SIG_DFL);
            ::signal(SIGSEGV, SIG_DFL);
            (void)*reinterpret_cast<volatile const char*>(page);
            ::_exit(0);
        }
    if (!testsupport::awaitReadsCovering(file, last - first, 30)) {
        std::printf("the pages were not all asked for\n");
        std::fflush(stdout);
        testsupport::abortStalledFile(file.server, file.connection);
        ::_exit(1);
    }
    std::printf("held %d %d %u %lu\nconnecting\n", ::getpid(), file.server, file.connection,
                static_cast<unsigned long>(first));
    std::fflush(stdout);
    const bool served = askService(service);
    std::printf("%s\n", served ? "served" : "refused");
    std::fflush(stdout);
    eventuallyWithinTwoMinutes([&] { return std::filesystem::exists(root + kStallRelease); });
    // Never through the normal exit: its checks would read the held pages.
    ::_exit(0);
}

// The signed client of one administrator holding many connections: opens `count`, answers no
// greeting, and says how many the helper greeted and how many it told "too many connections
// from this account", once it has heard from all but those left waiting; then holds them until
// the release file.
void holdManyConnections(const std::string& root, const std::string& service, int count,
                         int waiting, const std::string& release = kRelease) {
    std::vector<pollfd> fds;
    for (int i = 0; i < count; ++i) {
        int fd = testsupport::connectToService(root, service);
        if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    }
    int greeted = 0, refused = 0;
    for (int round = 0; round < 600 && greeted + refused + waiting < count; ++round) {
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (auto& f : fds)
            if (f.fd >= 0 && f.revents) {
                char buf[1024];
                ssize_t n = ::recv(f.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0 && std::string(buf, std::size_t(n))
                                     .find(platform::kXPCTooManyConnectionsRefusal) !=
                                 std::string::npos)
                    ++refused;
                else
                    ++greeted;
                f.fd = -f.fd - 1;  // kept open, no longer polled
            }
    }
    std::printf("connected %zu greeted %d refused %d\n", fds.size(), greeted, refused);
    std::fflush(stdout);
    eventuallyWithinTwoMinutes([&] { return std::filesystem::exists(root + release); });
}

// The slow client of the fairness test: `mappings` mappings of one page of a system library,
// executable (so every check of it reads and judges them all), then `count` connections it
// leaves in their checks until the release file.
void holdSlowChecks(const std::string& root, const std::string& service, int count, int mappings,
                    const std::string& release) {
    const std::string library = "/lib/x86_64-linux-gnu/libc.so.6";
    int fd = ::open(library.c_str(), O_RDONLY | O_CLOEXEC);
    const std::size_t page = 4096;
    void* area = ::mmap(nullptr, page * std::size_t(mappings), PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    int made = 0;
    // Alternate offsets, so that neighbours never merge into one mapping.
    for (int i = 0; fd >= 0 && area != MAP_FAILED && i < mappings; ++i)
        if (::mmap(static_cast<char*>(area) + page * std::size_t(i), page, PROT_READ | PROT_EXEC,
                   MAP_PRIVATE | MAP_FIXED, fd, off_t(page) * (i % 2)) != MAP_FAILED)
            ++made;
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int s = testsupport::connectToService(root, service);
        if (s >= 0) fds.push_back(s);
    }
    std::printf("mapped %d connected %zu\nready\n", made, fds.size());
    std::fflush(stdout);
    eventuallyWithinTwoMinutes([&] { return std::filesystem::exists(root + release); });
}

// The pipelining client of the fairness test: `count` connections, each greeted, each kept full
// of version requests (written until the helper stops reading, its replies read and dropped)
// until the release file.
void pipelineRequests(const std::string& root, const std::string& service, int count,
                      const std::string& release) {
    struct Pipe {
        int fd = -1;
        platform::Int64 id = 0;
        std::string pending;
        bool stalled = false;
    };
    const auto start = std::chrono::steady_clock::now();
    auto since = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::vector<Pipe> pipes;
    for (int i = 0; i < count; ++i) {
        int fd = testsupport::connectToService(root, service);
        if (fd < 0 || !testsupport::answerGreeting(fd)) continue;
        pipes.emplace_back();
        pipes.back().fd = fd;
    }
    const bool quorvex = service == "Quorvex";
    auto next = [&](Pipe& p) {
        platform::xpcwire::Frame f;
        f.id = ++p.id;
        f.selector = quorvex ? quorvex::kGetVersionSelector : eventhelper::kGetHelperVersionSelector;
        p.pending = *platform::xpcwire::encodeFrame(f);
    };
    for (auto& p : pipes) next(p);
    const double greetedIn = since();
    long long sent = 0, read = 0;
    std::size_t stalled = 0;
    bool readySaid = false;
    for (double looked = 0;;) {
        if (since() - looked > 0.05) {
            if (std::filesystem::exists(root + release)) break;
            looked = since();
        }
        std::vector<pollfd> polled;
        for (auto& p : pipes) polled.push_back({p.fd, POLLIN | POLLOUT, 0});
        if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
        for (std::size_t i = 0; i < pipes.size(); ++i) {
            Pipe& p = pipes[i];
            if (polled[i].revents & POLLIN) {
                char buf[65536];
                ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) read += n;
            }
            // Written until the socket takes no more.
            while (polled[i].revents & POLLOUT) {
                ssize_t n = ::send(p.fd, p.pending.data(), p.pending.size(),
                                   MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n <= 0) {
                    if (n < 0 && errno == EAGAIN && !p.stalled) {
                        p.stalled = true;
                        ++stalled;
                    }
                    break;
                }
                sent += n;
                p.pending.erase(0, std::size_t(n));
                if (p.pending.empty()) next(p);
            }
        }
        // Once the helper has stopped reading each connection for a while: the load is on.
        if (!readySaid && stalled == pipes.size()) {
            std::printf("greeted %zu in %.1f s, each full in %.1f s\nready\n", pipes.size(),
                        greetedIn, since());
            std::fflush(stdout);
            readySaid = true;
        }
    }
    std::printf("sent %lld bytes, read %lld\n", sent, read);
    std::fflush(stdout);
}

// After the exec: whether the sender, our child, was answered.
bool awaitSender() {
    int status = 0;
    pid_t pid;
    while ((pid = ::wait(&status)) < 0 && errno == EINTR) {
    }
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// In a child only: does its action, asks the service once and passes when it was served. A
// holding client stays connected until the parent makes the release file.
TEST(HostileClientChild, DISABLED_AsksTheHelper) {
    const char* root = std::getenv(kRootVariable);
    const char* service = std::getenv(kServiceVariable);
    if (!root || !service) GTEST_SKIP() << "run by HostileClientTest in a child process";
    ASSERT_TRUE(platform::setFileSystemRoot(root));
    const std::string action = std::getenv(kActionVariable) ? std::getenv(kActionVariable) : "";
    if (action == "fork-exec") return connectForkAndExec(root, service);
    if (action == "rewrite") return rewriteSignedClientsRequest(root);
    if (action == "stall") {
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        return holdPagesAndConnect(root, service);
    }
    if (action == "leave-in-memory") {
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        return sendRequestLeftInMemory(root, service);
    }
    if (action == "linger") {
        // Exec'd by a process that wrote a request on this socket first: what came back.
        std::ofstream(std::string(root) + kStarted) << "";
        auto frame = testsupport::readFrame(std::atoi(std::getenv(kSocketVariable)));
        using Type = platform::xpcwire::Frame::Type;
        std::printf("%s\n", !frame ? "nothing" : frame->type == Type::reply ? "served" : "greeted");
        return;
    }
    if (action == "hold-many") {
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        return holdManyConnections(root, service, 300, 64);
    }
    if (action.rfind("fair-", 0) == 0) {
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        const std::string release = std::string("/release-") + action;
        const int count = std::atoi(std::getenv(kCountVariable));
        if (action == "fair-held") return holdManyConnections(root, service, count, 64, release);
        if (action == "fair-slow") return holdSlowChecks(root, service, count, 30000, release);
        return pipelineRequests(root, service, count, release);
    }
    if (action == "await-sender") {
        const bool served = awaitSender();
        std::printf("%s\n", served ? "served" : "refused");
        EXPECT_TRUE(served);
        return;
    }
    // As the signed application is from its first instruction; a traced one stays traceable.
    if (action != "traced") ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    pid_t tracer = action == "traced" ? testsupport::traceThisProcess() : 0;
    ASSERT_GE(tracer, 0) << "could not be traced";
    const char* removing = std::getenv(kRemoveVariable);
    const bool served = askService(
        service,
        [&] {
            std::printf("%s\n", "answered");
            std::fflush(stdout);
            if (action == "hold")
                eventuallyWithinTwoMinutes(
                    [&] { return std::filesystem::exists(std::string(root) + kRelease); });
        },
        removing ? removing : "");
    std::printf("%s\n", served ? "served" : "refused");
    testsupport::endTracer(tracer);
    EXPECT_TRUE(served);
}

class HostileClientTest : public testsupport::TempRootTest,
                          public ::testing::WithParamInterface<Helper> {
  protected:
    // The helper's settings file, its folder made as the system has it.
    std::string helperSettings() {
        mkdir("/Library/Preferences");
        chmod("/Library/Preferences", 0755);
        return GetParam().service == std::string("Quorvex")
                   ? "/Library/Preferences/Quorvex.plist"
                   : "/Library/Preferences/" + std::string(eventhelper::kDefaultServiceName) +
                         ".plist";
    }
    // Debian's account "daemon", an administrator through the group the settings file names:
    // its uid and gid, or nothing where the account or its group is missing.
    std::optional<std::pair<uid_t, gid_t>> daemonMadeAnAdministrator() {
        const passwd* daemon = ::getpwnam("daemon");
        const group* own = daemon ? ::getgrgid(daemon->pw_gid) : nullptr;
        if (!daemon || !own) return std::nullopt;
        const std::pair<uid_t, gid_t> account{daemon->pw_uid, daemon->pw_gid};
        const std::string settings = helperSettings();
        PlistDict stored;
        stored.set("AdministratorsGroup", std::string(own->gr_name));
        writeFile(settings,
                  *platform::serializePlist(PlistValue(stored), platform::PlistFormat::XML));
        chmod(settings, 0644);
        return account;
    }
    void SetUp() override {
        TempRootTest::SetUp();
        const Helper& helper = GetParam();
        static int counter = 0;
        label_ = std::string(helper.name) + ".hostile." + std::to_string(::getpid()) + "." +
                 std::to_string(++counter);
        auto job = platform::embeddedPlist(hostFileBytes(helper.program), helper.program,
                                           platform::EmbeddedPlistKind::launchd);
        ASSERT_TRUE(job.ok()) << helper.program << ": " << job.error().text;
        PlistDict list = *job;
        const std::string installed = std::string("/Library/PrivilegedHelperTools/") + helper.name;
        list.set("Label", label_);
        list.set("Program", installed);
        mkdir("/Library/PrivilegedHelperTools");
        std::filesystem::create_symlink(helper.program, host(installed));
        writeFile("/Library/LaunchDaemons/" + std::string(helper.name) + ".plist",
                  *platform::serializePlist(PlistValue(list), platform::PlistFormat::XML));
        chmod("/Library/LaunchDaemons/" + std::string(helper.name) + ".plist", 0644);

        auto key = platform::generateCodeSigningKey();
        ASSERT_TRUE(key);
        mkdir("/Library/Security");
        chmod("/Library", 0755);
        chmod("/Library/Security", 0755);
        writeFile(platform::kCodeSigningAnchorsPath,
                  platform::codeSigningAnchorsPlist({{key->publicKey, true, false}}));
        chmod(platform::kCodeSigningAnchorsPath, 0644);
        signedCopy(kGood, *key);
        // As installed: an account other than root that could read it would be refused.
        if (::geteuid() == 0) testsupport::makeInstalledStyle(host(kGood));

        testsupport::copyOfThisProgram(host(kUnsigned));

        // A record nested far deeper than any real one, beside a copy of the program.
        testsupport::copyOfThisProgram(host(kNested));
        const int depth = 200000;
        std::string nested = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
        for (int i = 0; i < depth; ++i) nested += "<array>";
        for (int i = 0; i < depth; ++i) nested += "</array>";
        nested += "</plist>\n";
        writeFile(std::string(kNested) + ".signature", nested);

        // The good record beside a copy that is 64 GiB long, almost all of it a hole.
        testsupport::copyOfThisProgram(host(kHuge));
        writeFile(std::string(kHuge) + ".signature",
                  hostFileBytes(host(std::string(kGood) + ".signature")));
        std::filesystem::resize_file(host(kHuge), std::uintmax_t(64) << 30);
    }

    void TearDown() override {
        writeFile(kRelease, "");
        platform::launchd::stopJob(label_);
        TempRootTest::TearDown();
    }

    void signedCopy(const std::string& logical, const platform::CodeSigningKey& key) {
        std::string why;
        ASSERT_TRUE(platform::signExecutable(testsupport::copyOfThisProgram(host(logical)),
                                             testsupport::applicationIdentity(), key, &why))
            << why;
    }

    // Runs the client side in the copy at `logical`; its exit status and output.
    // With `as`, the client runs as that uid and primary group.
    std::pair<int, std::string> runClient(const std::string& logical, const std::string& action,
                                          std::vector<std::string> environment = {},
                                          std::optional<std::pair<uid_t, gid_t>> as = {}) {
        std::string log = host("/client-" + std::to_string(++clients_) + ".log");
        if (action == "hold") log = host("/holder.log");
        if (action == "stall") log = host("/stall.log");
        if (action == "hold-many") log = host("/hold-many.log");
        if (action.rfind("fair-", 0) == 0) log = host("/" + action + ".log");
        environment.push_back(std::string(kRootVariable) + "=" + root().hostRoot());
        environment.push_back(std::string(kServiceVariable) + "=" + GetParam().service);
        environment.push_back(std::string(kActionVariable) + "=" + action);
        const char* child = "HostileClientChild.DISABLED_AsksTheHelper";
        int status = as ? testsupport::runDisabledTestAs(as->first, as->second, host(logical),
                                                         child, environment, log)
                        : testsupport::runDisabledTestIn(host(logical), child, environment, log);
        return {status, hostFileBytes(log)};
    }

    // Starts the job (this process, unsigned, is refused) and a good client of root's that
    // stays connected until the release file; true once that client was answered.
    bool holdTheHelper(std::future<std::pair<int, std::string>>& holder) {
        EXPECT_FALSE(askService(GetParam().service));
        holder = std::async(std::launch::async, [this] { return runClient(kGood, "hold"); });
        return eventuallyWithinTwoMinutes([&] {
            return hostFileBytes(host("/holder.log")).find("answered") != std::string::npos ||
                   holder.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
    }

    // Two accounts other than root with the same primary group, made the administrators by
    // naming that group in the settings file; nothing where the machine has no such pair.
    std::optional<std::pair<std::pair<uid_t, gid_t>, std::pair<uid_t, gid_t>>> twoAdministrators() {
        std::map<gid_t, std::vector<uid_t>> byGroup;
        ::setpwent();
        while (const passwd* p = ::getpwent())
            if (p->pw_uid != 0 && p->pw_gid != 0) byGroup[p->pw_gid].push_back(p->pw_uid);
        ::endpwent();
        for (const auto& [gid, uids] : byGroup) {
            const group* named = ::getgrgid(gid);
            if (uids.size() < 2 || !named) continue;
            PlistDict stored;
            stored.set("AdministratorsGroup", std::string(named->gr_name));
            const std::string settings = helperSettings();
            writeFile(settings,
                      *platform::serializePlist(PlistValue(stored), platform::PlistFormat::XML));
            chmod(settings, 0644);
            return std::make_pair(std::make_pair(uids[0], gid), std::make_pair(uids[1], gid));
        }
        return std::nullopt;
    }

    // A library already mapped in this program, root's and in a folder of root's: only the
    // loader variable that names it is foreign.
    static std::string mappedLibrary() {
        std::ifstream maps("/proc/self/maps");
        std::string line, fallback;
        while (std::getline(maps, line)) {
            size_t slash = line.find('/');
            if (slash == std::string::npos) continue;
            std::string path = line.substr(slash);
            // Under AddressSanitizer only its own runtime may come first.
            if (path.find("libasan") != std::string::npos) return path;
            if (fallback.empty() && path.find("libz.so") != std::string::npos) fallback = path;
        }
        return fallback.empty() ? "/lib/x86_64-linux-gnu/libc.so.6" : fallback;
    }

    static constexpr const char* kGood = "/Applications/Klarevo.app/Contents/MacOS/Klarevo";
    static constexpr const char* kNested = "/Applications/Nested.app/Contents/MacOS/Klarevo";
    static constexpr const char* kHuge = "/Applications/Huge.app/Contents/MacOS/Klarevo";
    static constexpr const char* kUnsigned = "/Applications/Unsigned/Klarevo";
    std::string label_;
    std::atomic<int> clients_{0};
};

}  // namespace

TEST_P(HostileClientTest, RefusedWithoutStoppingOrHoldingUpAGoodClient) {
    // This process, unsigned, connects first: launchd starts the job and the helper refuses it.
    EXPECT_FALSE(askService(GetParam().service));
    auto status = platform::launchd::jobStatus(label_);
    ASSERT_TRUE(status.running);
    const pid_t pid = status.pid;

    // A good client that stays connected all along.
    auto holder = std::async(std::launch::async, [&] { return runClient(kGood, "hold"); });
    ASSERT_TRUE(eventuallyWithinTwoMinutes([&] {
        return hostFileBytes(host("/holder.log")).find("answered") != std::string::npos ||
               holder.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));

    struct Case {
        const char* what;
        std::string program;
        std::string action;
        std::vector<std::string> environment;
    };
    const Case hostile[] = {
        {"an injected library", kGood, "", {"LD_PRELOAD=" + mappedLibrary()}},
        // Its initializer copies code to anonymous memory and renames the loader variable.
        {"an injected library that hid itself",
         kGood,
         "",
         {"LD_PRELOAD=" + mappedLibrary() + ":" + testsupport::binaryDir() + "/libtest-injected-library.so",
          "INJECTED_LIBRARY_HIDE=1"}},
        {"a traced client", kGood, "traced", {}},
        {"a deeply nested signature record", kNested, "", {}},
        {"a huge executable with a copied record", kHuge, "", {}},
        {"an exec after connect with a forked sender",
         kUnsigned,
         "fork-exec",
         {std::string(kExecVariable) + "=" + host(kGood)}},
    };
    // All at once, beside a good client that connects while they are being checked.
    std::vector<std::future<std::pair<int, std::string>>> runs;
    for (const auto& c : hostile)
        runs.push_back(std::async(
            std::launch::async, [&, c] { return runClient(c.program, c.action, c.environment); }));
    auto good = runClient(kGood, "");
    EXPECT_EQ(good.first, 0) << good.second;
    for (size_t i = 0; i < runs.size(); ++i) {
        auto [code, log] = runs[i].get();
        EXPECT_NE(code, 0) << hostile[i].what << ": " << log;
        EXPECT_NE(log.find("refused"), std::string::npos) << hostile[i].what << ": " << log;
    }
    // And one after them all, to the same instance.
    auto after = runClient(kGood, "");
    EXPECT_EQ(after.first, 0) << after.second;
    status = platform::launchd::jobStatus(label_);
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.pid, pid);
    EXPECT_EQ(status.launchCount, 1);

    writeFile(kRelease, "");
    auto held = holder.get();
    EXPECT_EQ(held.first, 0) << held.second;
    if (!platform::launchd::jobStatus(label_).running) {
        EXPECT_FALSE(platform::launchd::jobStatus(label_).lastExitBySignal);
    }
}

// The helpers act for root and the administrators only: the application itself, run by any other
// account, is refused and nothing is touched; the group the settings file names counts.
TEST_P(HostileClientTest, OnlyRootAndTheAdministratorsGroupAreServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, as in CI";
    // A system account every Debian has, in no administrators' group, with its own group.
    const passwd* daemon = ::getpwnam("daemon");
    const group* own = daemon ? ::getgrgid(daemon->pw_gid) : nullptr;
    if (!daemon || !own) GTEST_SKIP() << "no account \"daemon\" with its group";
    const uid_t daemonUid = daemon->pw_uid;
    const gid_t daemonGid = daemon->pw_gid;
    const std::string daemonGroup = own->gr_name;
    const std::string settings = helperSettings();

    // A client of root's that stays connected: one helper instance sees every case.
    std::future<std::pair<int, std::string>> holder;
    ASSERT_TRUE(holdTheHelper(holder));
    const pid_t pid = platform::launchd::jobStatus(label_).pid;

    struct Case {
        const char* what;
        uid_t uid;
        gid_t gid;
        std::string group;  // the settings file's "AdministratorsGroup"; "" for no file
        bool served;
    };
    const Case cases[] = {
        {"uid 4242, no account", 4242, 4242, "", false},
        {"an account outside the default group", daemonUid, daemonGid, "", false},
        {"uid 4242 with the group named", 4242, daemonGid, daemonGroup, false},
        {"an account in the group named", daemonUid, daemonGid, daemonGroup, true},
        {"root", 0, 0, "", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.group.empty()) {
            std::filesystem::remove(host(settings));
        } else {
            PlistDict stored;
            stored.set("AdministratorsGroup", c.group);
            writeFile(settings,
                      *platform::serializePlist(PlistValue(stored), platform::PlistFormat::XML));
            chmod(settings, 0644);
        }
        const std::string victim = "/Library/Caches/sys/victim-" + std::to_string(++n);
        writeFile(victim, "root only");
        chmod(victim, 0600);
        auto [code, log] = runClient(kGood, "", {std::string(kRemoveVariable) + "=" + victim},
                                     std::make_pair(c.uid, c.gid));
        EXPECT_EQ(code == 0, c.served) << log;
        EXPECT_NE(log.find(c.served ? "served" : "refused"), std::string::npos) << log;
        EXPECT_EQ(std::filesystem::exists(host(victim)), !c.served) << log;
    }
    EXPECT_EQ(platform::launchd::jobStatus(label_).pid, pid);
    writeFile(kRelease, "");
    EXPECT_EQ(holder.get().first, 0);
}

// The listener's stall: an account holds pages of its environment strings locked in the kernel
// (a file of a FUSE file system of its own, mounted in a user namespace, whose reads are never
// answered) and connects. Nothing the listener does before its verdict may read them: the
// account is refused, or served as its checks say, while they are held. Then a root reader of
// one of them, as the listener's memory read was, waits as long as the account likes, and root
// and an administrator are served meanwhile. (That reader also holds the attacker's memory map,
// so every thread of the attacker that maps or unmaps memory waits behind it: the attacker
// connects before the reader starts, and the file system is let go before anything is waited
// for.) Where the FUSE device is only root's (no device manager gave it to everyone), the test
// makes a node of it that anyone may open, as that machine's would be.
TEST_P(HostileClientTest, ALockedPageOfAClientHoldsUpNobodyElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, as in CI";
    const auto administrator = daemonMadeAnAdministrator();
    if (!administrator) GTEST_SKIP() << "no account \"daemon\" with its group";
    const uid_t daemonUid = administrator->first;
    const gid_t daemonGid = administrator->second;
    std::string device = "/dev/fuse";
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        GTEST_SKIP() << "no FUSE device on this machine";
    if ((st.st_mode & 0006) != 0006) {
        device = host("/fuse");
        if (::mknod(device.c_str(), S_IFCHR | 0666, st.st_rdev) != 0 ||
            ::chmod(device.c_str(), 0666) != 0)
            GTEST_SKIP() << "no FUSE device node anyone may open: " << std::strerror(errno);
    }
    mkdir(kStallMount);

    // A client of root's that stays connected: one helper instance sees every case.
    std::future<std::pair<int, std::string>> holder;
    ASSERT_TRUE(holdTheHelper(holder));
    const pid_t pid = platform::launchd::jobStatus(label_).pid;

    struct Case {
        const char* what;
        uid_t uid;
        gid_t gid;
        const char* program;
        const char* told;  // the verdict's line in the attacker's log
    };
    const Case cases[] = {
        {"an account outside the administrators' group", 4242, 4242, kUnsigned,
         "told: not an administrator\nrefused"},
        {"an administrator's signed client", daemonUid, daemonGid, kGood, "served"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::chown(host(kStallMount).c_str(), c.uid, c.gid), 0);
        std::filesystem::remove(host("/stall.log"));
        auto attacker = std::async(std::launch::async, [&] {
            return runClient(c.program, "stall",
                             {std::string(kFuseVariable) + "=" + device,
                              std::string(kPaddingVariable) + "=" + std::string(3 * 4096, 'p')},
                             std::make_pair(c.uid, c.gid));
        });
        std::string said;
        eventuallyWithinTwoMinutes([&] {
            said = hostFileBytes(host("/stall.log"));
            return said.find("connecting") != std::string::npos ||
                   attacker.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
        if (said.find("unavailable: ") != std::string::npos) {
            attacker.get();
            GTEST_SKIP() << "no FUSE file system of an account's own here: " << said;
        }
        pid_t attackerPid = 0, server = 0;
        unsigned connection = 0;
        unsigned long page = 0;
        const size_t at = said.find("held ");
        ASSERT_NE(at, std::string::npos) << said;
        std::sscanf(said.c_str() + at, "held %d %d %u %lu", &attackerPid, &server, &connection,
                    &page);

        // Whatever happens below: the connection aborted first, which lets every waiter go, and
        // only then the attacker and the witness ended and waited for.
        pid_t witness = -1;
        struct LetGo {
            std::function<void()> run;
            ~LetGo() { run(); }
        } letGo{[&] {
            testsupport::abortStalledFile(server, connection);
            writeFile(kStallRelease, "");
            ::kill(attackerPid, SIGKILL);
            if (witness > 0) {
                bool reaped = eventuallyWithinTwoMinutes(
                    [&] { return ::waitpid(witness, nullptr, WNOHANG) == witness; });
                EXPECT_TRUE(reaped) << "the root reader still waits after the abort";
            }
            EXPECT_EQ(attacker.wait_for(std::chrono::seconds(60)), std::future_status::ready);
            ::unlink(host(kStallRelease).c_str());
        }};
        // The helper's verdict on the attacker, its pages held all along.
        EXPECT_TRUE(eventuallyWithinTwoMinutes([&] {
            said = hostFileBytes(host("/stall.log"));
            return said.find("served") != std::string::npos ||
                   said.find("refused") != std::string::npos;
        })) << said;
        EXPECT_NE(said.find(c.told), std::string::npos) << said;

        // A root reader of a held page, as the listener's memory read was: it waits, and holds
        // the attacker's memory map while it does, until the file system is gone.
        const std::string mem = "/proc/" + std::to_string(attackerPid) + "/mem";
        witness = ::fork();
        if (witness == 0) {
            char byte;
            int fd = ::open(mem.c_str(), O_RDONLY | O_CLOEXEC);
            ::_exit(fd >= 0 && ::pread(fd, &byte, 1, static_cast<off_t>(page)) == 1 ? 0 : 1);
        }
        ASSERT_GT(witness, 0);
        auto waitingInTheKernel = [&] {
            std::ifstream in("/proc/" + std::to_string(witness) + "/stat");
            std::string line;
            std::getline(in, line);
            const size_t close = line.rfind(')');
            return close != std::string::npos && line.compare(close + 2, 1, "D") == 0;
        };
        EXPECT_TRUE(eventuallyWithinTwoMinutes(waitingInTheKernel))
            << "a root read of the held page did not wait";

        auto rootClient = runClient(kGood, "");
        EXPECT_EQ(rootClient.first, 0) << rootClient.second;
        auto otherAdministrator = runClient(kGood, "", {}, std::make_pair(daemonUid, daemonGid));
        EXPECT_EQ(otherAdministrator.first, 0) << otherAdministrator.second;
        // All that while, the page stayed held.
        EXPECT_TRUE(waitingInTheKernel()) << "the root reader no longer waits";
    }
    EXPECT_EQ(platform::launchd::jobStatus(label_).pid, pid);
    writeFile(kRelease, "");
    EXPECT_EQ(holder.get().first, 0);
}

// The signed client is started by an unsigned program of the same administrator account that
// rewrites, through /proc/<pid>/mem, the path it is about to send. Installed as the helpers'
// installers leave it, root's and 0711, it is non-dumpable from its exec on: no descriptor
// opened before its first instruction, nor after, writes anything, and the request goes as the
// client made it. Readable to its account, it is dumpable from its exec until its first
// instruction: a descriptor opened while it is stopped at the exec rewrites the request, and
// the helpers refuse that client.
TEST_P(HostileClientTest, ASameAccountProgramCannotRewriteTheSignedClientsRequest) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, as in CI";
    const auto administrator = daemonMadeAnAdministrator();
    if (!administrator) GTEST_SKIP() << "no account \"daemon\" with its group";
    mkdir(kExchange);
    chmod(kExchange, 0777);
    struct Case {
        const char* what;
        mode_t mode;
        bool stopAtExec;
        bool served;
    };
    const Case cases[] = {
        {"installed, root's and 0711", 0711, false, true},
        {"readable to its account", 0755, true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        chmod(kGood, c.mode);
        for (const char* file : {"/rewritten", "/address"})
            std::filesystem::remove(host(std::string(kExchange) + file));
        const std::string meant = "/Library/Caches/sys/theirs-" + std::to_string(n),
                          victim = "/Library/Caches/sys/rooted" + std::to_string(n);
        writeFile(meant, "the client's own");
        writeFile(victim, "root only");
        chmod(victim, 0600);
        // Started by this process, unsigned and refused, as only root may start the job.
        EXPECT_FALSE(askService(GetParam().service));

        std::vector<std::string> environment = {std::string(kExecVariable) + "=" + host(kGood),
                                                std::string(kRemoveVariable) + "=" + meant,
                                                std::string(kVictimVariable) + "=" + victim};
        if (c.stopAtExec) environment.push_back(std::string(kStopAtExecVariable) + "=1");
        auto [code, log] = runClient(kUnsigned, "rewrite", environment, administrator);
        EXPECT_EQ(code, 0) << log;
        EXPECT_NE(log.find("opened before the exec: yes"), std::string::npos) << log;
        EXPECT_NE(log.find("opened after: Permission denied"), std::string::npos) << log;
        EXPECT_TRUE(std::filesystem::exists(host(victim))) << log;
        if (c.served) {
            EXPECT_NE(log.find("rewrites: 0"), std::string::npos) << log;
            EXPECT_NE(log.find("served " + meant), std::string::npos) << log;
            EXPECT_FALSE(std::filesystem::exists(host(meant))) << log;
            continue;
        }
        if (log.find("opened at the exec: yes") == std::string::npos) {
            std::printf("%s: no descriptor at the exec, nothing shown: %s\n", c.what, log.c_str());
            continue;
        }
        EXPECT_EQ(log.find("rewrites: 0"), std::string::npos) << log;
        EXPECT_NE(log.find("refused " + victim), std::string::npos) << log;
        EXPECT_TRUE(std::filesystem::exists(host(meant))) << log;
    }
    chmod(kGood, 0711);
}

// One administrator's signed client holds 300 connections: the helper serves 64 at most, lets
// 64 at most wait (for their check, or ungreeted for a served one to end) and tells the rest
// "too many connections from this account", and root is served while they are held.
TEST_P(HostileClientTest, OneAdministratorsHeldConnectionsLeaveRootServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, as in CI";
    const auto administrator = daemonMadeAnAdministrator();
    if (!administrator) GTEST_SKIP() << "no account \"daemon\" with its group";
    std::future<std::pair<int, std::string>> holder;
    ASSERT_TRUE(holdTheHelper(holder));
    const pid_t helper = platform::launchd::jobStatus(label_).pid;
    auto hog = std::async(std::launch::async,
                          [&] { return runClient(kGood, "hold-many", {}, administrator); });
    std::string said;
    ASSERT_TRUE(eventuallyWithinTwoMinutes([&] {
        said = hostFileBytes(host("/hold-many.log"));
        return said.find("refused ") != std::string::npos ||
               hog.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    })) << said;
    // How many got past their check before the rest came depends on the machine's speed; at
    // most 64 are served and 64 wait.
    int connected = 0, greeted = -1, refused = -1;
    auto at = said.find("connected ");
    if (at != std::string::npos)
        std::sscanf(said.c_str() + at, "connected %d greeted %d refused %d", &connected, &greeted,
                    &refused);
    EXPECT_EQ(connected, 300) << said;
    EXPECT_GE(greeted, 0) << said;
    EXPECT_LE(greeted, 64) << said;
    EXPECT_GE(refused, 300 - 64 - 64) << said;
    const auto start = std::chrono::steady_clock::now();
    auto rootClient = runClient(kGood, "");
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(rootClient.first, 0) << rootClient.second;
    const std::string status = hostFileBytes("/proc/" + std::to_string(helper) + "/status");
    auto field = [&](const char* key) {
        auto at = status.find(key);
        return at == std::string::npos ? std::string() : status.substr(at, status.find('\n', at) - at);
    };
    std::printf("%s held 300: root's client ran %.3f s; helper %s, %s\n", GetParam().name, waited,
                field("VmRSS").c_str(), field("Threads").c_str());
    writeFile(kRelease, "");
    EXPECT_EQ(hog.get().first, 0);
    EXPECT_EQ(holder.get().first, 0);
}

// One administrator loads the helper three ways in turn: 6 000 held connections, 200 whose
// checks are slow (its process has 30 000 executable mappings, all read and judged by each
// check), and 64 greeted connections it keeps full of requests. Under each, root and a second
// administrator are served within 3 s. (Rather than a fixed 25 MB a connection, each is kept
// full for as long as the others are measured.)
TEST_P(HostileClientTest, OneAdministratorsLoadLeavesRootAndAnotherAdministratorServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, as in CI";
    constexpr rlim_t kHeld = 6000;
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < kHeld + 512)
        GTEST_SKIP() << "the open-files limit of " << files.rlim_max << " cannot hold " << kHeld
                     << " connections";
    const rlimit saved = files;
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};
    const auto administrators = twoAdministrators();
    if (!administrators)
        GTEST_SKIP() << "no two accounts other than root share a primary group on this machine";
    const auto [hogAccount, otherAccount] = *administrators;

    std::future<std::pair<int, std::string>> holder;
    ASSERT_TRUE(holdTheHelper(holder));
    const pid_t helper = platform::launchd::jobStatus(label_).pid;
    struct Phase {
        const char* what;
        const char* action;
        int count;
        const char* ready;  // the hog's line once its load is on
    };
    const Phase phases[] = {
        {"6000 held connections", "fair-held", int(kHeld), "connected "},
        {"200 slow checks", "fair-slow", 200, "ready"},
        {"64 pipelining connections", "fair-pipelined", 64, "ready"},
    };
    auto timed = [&](std::optional<std::pair<uid_t, gid_t>> as) {
        const auto start = std::chrono::steady_clock::now();
        auto run = runClient(kGood, "", {}, as);
        const double waited =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(run.first, 0) << run.second;
        return waited;
    };
    for (const auto& phase : phases) {
        SCOPED_TRACE(phase.what);
        const auto began = std::chrono::steady_clock::now();
        const std::string log = host(std::string("/") + phase.action + ".log");
        auto hog = std::async(std::launch::async, [&] {
            return runClient(kGood, phase.action,
                             {std::string(kCountVariable) + "=" + std::to_string(phase.count)},
                             hogAccount);
        });
        std::string said;
        ASSERT_TRUE(eventuallyWithinTwoMinutes([&] {
            said = hostFileBytes(log);
            return said.find(phase.ready) != std::string::npos ||
                   hog.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        })) << said;
        ASSERT_NE(said.find(phase.ready), std::string::npos) << said;
        const double rootWaited = timed(std::nullopt);
        const double otherWaited = timed(otherAccount);
        EXPECT_LT(rootWaited, 3.0);
        EXPECT_LT(otherWaited, 3.0);
        const std::string status = hostFileBytes("/proc/" + std::to_string(helper) + "/status");
        auto field = [&](const char* key) {
            auto at = status.find(key);
            return at == std::string::npos ? std::string()
                                           : status.substr(at, status.find('\n', at) - at);
        };
        std::string load;
        for (const char* summary : {"\nconnected ", "\nmapped ", "\ngreeted "})
            if (auto at = said.find(summary); load.empty() && at != std::string::npos)
                load = said.substr(at + 1, said.find('\n', at + 1) - at - 1);
        std::printf("%s, %s (%s): root waited %.3f s, the other administrator %.3f s; helper %s, "
                    "%s\n",
                    GetParam().name, phase.what, load.c_str(), rootWaited, otherWaited,
                    field("VmRSS").c_str(), field("Threads").c_str());
        std::fflush(stdout);
        const auto loaded = std::chrono::steady_clock::now();
        writeFile(std::string("/release-") + phase.action, "");
        auto [code, out] = hog.get();
        EXPECT_EQ(code, 0) << out;
        auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
        std::printf("  loaded and measured in %.1f s, let go in %.1f s\n",
                    seconds(loaded - began), seconds(std::chrono::steady_clock::now() - loaded));
    }
    EXPECT_EQ(platform::launchd::jobStatus(label_).pid, helper);
    writeFile(kRelease, "");
    EXPECT_EQ(holder.get().first, 0);
}

// The exec-before-accept race: a process that is not the application connects, writes a delete
// request and execs the signed program, while eight processes flood the listener so the
// connection waits in the backlog until the exec is done. The identity read at accept is then
// the signed program's; the request written before must still not be served.
TEST_P(HostileClientTest, ARequestWrittenBeforeAnExecOfTheSignedProgramIsNotServed) {
    const std::string rootFile = "/Library/Caches/sys/rootfile";
    writeFile(rootFile, "root only");
    chmod(rootFile, 0600);
    chmod("/Library/Caches/sys", 0700);

    std::string request;
    {
        platform::xpcwire::Frame f;
        f.id = 1;
        if (GetParam().service == std::string("Quorvex")) {
            PlistDict folders;
            folders.set(rootFile,
                        PlistArray{PlistValue(platform::Int64(0)), PlistValue(platform::Int64(0))});
            f.selector = quorvex::kOperationSelector;
            f.args = {PlistValue(folders), PlistValue(platform::Int64(1)),
                      PlistValue(platform::Int64(0))};
        } else {
            PlistDict entry, event;
            entry.set("0", platform::Int64(0));
            event.set(rootFile, entry);
            f.selector = eventhelper::kHandleEventSelector;
            f.args = {PlistValue(platform::Int64(1)), PlistValue(event)};
        }
        request = *platform::xpcwire::encodeFrame(f);
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string socketPath = host("/var/run/xpc/" + std::string(GetParam().service));
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);

    // Everything the children use is made before they are forked: they only call the system.
    const int socketFd = 100;
    const std::string program = host(kGood);
    std::string filter = "--gtest_filter=HostileClientChild.DISABLED_AsksTheHelper";
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), filter.data(), disabled.data(),
                               nullptr};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("LD_", 0) != 0) env.emplace_back(*e);
    env.push_back(std::string(kRootVariable) + "=" + root().hostRoot());
    env.push_back(std::string(kServiceVariable) + "=" + GetParam().service);
    env.push_back(std::string(kActionVariable) + "=linger");
    env.push_back(std::string(kSocketVariable) + "=" + std::to_string(socketFd));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Under load the helper can take the connection before the exec and refuse it then; such a
    // round serves nothing either, but at least one round must reach the exec.
    constexpr int kRefusedBeforeExec = 125;
    constexpr int kRounds = 3;
    int refusedBeforeExec = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Starts the job (again: Quorvex ends when its last client has gone).
        EXPECT_FALSE(askService(GetParam().service));
        ::unlink(host(kStarted).c_str());
        const std::string log = host("/linger-" + std::to_string(round) + ".log");
        std::vector<pid_t> flooders;
        for (int i = 0; i < 8; ++i) {
            pid_t pid = ::fork();
            if (pid == 0) {
                while (true) {
                    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
                    if (s < 0) continue;
                    ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
                    ::close(s);
                }
            }
            ASSERT_GT(pid, 0);
            flooders.push_back(pid);
        }
        auto endFlood = [&] {
            for (pid_t pid : flooders) ::kill(pid, SIGKILL);
            for (pid_t pid : flooders)
                while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
            flooders.clear();
        };
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(out, 0);
        pid_t attacker = ::fork();
        if (attacker == 0) {
            // Only calls safe after a fork of a threaded program; a failed step is written out
            // with its errno, so a failed round says which step it was.
            auto failed = [out](const char* step, int code) {
                char digits[16];
                int n = sizeof digits;
                for (int e = errno; n > 0 && (e > 0 || n == int(sizeof digits)); e /= 10)
                    digits[--n] = char('0' + e % 10);
                (void)!::write(out, step, std::strlen(step));
                (void)!::write(out, digits + n, sizeof digits - n);
                (void)!::write(out, "\n", 1);
                ::_exit(code);
            };
            int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
            int on = 1;
            if (s < 0 || ::dup2(s, socketFd) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 ||
                ::setsockopt(socketFd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
                failed("set-up failed, errno ", 126);
            if (::connect(socketFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
                failed("connect failed, errno ", 126);
            if (::send(socketFd, request.data(), request.size(), MSG_NOSIGNAL) !=
                ssize_t(request.size()))
                // The helper reached the connection before the exec, refused this process and
                // closed it: nothing was served, but the round did not reach the exec.
                failed("refused before the exec, errno ",
                       errno == EPIPE || errno == ECONNRESET ? kRefusedBeforeExec : 126);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out);
        ASSERT_GT(attacker, 0);
        // Once the signed program runs, the flood has done its part.
        int status = 0;
        bool exited = false;
        eventuallyWithinTwoMinutes([&] {
            exited = exited || ::waitpid(attacker, &status, WNOHANG) == attacker;
            return exited || std::filesystem::exists(host(kStarted));
        });
        endFlood();
        if (!exited)
            while (::waitpid(attacker, &status, 0) < 0 && errno == EINTR) {
            }
        const std::string said = hostFileBytes(log);
        const bool refused = WIFEXITED(status) && WEXITSTATUS(status) == kRefusedBeforeExec;
        if (refused)
            ++refusedBeforeExec;
        else
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << said;
        EXPECT_EQ(said.find("served"), std::string::npos) << said;
        ASSERT_TRUE(std::filesystem::exists(host(rootFile))) << said;
        // Quorvex ends once an accepted client has gone: the next round starts a new one.
        if (!refused && GetParam().service == std::string("Quorvex") &&
            said.find("nothing") == std::string::npos)
            eventuallyWithinTwoMinutes(
                [&] { return !platform::launchd::jobStatus(label_).running; });
    }
    EXPECT_LT(refusedBeforeExec, kRounds) << "no round reached the exec";
    // The helper still serves the application.
    auto good = runClient(kGood, "");
    EXPECT_EQ(good.first, 0) << good.second;
}

INSTANTIATE_TEST_SUITE_P(BothHelpers, HostileClientTest, ::testing::ValuesIn(helpers()),
                         [](const ::testing::TestParamInfo<Helper>& info) {
                             return std::string(info.param.name);
                         });
