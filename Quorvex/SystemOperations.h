#pragma once
// The system operations of the service: Wi-Fi list, DNS flush, trash listing and the NTFS volume
// operations. The dispatcher (Helper) calls them on the queue of the connection that sent the
// request; each that replies calls `reply` exactly once with the whole reply dictionary
// ({"result": [ok, resultMap, moduleIndex]}).

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Platform/Foundation/PropertyList.h"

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
    // The one ntfs-3g driver; empty when none is configured.
    std::string ntfsDriver;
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

  private:
    SystemOperationSettings settings_;
};

// The reply dictionary of the reply convention.
platform::PlistDict makeOperationReply(bool ok, platform::PlistDict resultMap,
                                       std::int64_t moduleIndex);

}  // namespace quorvex
