#pragma once
// The privileged service: one Helper object per process, the listener's delegate and the
// exported object of every connection it accepts.
//
// Every process exit, log line and output line goes through the configuration, so tests can
// drive the service in-process and see them without the process ending.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Platform/Base/Error.h"
#include "Platform/Encoding/PropertyList.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/ServiceManagement/EmbeddedPlist.h"
#include "Platform/XPC/XPCConnection.h"
#include "Quorvex/SystemOperations.h"
#include "Quorvex/TimeCountdown.h"

namespace quorvex {

struct HelperConfiguration {
    // The program's information list: "CFBundleIdentifier", "CFBundleVersion",
    // "SMAuthorizedClients", ...
    platform::PlistDict infoDictionary;
    // The delete and shred countdown: `outTime` ticks of `tickSeconds`.
    double tickSeconds = 1.0;
    Int outTime = 20;
    SystemOperationSettings systemOperations;
    std::shared_ptr<platform::FileManager> fileManager;  // null: the default manager
    // Ends the process with the status; default: flush the output streams and _exit.
    std::function<void(int status)> exitProcess;
    // The system log; default: syslog. Lines are messages, never formats.
    std::function<void(const std::string& line)> systemLog;
    // Standard output; default: the line and a line feed on stdout.
    std::function<void(const std::string& line)> standardOutput;
    // A missing or mistyped value of the information list; default: message to stderr, abort.
    std::function<void(const std::string& message)> fatalError;
    // Whether a connecting peer satisfies the requirement text; default:
    // platform::peerSatisfiesRequirement.
    std::function<bool(const platform::XPCConnection& connection, const std::string& requirement)>
        clientCheck;
    // Asked again before each request of an accepted client is served: false drops the
    // connection unanswered. Default: platform::peerRuntimeIsSealed (nothing but the signed
    // code runs in the client); the connection itself refuses bytes of any other process and a
    // client that exec'd since it was checked.
    std::function<bool(const platform::XPCConnection& connection)> requestCheck;
    // Whether the service may act for the user the peer runs as, asked when it connects and
    // before each request: false refuses the connection, or drops it unanswered. Default: root
    // and the members of the administrators' group (platform/Security/Administrators.h), named
    // under "AdministratorsGroup" in the settings file of systemOperations.
    std::function<bool(const platform::XPCConnection& connection, std::string* why)> userCheck;

    // The embedded lists of the running program and the system's own defaults.
    static HelperConfiguration standard();
};

// The embedded list of the running executable (nullopt when it has none).
std::optional<platform::PlistDict> ownEmbeddedPlist(platform::EmbeddedPlistKind kind);

class Helper {
  public:
    enum class operationType : Int {
        delete_ = 1,
        shredder = 2,
        move = 4,
        usb = 8,
        getWIFIInfo = 16,
        dns = 32,
        usbTrashFile = 64,
        addFileToNTFS = 128,
        moveFileToNTFS = 129,
        handleUSB = 130,
        quit = 140,
        stop = -1,
        start = -2,
    };
    // Dispatched to the backup operation, which does nothing.
    static constexpr Int backupOperationCode = -12;

    enum class errorKind : Int {
        success = 1,
        overTime = 2,
        delete_ = 3,
        nocause = 4,
        shredFail = 5,
        moreFail = 6,
        stop = 7,
    };

    // Reads "CFBundleIdentifier" (fatal when missing or not a string) and makes the listener
    // on the Mach service of that name; nothing listens before run() or resumeListener().
    explicit Helper(HelperConfiguration configuration);
    // Stops the listener and waits for its threads.
    ~Helper();
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // Resumes the listener and runs the main run loop; does not return.
    [[noreturn]] void run();
    bool resumeListener(platform::Error* error = nullptr);

    // Listener delegate: refuses a peer whose code identity cannot be obtained or does not
    // satisfy the "SMAuthorizedClients" requirement; otherwise exports this object and resumes.
    bool shouldAcceptNewConnection(const std::shared_ptr<platform::XPCConnection>& connection);

    const std::string& bundleIdentifier() const;
    // "CFBundleVersion" of the information list, unchanged (fatal when missing).
    std::string version() const;
    platform::PlistValue endpoint() const;

    // ---- the protocol ----
    void connectWithEndpointReply(const std::function<void(platform::PlistValue)>& reply) const;
    void getVersionWithReply(const std::function<void(std::string)>& reply) const;
    // Removes the installed job (tool and launchd list), and the ".HelperTool" names too where
    // they exist; a failure prints "error in uninstalling helper tool".
    void uninstall();
    void exitWithCode(Int code);
    // The idle interval. Nothing arms an idle timer, so the program has no idle exit.
    static constexpr double timeoutInterval = 30.0;
    // The idle timer's handler: logs, then ends the process as exitWithCode(0).
    void timeout();
    // The dispatcher: runs the operation of `type` on the calling queue. Codes that send no
    // reply never call `reply`.
    void operation(const OperationFolders& folders, const OperationReply& reply, Int type,
                   Int moduleIndex, const ClientContext& client = {});

    // True for the codes whose operation sends a reply.
    static bool repliesTo(Int type);
    // True for the codes whose operation reads the request dictionary.
    static bool readsFolders(Int type);

    // ---- file operations (keys in ascending order) ----
    // Each replies once: at its end, before an entry when the stop flag is set, or when the
    // countdown runs out (the loop then stops before its next entry).
    void delete_(const OperationFolders& folder, const OperationReply& reply, Int moduleIndex);
    void shred(const OperationFolders& folder, const OperationReply& reply, Int moduleIndex);
    // Does not reply: the dispatcher sends (ok, resultMap). An entry may carry the scan's record
    // after its two integers (platform::scanRecordToIntegers): the item moves only while it is
    // still that one. Without, the path is moved as it is; either way without following links,
    // never a mount point nor anything protected.
    std::pair<bool, platform::PlistDict> move(const OperationFolders& folder,
                                              const OperationReply& reply, Int moduleIndex);

    bool isStopped() const;
    SystemOperations& systemOperations();

    // Connections accepted and not yet invalidated; requests running now.
    int openConnections() const;
    int runningRequests() const;

    struct Impl;

  private:
    explicit Helper(std::shared_ptr<Impl> impl);  // a view of the same service
    static bool acceptConnection(Impl* impl,
                                 const std::shared_ptr<platform::XPCConnection>& connection);

    std::shared_ptr<Impl> impl_;
    bool owner_ = true;  // false for the views the service makes of itself
};

}  // namespace quorvex
