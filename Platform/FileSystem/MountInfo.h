#pragma once
// The kernel's mount table (the text of /proc/self/mountinfo), parsed.

#include <optional>
#include <string>
#include <vector>

namespace platform {

struct MountedVolume {
    std::string mountPoint;      // logical path
    std::string device;          // the mount's source, e.g. "/dev/sdb1"
    std::string fileSystemType;  // "ntfs", "ext4", "fuseblk.ntfs-3g", ...
    bool operator==(const MountedVolume&) const = default;
};

// One line parsed; nullopt for a line that is not a mount.
std::optional<MountedVolume> parseMountInfoLine(const std::string& line);

// Every mount of the text, in its order.
std::vector<MountedVolume> parseMountInfo(const std::string& text);

}  // namespace platform
