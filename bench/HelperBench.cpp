// The two root helpers of a Release build, each started by the launchd stand-in in a temporary
// root and facing clients that carry the application's signature:
// - memory: four clients each write up to 25 MB of Delete requests of 104 KB and read none of
//   the replies, each request naming files with their records, as a scan takes them (the first
//   2 000 of each client are made for it, so the helper removes them); the helper's resident
//   size before, at its peak, and 5 s after they have left
//   (one quiet client stays connected all along, as Quorvex ends with its last client);
// - slots: 300 clients connect at once and ask one question each: how many were served;
// - crowds: 32 such flooding clients (start, peak and 5 s after), and one client holding 1 000
//   connections at once (how many were greeted, the helper's memory and threads meanwhile and
//   5 s after they closed).
// Clients are signed copies of this program (HELPER_BENCH_ROLE names what a copy does). Needs
// root, as the helpers act only for root and the administrators.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Encoding/PropertyList.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/Foundation/ResourceValues.h"
#include "Platform/Foundation/ScanRecord.h"
#include "Platform/Launchd/Launchd.h"
#include "Platform/Security/CodeSigning.h"
#include "Platform/ServiceManagement/EmbeddedPlist.h"
#include "Platform/XPC/XPCWire.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using platform::PlistArray;
using platform::PlistDict;
using platform::PlistValue;

constexpr const char* kRole = "HELPER_BENCH_ROLE";
constexpr const char* kRoot = "HELPER_BENCH_ROOT";
constexpr const char* kService = "HELPER_BENCH_SERVICE";
constexpr const char* kApp = "/Applications/Klarevo.app/Contents/MacOS/Klarevo";
constexpr std::size_t kFloodBytes = 25u << 20;
constexpr std::size_t kRequestBytes = 104u << 10;
constexpr int kFlooders = 4;
constexpr std::size_t kFilesPerFlooder = 2000;
constexpr int kCrowd = 300;
constexpr int kManyFlooders = 32;
constexpr int kHeld = 1000;

struct Helper {
    const char* name;
    std::string program;
    std::string service;
};

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool quorvex(const std::string& service) {
    return service == "Quorvex";
}

// ---- client side: a signed copy of this program ----

int connectTo(const std::string& root, const std::string& service) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = root + "/var/run/xpc/" + service;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return -1;
    return fd;
}

bool readExactly(int fd, char* out, std::size_t n) {
    std::size_t have = 0;
    while (have < n) {
        ssize_t got = ::recv(fd, out + have, n - have, 0);
        if (got <= 0) return false;
        have += static_cast<std::size_t>(got);
    }
    return true;
}

// The first frame, sent back when it is the greeting.
bool answerGreeting(int fd) {
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    unsigned char header[4];
    if (!readExactly(fd, reinterpret_cast<char*>(header), 4)) return false;
    std::size_t length = (std::size_t(header[0]) << 24) | (std::size_t(header[1]) << 16) |
                         (std::size_t(header[2]) << 8) | header[3];
    if (length > 4096) return false;
    std::string frame(reinterpret_cast<char*>(header), 4);
    frame.resize(4 + length);
    if (!readExactly(fd, frame.data() + 4, length)) return false;
    auto decoded = platform::xpcwire::decodeBody(frame.substr(4));
    if (!decoded || decoded->type != platform::xpcwire::Frame::Type::greeting) return false;
    return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
}

std::string versionRequest(const std::string& service) {
    platform::xpcwire::Frame f;
    f.id = 1;
    f.selector = quorvex(service) ? "getVersionWithReply:" : "getHelperVersion:";
    return *platform::xpcwire::encodeFrame(f);
}

