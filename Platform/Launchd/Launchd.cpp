/*
 * Finds, starts, watches and stops daemons described by property lists. A service name leads
 * through the job folder to a parsed description, which startJob turns into a process recorded
 * under its label in a registry shared by the whole program; jobStatus and stopJob read it from
 * there. The registry knows only what this process started, so stopJob also reaches listeners
 * through their service sockets. One mutex covers the registry, and it is released before waiting
 * for a process to exit.
 */
#include "Platform/Launchd/Launchd.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/Foundation/Process.h"
#include "Platform/Launchd/RootedFiles.h"
#include "Platform/Launchd/XPCSocket.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace platform::launchd {
namespace {

// The last instance started for a label; Process reaps it and keeps its exit status.
struct JobRecord {
    // Empty until a launch succeeds; a failed launch leaves the earlier instance and the count as
    // they were.
    std::optional<Process> process;
    int launchCount = 0;
};

struct Registry {
    std::mutex mutex;  // guards jobs
    std::map<std::string, std::shared_ptr<JobRecord>> jobs;
};

Registry& registry() {
    static Registry* r = new Registry;  // outlives every reaper thread
    return *r;
}

// The caller must hold the registry mutex, because looking up a new label inserts a blank record.
std::shared_ptr<JobRecord> recordFor(const std::string& label) {
    auto& r = registry();
    auto& slot = r.jobs[label];
    if (!slot) slot = std::make_shared<JobRecord>();
    return slot;
}

void setWhy(std::string* why, const char* text) {
    if (why) *why = text;
}

// Reads through a duplicate because closedir closes the stream's descriptor, while the caller
// still needs dirFd to open the files. Both share one read position, so listing again takes a
// freshly opened folder.
std::vector<std::string> plistNames(int dirFd) {
    std::vector<std::string> names;
    UniqueFd copy(::dup(dirFd));
    if (!copy) return names;
    DIR* dir = ::fdopendir(copy.get());
    if (!dir) return names;
    (void)copy.release();  // the stream's now
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        // The length test comes first so that size() - 6 cannot wrap, and it also drops a file
        // named just ".plist".
        if (name.size() > 6 && name.compare(name.size() - 6, 6, ".plist") == 0 && name[0] != '.')
            names.push_back(name);
    }
    ::closedir(dir);
    // readdir promises no order; sorting makes the same list win each time when several name one
    // service.
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<PlistDict> readJobList(int dirFd, const std::string& name) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, which the regular-file
    // test then turns away.
    UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st;
    // The checks look at the opened descriptor, so replacing the name afterwards cannot change
    // which file is read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // Mode 0644 passes, 0664 does not.
    if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)))
        return std::nullopt;
    auto bytes = readAll(fd.get(), 1 << 20);
    if (!bytes) return std::nullopt;
    auto value = parsePlist(*bytes);
    if (!value || !value->isDict()) return std::nullopt;
    return *value->asDict();
}

// True once the pidfd's process has exited, waiting up to `milliseconds`.
bool exitedWithin(int pidfd, int milliseconds) {
    // A pidfd polls readable when its process ends, which also works for a process that is not our
    // child.
    pollfd p{pidfd, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (true) {
        // Worked out anew on each round so that interrupting signals do not lengthen the wait. The
        // floor of 0 matters: poll takes a negative timeout as waiting forever.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool signalThrough(int pidfd, int signal) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}

// Ends the process that listens on the service's socket, if any; it is found as the peer of a
// connection to it, whose pidfd stays bound to that process even once its pid is reused.
void endListener(const std::string& service, int patience) {
    auto folder = xpc_detail::openServiceDirectory(false);
    if (!folder) return;
    auto connected = xpc_detail::connectService(folder->get(), service);
    if (!connected) return;  // nobody listens
    UniqueFd socket = std::move(*connected);
    ucred cred{};
    socklen_t len = sizeof cred;
    // For the connecting side, the kernel reports the credentials recorded when the peer called
    // listen.
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return;
    // This process serving the name itself (a test's listener) is not a job to end.
    if (cred.pid == ::getpid() || (cred.uid != 0 && cred.uid != ::geteuid())) return;
    int raw = -1;
    len = sizeof raw;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERPIDFD, &raw, &len) != 0 || raw < 0) return;
    UniqueFd pidfd(raw);
    ::fcntl(raw, F_SETFD, FD_CLOEXEC);
    // From here the pidfd alone identifies the process, so the probing connection can go.
    socket.reset();
    if (!signalThrough(pidfd.get(), SIGTERM)) return;  // gone already (ESRCH)
    if (exitedWithin(pidfd.get(), patience)) return;
    // The wait is repeated after SIGKILL, so a patience of 5000 can take about ten seconds for one
    // service.
    signalThrough(pidfd.get(), SIGKILL);
    exitedWithin(pidfd.get(), patience);
}

}  // namespace

