#pragma once
// On-demand start of daemons, as launchd does for a Mach service: a connection to a service
// nobody listens on looks for the job whose property list in <root>/Library/LaunchDaemons names
// the service under MachServices, starts its program, and connects once it listens. After the
// program exits, the next connection starts it again. There is no run-at-load and no keep-alive.
//
// Job property lists: "Label" (string), "Program" (absolute logical path) and/or
// "ProgramArguments" (array of strings; without "Program" its first element is the program),
// "MachServices" (dictionary: service name -> true or a dictionary), optional "Disabled" (true
// skips the job). A list is considered only when it is a regular file (not a link) owned by root
// (or by the process's own user) that neither group nor others may write; when several name the
// same service, the first in file-name order wins.
//
// The program is started with posix_spawn by its logical path mapped through the file-system
// root. With a root other than "/", the host root folder is passed as the first two arguments,
// "--platform-root" "<host folder>", ahead of the job's own arguments: a command-line option
// that the test build of a daemon reads (takeRootArgument), never an environment variable,
// which a root daemon must not trust. With the root "/" nothing is added.
//
// A job starts as launchd starts one, with nothing of the client whose connection started it:
// the environment is kJobEnvironment alone, standard input, output and error are the null
// device, no other descriptor is inherited, the working folder is "/" (under the root), and it
// leads a session of its own: the hang-up of the client's terminal does not end it.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "Platform/Base/Error.h"
#include "Platform/Encoding/PropertyList.h"

namespace platform::launchd {

inline constexpr const char* kLaunchDaemonsFolder = "/Library/LaunchDaemons";
inline constexpr const char* kRootArgument = "--platform-root";
inline constexpr const char* kJobEnvironment = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";

struct JobDescription {
    std::string label;
    std::string program;                        // absolute logical path
    std::vector<std::string> programArguments;  // argv as listed, [0] included; may be empty
    std::vector<std::string> machServices;
    bool disabled = false;
    std::string plistPath;  // logical path of the list it came from, "" when parsed directly
};

// The job a property list describes; nullopt (and *why) when it is not a usable job.
std::optional<JobDescription> parseJob(const PlistDict& plist, std::string* why = nullptr);

// The enabled job that offers the service, from the lists in kLaunchDaemonsFolder.
std::optional<JobDescription> jobForMachService(const std::string& serviceName);

// Starts the job's program unless an instance this process started still runs. False with
// *error when it cannot be started.
bool startJob(const JobDescription& job, Error* error = nullptr);

struct JobStatus {
    bool running = false;  // the last instance has not been reaped yet
    pid_t pid = 0;         // of the last instance
    int launchCount = 0;
    // Once the last instance has ended: its exit status, or its signal when lastExitBySignal.
    std::optional<int> lastExitStatus;
    bool lastExitBySignal = false;
};

// What this process knows of the instances it started for a label.
JobStatus jobStatus(const std::string& label);

// Ends the running instance of the job, whoever started it, and waits for it to go: the
// process listening on each of the job's Mach services (the peer of a connection to the
// service's socket, SO_PEERPIDFD) gets SIGTERM through that pidfd, never by a pid read from
// anywhere, since pids are reused; one still there after `patience` gets SIGKILL. Only a
// listener of root or of this process's user is ended, never this process itself. The instance
// this process started for the label is ended and reaped as well.
void stopJob(const std::string& label, const std::vector<std::string>& machServices = {},
             int patienceMilliseconds = 5000);

// In a started program: removes "--platform-root" "<folder>" from the front of its arguments
// (arguments[0] is the program) and returns the folder; nullopt when they are not there.
std::optional<std::string> takeRootArgument(std::vector<std::string>& arguments);

}  // namespace platform::launchd