// A Delete of files made for it, each with its record taken as a scan takes it (PrivilegedEventHelper
// removes a scanned item only with its record), about kRequestBytes long. `made` counts them.
std::string deleteRequest(const std::string& service, const std::string& root,
                          const std::string& client, platform::Int64 id, std::size_t* made) {
    platform::xpcwire::Frame f;
    f.id = id;
    PlistDict paths;
    const std::string prefix =
        "/Library/Caches/bench/" + client + "/" + std::string(60, 'm') + "-";
    // The record makes an entry about 2.5 times as long: fewer entries fill the request.
    const int entries = quorvex(service) ? 1000 : 400;
    for (int i = 0; i < entries; ++i) {
        const std::string path = prefix + std::to_string(id) + "-" + std::to_string(i);
        // A new name: its host path as it is, without the volume's folding looking for a twin.
        // Past kFilesPerFlooder the names are not made (each costs the helper a check that
        // finds it gone), so a crowd of flooders does not turn into a file-making bench.
        const std::string onDisk = root + path;
        if (*made < kFilesPerFlooder) std::ofstream(onDisk) << "x";
        // What a scan's listing reads of the item: its lstat.
        const auto looked = platform::lstatHost(onDisk);
        if (looked) ++*made;
        const platform::ScanRecord record =
            platform::scanRecordOf(looked ? *looked : platform::FileStatus{});
        if (quorvex(service)) {
            paths.set(path, PlistArray{PlistValue(platform::Int64(i)), PlistValue(id)});
        } else {
            PlistDict entry;
            entry.set("0", platform::Int64(i));
            entry.set(platform::kScanRecordKey, PlistValue(platform::scanRecordToPlist(record)));
            paths.set(path, entry);
        }
    }
    if (quorvex(service)) {
        f.selector = "operationWithFolders:reply:type:moduleIndex:";
        f.args = {PlistValue(paths), PlistValue(platform::Int64(1)),
                  PlistValue(platform::Int64(0))};
    } else {
        f.selector = "handleEvent:eventDict:reply:";
        f.args = {PlistValue(platform::Int64(1)), PlistValue(paths)};
    }
    return *platform::xpcwire::encodeFrame(f);
}

// many: kHeld connections of one signed process at once (the first already made), each asking
// one question once greeted; prints how many were answered within 20 s, then holds them all
// until the stop file is there.
int holdMany(const std::string& root, const std::string& service, int first) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const std::string ask = versionRequest(service);
    std::vector<pollfd> fds;
    fds.push_back({first, POLLIN, 0});
    if (::send(first, ask.data(), ask.size(), MSG_NOSIGNAL) != ssize_t(ask.size())) return 1;
    while (fds.size() < std::size_t(kHeld)) {
        int fd = connectTo(root, service);
        if (fd < 0) break;
        fds.push_back({fd, POLLIN, 0});
    }
    // Each connection's greeting comes once it is admitted: answer it, ask, read the reply.
    std::vector<int> stage(fds.size(), 0);
    stage[0] = 1;
    int answered = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (answered < int(fds.size()) && std::chrono::steady_clock::now() < deadline) {
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            if (stage[i] == 0) {
                if (!answerGreeting(fds[i].fd) ||
                    ::send(fds[i].fd, ask.data(), ask.size(), MSG_NOSIGNAL) != ssize_t(ask.size()))
                    stage[i] = 3;
                else
                    stage[i] = 1;
            } else if (stage[i] == 1) {
                char reply[4096];
                stage[i] = ::recv(fds[i].fd, reply, sizeof reply, 0) > 0 ? 2 : 3;
                if (stage[i] == 2) ++answered;
            }
            if (stage[i] >= 2) fds[i].events = 0;
        }
    }
    std::printf("%zu %d\n", fds.size(), answered);
    std::fflush(stdout);
    while (!fs::exists(root + "/stop")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
}

// ask: one question once the go file is there, exit 0 when answered. hold: one question, then
// stay until the stop file is there. flood: write Delete requests for up to 20 s without
// reading a reply.
int client(const std::string& role) {
    const std::string root = std::getenv(kRoot);
    const std::string service = std::getenv(kService);
    // The crowd connects at once, when every one of them has started.
    if (role == "ask")
        while (!fs::exists(root + "/go")) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    int fd = connectTo(root, service);
    if (fd < 0 || !answerGreeting(fd)) return 1;
    if (role == "flood") {
        const std::string own = "flood-" + std::to_string(::getpid());
        fs::create_directories(root + "/Library/Caches/bench/" + own);
        std::string bytes;
        std::size_t made = 0;
        for (platform::Int64 id = 1; bytes.size() < kFloodBytes; ++id)
            bytes += deleteRequest(service, root, own, id, &made);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::size_t sent = 0;
        while (sent < bytes.size() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR) break;
            if (n > 0) sent += static_cast<std::size_t>(n);
        }
        std::printf("%zu %zu\n", sent, made);
        return 0;
    }
    if (role == "many") return holdMany(root, service, fd);
    const std::string ask = versionRequest(service);
    if (::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) != ssize_t(ask.size())) return 1;
    char reply[4096];
    if (::recv(fd, reply, sizeof reply, 0) <= 0) return 1;
    if (role == "hold")
        while (!fs::exists(root + "/stop"))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
}