std::optional<JobDescription> parseJob(const PlistDict& plist, std::string* why) {
    JobDescription job;
    const PlistValue* label = plist.find("Label");
    if (!label || !label->isString() || label->asString()->empty()) {
        setWhy(why, "no Label");
        return std::nullopt;
    }
    job.label = *label->asString();
    if (const PlistValue* args = plist.find("ProgramArguments")) {
        if (!args->isArray()) {
            setWhy(why, "ProgramArguments is not an array");
            return std::nullopt;
        }
        for (auto& a : *args->asArray()) {
            // An embedded NUL would cut the argument short once it is passed on as a C string.
            if (!a.isString() || a.asString()->find('\0') != std::string::npos) {
                setWhy(why, "ProgramArguments holds a value that is not text");
                return std::nullopt;
            }
            job.programArguments.push_back(*a.asString());
        }
    }
    // Program wins when both are present: "/bin/a" with arguments ["b", "-v"] runs /bin/a, and
    // startJob passes on "-v" but not "b".
    if (const PlistValue* program = plist.find("Program")) {
        if (!program->isString()) {
            setWhy(why, "Program is not text");
            return std::nullopt;
        }
        job.program = *program->asString();
    } else if (!job.programArguments.empty()) {
        job.program = job.programArguments.front();
    }
    // Tested after both sources are merged, so a relative first argument without a Program is
    // refused too.
    if (job.program.empty() || job.program.front() != '/' ||
        job.program.find('\0') != std::string::npos) {
        setWhy(why, "no absolute Program");
        return std::nullopt;
    }
    if (const PlistValue* services = plist.find("MachServices")) {
        if (!services->isDict()) {
            setWhy(why, "MachServices is not a dictionary");
            return std::nullopt;
        }
        for (auto& [name, value] : *services->asDict()) {
            // Even an empty dictionary counts as on; other values leave the service out without
            // failing the job.
            bool on = (value.asBool() && *value.asBool()) || value.isDict();
            if (on) job.machServices.push_back(name);
        }
    }
    if (const PlistValue* disabled = plist.find("Disabled"))
        job.disabled = disabled->asBool() && *disabled->asBool();
    return job;
}

std::optional<JobDescription> jobForMachService(const std::string& serviceName) {
    auto dir = rooted::openDirectory(kLaunchDaemonsFolder, false);
    if (!dir) return std::nullopt;
    // A list that is unreadable, unusable or disabled is skipped, so it does not hide a later one
    // offering the service.
    for (const auto& name : plistNames(dir->get())) {
        auto plist = readJobList(dir->get(), name);
        if (!plist) continue;
        auto job = parseJob(*plist);
        if (!job || job->disabled) continue;
        if (std::find(job->machServices.begin(), job->machServices.end(), serviceName) ==
            job->machServices.end())
            continue;
        // Appended in place: GCC 12 at -O2 warns falsely of the copies of a + b + c here.
        job->plistPath = kLaunchDaemonsFolder;
        job->plistPath += '/';
        job->plistPath += name;
        return job;
    }
    return std::nullopt;
}

// The mutex is held from the running check through the launch, so two callers cannot both start
// the same label. True means the program was launched, not that it listens yet.
bool startJob(const JobDescription& job, Error* error) {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto record = recordFor(job.label);
    if (record->process && record->process->isRunning()) return true;

    std::vector<std::string> arguments;
    // The pair has to come first, where takeRootArgument looks for it: with root /tmp/r, ["d",
    // "-v"] becomes "--platform-root", "/tmp/r", "-v".
    if (hasFileSystemRoot()) {
        arguments.push_back(kRootArgument);
        arguments.push_back(fileSystemRoot());
    }
    // Starts at 1 because element 0 is the program's own name, and the program is set by the
    // launch path.
    for (size_t i = 1; i < job.programArguments.size(); ++i)
        arguments.push_back(job.programArguments[i]);

    Process process;
    process.setLaunchPath(job.program);
    process.setArguments(std::move(arguments));
    // As launchd starts a job: nothing of the client that happened to start it, neither its
    // output, its descriptors, its environment, its working folder nor its session (a client run
    // on a pseudo-terminal would otherwise take the job down with it when the terminal hangs up).
    process.setDiscardsStandardStreams(true);
    process.setStartsNewSession(true);
    process.setEnvironment({kJobEnvironment});
    process.setCurrentDirectoryPath("/");
    if (!process.launch(error)) return false;
    record->launchCount += 1;
    record->process = process;
    return true;
}

JobStatus jobStatus(const std::string& label) {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    JobStatus status;
    // Uses find rather than recordFor, so asking about an unknown label adds no record.
    auto it = r.jobs.find(label);
    if (it == r.jobs.end()) return status;
    const JobRecord& rec = *it->second;
    status.launchCount = rec.launchCount;
    if (!rec.process) return status;
    status.pid = rec.process->processIdentifier();
    status.running = rec.process->isRunning();
    // The running state is read once and the exit fields are filled only when it is false, so one
    // result never claims both.
    if (!status.running) {
        status.lastExitStatus = rec.process->terminationStatus();
        status.lastExitBySignal =
            rec.process->terminationReason() == Process::TerminationReason::uncaughtSignal;
    }
    return status;
}

void stopJob(const std::string& label, const std::vector<std::string>& machServices,
             int patienceMilliseconds) {
    for (const auto& service : machServices) endListener(service, patienceMilliseconds);
    // Taken out under the lock and waited on after it; waiting with the mutex held would block
    // startJob and jobStatus for other labels too.
    std::optional<Process> process;
    {
        auto& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.jobs.find(label);
        if (it == r.jobs.end() || !it->second->process) return;
        process = it->second->process;
    }
    if (!process) return;
    process->terminate();
    process->waitUntilExit();
}

// Turns ["d", "--platform-root", "/tmp/r", "-v"] into ["d", "-v"] and returns "/tmp/r". An option
// without a folder after it leaves the arguments untouched.
std::optional<std::string> takeRootArgument(std::vector<std::string>& arguments) {
    if (arguments.size() < 3 || arguments[1] != kRootArgument) return std::nullopt;
    std::string root = arguments[2];
    arguments.erase(arguments.begin() + 1, arguments.begin() + 3);
    return root;
}

}  // namespace platform::launchd
