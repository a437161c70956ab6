#pragma once
// The system operations of the service: Wi-Fi list, DNS flush, trash listing and the NTFS volume
// operations. The dispatcher (Helper) calls them on the queue of the connection that sent the
// request; each that replies calls `reply` exactly once with the whole reply dictionary
// ({"result": [ok, resultMap, moduleIndex]}).

#include <sys/types.h>

#include <cstdint>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/DiskArbitration/DiskArbitration.h"
#include "Platform/Encoding/PropertyList.h"

namespace quorvex {

// The request as received: key string -> the caller's integers.
using OperationFolders = std::map<std::string, std::vector<std::int64_t>>;
using OperationReply = std::function<void(platform::PlistDict reply)>;

// Who sent the request, from the connection's peer credentials.
struct ClientContext {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    pid_t pid = 0;
};

// Fixed locations and tools; every path is a logical path under the platform's file-system root.
// The defaults are the system's own; tests and the service's settings file may replace them.
struct SystemOperationSettings {
    std::string airportPreferences =
        "/Library/Preferences/SystemConfiguration/com.apple.airport.preferences.plist";
    std::string dscacheutil = "/usr/bin/dscacheutil";
    std::string killall = "/usr/bin/killall";
    std::string fstab = "/etc/fstab";
    std::string ntfsMountPoint = "/Volumes/NTFS";
    std::string rsync = "/usr/bin/rsync";
    std::string xattr = "/usr/bin/xattr";
    // The service's own settings file (trustedSettings below); its "NTFSDriver" names the one
    // ntfs-3g driver.
    std::string settingsFile = "/Library/Preferences/Quorvex.plist";
    // The ntfs-3g driver in place of the settings file's; empty: the settings file decides.
    std::string ntfsDriver;
    // Unmount and mount requests; null means the system's (the umount and mount tools).
    std::shared_ptr<platform::DiskArbitration> diskArbitration;
    // Lines for the system log; null means syslog(3).
    std::function<void(const std::string&)> systemLog;
    // How long a tool an operation waits for may run; one still running then is ended with its
    // whole process group, and the operation fails with a line naming it.
    std::chrono::milliseconds toolDeadline{60000};
};

class SystemOperations {
  public:
    explicit SystemOperations(SystemOperationSettings settings = {});

    const SystemOperationSettings& settings() const { return settings_; }

    void getWIFIInfo(const OperationReply& reply, std::int64_t moduleIndex);
    void flushDNS(const OperationReply& reply, std::int64_t moduleIndex);
    void getUSBTrashInfo(const OperationFolders& folder, const ClientContext& client,
                         const OperationReply& reply, std::int64_t moduleIndex);
    void addFileToNTFS(const OperationFolders& folder, const ClientContext& client,
                       const OperationReply& reply, std::int64_t moduleIndex);
    void moveFileToNTFS(const OperationFolders& folder, const ClientContext& client,
                        const OperationReply& reply, std::int64_t moduleIndex);
    void handleUSB(const OperationFolders& folder, std::int64_t moduleIndex);

    // Waits until the tools the operations started without waiting (the driver, xattr) have
    // exited. Their output is always read and they are always reaped, waited for or not.
    void waitForBackgroundTools();

  private:
    struct Background;

    void log(const std::string& line) const;
    platform::DiskArbitration& diskArbitration() const;
    bool startInBackground(const std::string& tool, const std::vector<std::string>& arguments,
                           std::string* why);

    SystemOperationSettings settings_;
    std::shared_ptr<Background> background_;
};

// The reply dictionary of the reply convention.
platform::PlistDict makeOperationReply(bool ok, platform::PlistDict resultMap,
                                       std::int64_t moduleIndex);

// --- checks the operations make; public for their tests ---

// Whether the client may read the regular file at path, judged as the kernel would for its
// uid, primary gid and the groups of its account, from each component's owner and mode bits
// (ACLs are not consulted). Every component is opened relative to its parent without following
// links; a link anywhere on the way refuses. uid 0 may read any regular file.
bool clientMayReadFile(const std::string& path, const ClientContext& client);

// Whether path names a tool the service may start as root: an absolute, normalised path with
// no link on the way, every folder (the root's included) owned by root and not writable by
// group or others, and the tool a regular file owned by root, executable by it, not writable
// by group or others. *why says what failed.
bool isTrustedTool(const std::string& path, std::string* why = nullptr);

// The service's settings: the dictionary of the property list at path, accepted only when the
// file is a regular file and it and every folder from the file-system root down to it are owned
// by root and writable by neither group nor others, none of them a link. An empty dictionary
// when there is no such file; nullopt (and *why) when it breaks a rule or holds no dictionary.
std::optional<platform::PlistDict> trustedSettings(const std::string& path,
                                                   std::string* why = nullptr);

// A volume name as an fstab field: backslash and every blank or control character as \ooo.
// nullopt for a name that holds NUL, a line break or nothing at all.
std::optional<std::string> fstabEscapedName(const std::string& name);

// Whether a line of the mount table (comments and blank lines skipped) has exactly this first
// field.
bool fstabHasFirstField(const std::string& text, const std::string& field);

}  // namespace quorvex