// ---- the bench ----

pid_t spawnClient(const std::string& program, const std::string& role, const std::string& root,
                  const std::string& service, const std::string& log) {
    std::vector<std::string> env = {std::string(kRole) + "=" + role,
                                    std::string(kRoot) + "=" + root,
                                    std::string(kService) + "=" + service};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int exitCode(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// A number of the process's status file ("VmRSS:", "Threads:").
double statusField(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::atof(line.c_str() + n);
    return 0;
}

double residentMiB(pid_t pid) {
    return statusField(pid, "VmRSS:") / 1024.0;
}

// A fresh root with the helper installed as a launchd job and the application signed.
bool prepare(const std::string& root, const Helper& helper, const std::string& label) {
    fs::create_directories(root + "/Library/PrivilegedHelperTools");
    fs::create_directories(root + "/Library/LaunchDaemons");
    fs::create_directories(root + "/Library/Security");
    fs::create_directories(root + "/Library/Caches/bench");
    fs::create_directories(root + "/var/run");
    auto job = platform::embeddedPlist(fileBytes(helper.program), helper.program,
                                       platform::EmbeddedPlistKind::launchd);
    if (!job) return false;
    PlistDict list = *job;
    const std::string installed = std::string("/Library/PrivilegedHelperTools/") + helper.name;
    list.set("Label", label);
    list.set("Program", installed);
    fs::create_symlink(helper.program, root + installed);
    std::ofstream(root + "/Library/LaunchDaemons/" + helper.name + ".plist")
        << *platform::serializePlist(PlistValue(list), platform::PlistFormat::XML);
    auto key = platform::generateCodeSigningKey();
    if (!key) return false;
    std::ofstream(root + platform::kCodeSigningAnchorsPath)
        << platform::codeSigningAnchorsPlist({{key->publicKey, true, false}});
    const std::string app = root + kApp;
    fs::create_directories(fs::path(app).parent_path());
    fs::copy_file("/proc/self/exe", app, fs::copy_options::overwrite_existing);
    fs::permissions(app, fs::perms(0755));
    platform::CodeIdentity identity;
    identity.identifier = "com.velmora.Klarevo";
    identity.teamIdentifier = "QX7TLM4RWD";
    identity.certificateFields = {"1[field.1.2.840.113635.100.6.2.6]",
                                  "leaf[field.1.2.840.113635.100.6.1.13]"};
    identity.subjectFields = {{"leaf[subject.OU]", "QX7TLM4RWD"}};
    std::string why;
    if (!platform::signExecutable(app, identity, *key, &why)) {
        std::fprintf(stderr, "signing: %s\n", why.c_str());
        return false;
    }
    for (const char* folder : {"", "/Library", "/Library/Security"})
        fs::permissions(root + folder, fs::perms(0755));
    fs::permissions(root + platform::kCodeSigningAnchorsPath, fs::perms(0644));
    return true;
}

// Starts the job from this process, as launchd would for its first client, so that its pid is
// known here; returns once it listens.
pid_t startHelper(const std::string& root, const std::string& service, const std::string& label) {
    platform::setFileSystemRoot(root);
    auto job = platform::launchd::jobForMachService(service);
    if (!job || !platform::launchd::startJob(*job)) return 0;
    for (int i = 0; i < 600; ++i) {
        int fd = connectTo(root, service);
        if (fd >= 0) {
            ::close(fd);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return platform::launchd::jobStatus(label).pid;
}

struct Figures {
    double start = 0, peak = 0, after = 0, takenMiB = 0;
    std::size_t made = 0, removed = 0;  // files the Deletes named, and those gone at the end
    int served = 0;
    bool ok = false;
};

// A fresh root with the helper started, and one quiet client connected all along (Quorvex ends
// with its last client).
struct Session {
    std::string root, label, app;
    pid_t pid = 0, holder = 0;
};

bool openSession(const Helper& helper, Session& s) {
    char pattern[] = "/tmp/helper-bench.XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) return false;
    s.root = made;
    static int sessions = 0;
    s.label = std::string(helper.name) + ".bench." + std::to_string(::getpid()) + "." +
              std::to_string(++sessions);
    if (!prepare(s.root, helper, s.label)) {
        fs::remove_all(s.root);
        return false;
    }
    s.app = s.root + kApp;
    s.pid = startHelper(s.root, helper.service, s.label);
    s.holder = spawnClient(s.app, "hold", s.root, helper.service, s.root + "/holder.log");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return s.pid > 0;
}

void closeSession(Session& s) {
    std::ofstream(s.root + "/stop") << "";
    if (s.holder > 0) exitCode(s.holder);
    platform::launchd::stopJob(s.label);
    fs::remove_all(s.root);
}

// `clients` flooding clients: the helper's memory at their start, its peak and 5 s after they
// have left, and what they wrote.
void flood(const Helper& helper, const Session& s, int clients, Figures& out) {
    out.start = residentMiB(s.pid);
    std::vector<pid_t> flooders;
    for (int i = 0; i < clients; ++i)
        flooders.push_back(spawnClient(s.app, "flood", s.root, helper.service,
                                       s.root + "/flood-" + std::to_string(i) + ".log"));
    out.peak = out.start;
    for (int left = clients; left > 0;) {
        out.peak = std::max(out.peak, residentMiB(s.pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        left = 0;
        for (pid_t& f : flooders)
            if (f > 0 && ::waitpid(f, nullptr, WNOHANG) == 0)
                ++left;
            else
                f = 0;
    }
    std::size_t written = 0;
    for (int i = 0; i < clients; ++i) {
        const std::string log = fileBytes(s.root + "/flood-" + std::to_string(i) + ".log");
        char* rest = nullptr;
        written += std::strtoull(log.c_str(), &rest, 10);
        out.made += std::strtoull(rest, nullptr, 10);
    }
    out.takenMiB = written / 1048576.0;
    // They have left: 5 s later.
    for (int i = 0; i < 50; ++i) {
        out.peak = std::max(out.peak, residentMiB(s.pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    out.after = residentMiB(s.pid);
    std::size_t left = 0;
    for (const auto& e : fs::recursive_directory_iterator(s.root + "/Library/Caches/bench"))
        if (e.is_regular_file()) ++left;
    out.removed = out.made - std::min(out.made, left);
}

Figures bench(const Helper& helper) {
    Figures out;
    Session session;
    if (!openSession(helper, session)) {
        closeSession(session);
        return out;
    }
    const std::string& root = session.root;
    const std::string& app = session.app;
    const pid_t pid = session.pid;
    flood(helper, session, kFlooders, out);

    std::vector<pid_t> crowd;
    for (int i = 0; i < kCrowd; ++i)
        crowd.push_back(spawnClient(app, "ask", root, helper.service, "/dev/null"));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::ofstream(root + "/go") << "";
    for (pid_t c : crowd)
        if (c > 0 && exitCode(c) == 0) ++out.served;

    closeSession(session);
    out.ok = pid > 0;
    return out;
}

struct CrowdFigures {
    Figures flood;  // kManyFlooders clients
    // kHeld connections of one client: how many were made and answered, the helper's memory
    // and threads while they are held, and 5 s after they closed.
    int connected = 0, answered = 0;
    double heldMiB = 0, heldThreads = 0, afterMiB = 0, afterThreads = 0, startThreads = 0;
    bool ok = false;
};

CrowdFigures crowds(const Helper& helper) {
    CrowdFigures out;
    Session session;
    if (!openSession(helper, session)) {
        closeSession(session);
        return out;
    }
    flood(helper, session, kManyFlooders, out.flood);
    out.startThreads = statusField(session.pid, "Threads:");
    const std::string log = session.root + "/many.log";
    const pid_t many = spawnClient(session.app, "many", session.root, helper.service, log);
    // The client prints once it has its answers (or has waited 20 s for them).
    for (int i = 0; i < 600 && fileBytes(log).empty(); ++i) {
        out.heldMiB = std::max(out.heldMiB, residentMiB(session.pid));
        out.heldThreads = std::max(out.heldThreads, statusField(session.pid, "Threads:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::sscanf(fileBytes(log).c_str(), "%d %d", &out.connected, &out.answered);
    out.heldMiB = std::max(out.heldMiB, residentMiB(session.pid));
    out.heldThreads = std::max(out.heldThreads, statusField(session.pid, "Threads:"));
    ::kill(many, SIGKILL);
    exitCode(many);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    out.afterMiB = residentMiB(session.pid);
    out.afterThreads = statusField(session.pid, "Threads:");
    closeSession(session);
    out.ok = true;
    return out;
}

void printCrowds(const std::vector<std::pair<const Helper*, CrowdFigures>>& all) {
    std::printf("== helpers, Release: %d clients each writing up to %zu MB of %zu KB Delete "
                "requests, reading no reply ==\n",
                kManyFlooders, kFloodBytes >> 20, kRequestBytes >> 10);
    std::printf("  %-22s %9s %9s %13s %12s\n", "helper", "start MB", "peak MB", "5 s after MB",
                "MB taken in");
    for (const auto& [helper, f] : all)
        if (f.ok)
            std::printf("  %-22s %9.1f %9.1f %13.1f %12.1f\n", helper->name, f.flood.start,
                        f.flood.peak, f.flood.after, f.flood.takenMiB);
    std::printf("== helpers, Release: one signed client holding %d connections ==\n", kHeld);
    std::printf("  %-22s %9s %9s %8s %8s %8s %13s %9s\n", "helper", "connected", "answered",
                "threads", "held MB", "before", "5 s after MB", "threads");
    for (const auto& [helper, f] : all)
        if (f.ok)
            std::printf("  %-22s %9d %9d %8.0f %8.1f %8.0f %13.1f %9.0f\n", helper->name,
                        f.connected, f.answered, f.heldThreads, f.heldMiB, f.startThreads,
                        f.afterMiB, f.afterThreads);
        else
            std::printf("  %-22s could not be set up\n", helper->name);
}

}  // namespace

int main() {
    if (const char* role = std::getenv(kRole)) return client(role);
    if (::geteuid() != 0) {
        std::printf("== helpers: skipped (the helpers serve root and the administrators) ==\n");
        return 0;
    }
    // The helpers inherit it: a held connection takes a few descriptors of theirs.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const std::string dir = fs::canonical("/proc/self/exe").parent_path();
    const std::vector<Helper> helpers = {
        {"Quorvex", dir + "/Quorvex", "Quorvex"},
        {"PrivilegedEventHelper",
         dir +
             "/SampleBundle/Klarevo.app/Contents/Library/LaunchServices/com.velmora.KlarevoHelper",
         "com.velmora.KlarevoHelper"},
    };
    std::vector<std::pair<const Helper*, Figures>> all;
    for (const auto& helper : helpers)
        if (fs::exists(helper.program)) all.emplace_back(&helper, bench(helper));
    std::printf(
        "== helpers, Release: %d clients each writing up to %zu MB of %zu KB Delete "
        "requests, reading no reply ==\n",
        kFlooders, kFloodBytes >> 20, kRequestBytes >> 10);
    std::printf("  %-22s %9s %9s %13s %12s %10s %10s\n", "helper", "start MB", "peak MB",
                "5 s after MB", "MB taken in", "files", "removed");
    for (const auto& [helper, f] : all)
        if (f.ok)
            std::printf("  %-22s %9.1f %9.1f %13.1f %12.1f %10zu %10zu\n", helper->name, f.start,
                        f.peak, f.after, f.takenMiB, f.made, f.removed);
        else
            std::printf("  %-22s could not be set up\n", helper->name);
    std::printf("== helpers, Release: %d signed clients connecting at once ==\n", kCrowd);
    for (const auto& [helper, f] : all)
        if (f.ok) std::printf("  %-22s %d served\n", helper->name, f.served);
    std::vector<std::pair<const Helper*, CrowdFigures>> crowded;
    for (const auto& helper : helpers)
        if (fs::exists(helper.program)) crowded.emplace_back(&helper, crowds(helper));
    printCrowds(crowded);
    return 0;
}
