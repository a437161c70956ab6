/*
 * Finds which device is mounted at a path and carries out unmount and mount requests. A lookup
 * goes from the override or the parsed mountinfo through mountedVolumeAt to diskForVolumePath,
 * whose DADisk is what unmount and mount take. The system class turns a request into a tool run,
 * the recording class into a line of a list kept under its mutex.
 */
#include "Platform/DiskArbitration/DiskArbitration.h"

#include <utility>

#include "Platform/Base/Guarded.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/Process.h"

namespace platform {

namespace {

Guarded<std::optional<std::vector<MountedVolume>>>& tableOverride() {
    static Guarded<std::optional<std::vector<MountedVolume>>> v;
    return v;
}

std::string normalized(const std::string& path) {
    if (path.empty() || path.front() != '/') return path;
    return normalizePath(path);
}

}  // namespace

std::vector<MountedVolume> mountedVolumes() {
    // An override holding an empty vector still counts: it means nothing is mounted. Only nullopt
    // falls through to mountinfo.
    if (auto volumes = tableOverride().get()) return *volumes;
    auto text = FileManager::defaultManager()->contents("/proc/self/mountinfo");
    // An unreadable table gives an empty list, which callers cannot tell from having no mounts.
    return text ? parseMountInfo(*text) : std::vector<MountedVolume>{};
}

std::optional<MountedVolume> mountedVolumeAt(const std::string& mountPoint) {
    if (mountPoint.empty() || mountPoint.front() != '/') return std::nullopt;
    std::string wanted = normalized(mountPoint);
    std::optional<MountedVolume> found;
    // No early exit, so the last match wins: with /dev/sda1 and then /dev/sdb1 listed at /mnt/a,
    // the result is /dev/sdb1.
    for (auto& v : mountedVolumes())
        if (normalized(v.mountPoint) == wanted) found = v;
    return found;
}

void setMountTableOverride(std::optional<std::vector<MountedVolume>> volumes) {
    tableOverride().set(std::move(volumes));
}

bool isNTFSFileSystemType(const std::string& type) {
    if (type == "ntfs" || type == "ntfs3") return true;
    // Split at the first dot: "fuseblk.ntfs-3g" gives "fuseblk" and "ntfs-3g" and passes,
    // "fuse.sshfs" fails on its second half, and a bare "fuseblk" fails for want of a dot.
    size_t dot = type.find('.');
    if (dot == std::string::npos) return false;
    std::string base = type.substr(0, dot);
    std::string sub = type.substr(dot + 1);
    return (base == "fuse" || base == "fuseblk") && sub.rfind("ntfs", 0) == 0;
}

std::optional<DADisk> DiskArbitration::diskForVolumePath(const std::string& volumePath) {
    auto v = mountedVolumeAt(volumePath);
    if (!v || v->device.empty()) return std::nullopt;
    // Carries the mount point as the table spells it, which may differ from volumePath.
    return DADisk{v->device, v->mountPoint};
}

SystemDiskArbitration::SystemDiskArbitration(std::string umountTool, std::string mountTool)
    : umountTool_(std::move(umountTool)), mountTool_(std::move(mountTool)) {}

bool SystemDiskArbitration::unmount(const DADisk& disk) {
    // Requiring a leading slash also keeps a path starting with a dash from being read as an
    // option.
    if (disk.volumePath.empty() || disk.volumePath.front() != '/') return false;
    ProcessResult r = runProcess(umountTool_, {disk.volumePath});
    return r && r->status == 0;
}

bool SystemDiskArbitration::mount(const DADisk& disk) {
    // A device name that looked like an option would change what mount does.
    if (disk.device.empty() || disk.device.front() != '/') return false;
    ProcessResult r = runProcess(mountTool_, {disk.device});
    return r && r->status == 0;
}

std::optional<DADisk> RecordingDiskArbitration::diskForVolumePath(const std::string& volumePath) {
    {
        // The lock ends with this block, so the mount table is read without holding it.
        std::lock_guard<std::mutex> lock(m_);
        // Added disks match by exact string, without normalisation, and the first one added wins.
        for (auto& d : disks_)
            if (d.volumePath == volumePath) return d;
    }
    return DiskArbitration::diskForVolumePath(volumePath);
}

bool RecordingDiskArbitration::unmount(const DADisk& disk) {
    std::lock_guard<std::mutex> lock(m_);
    // Only the request is kept; disks_ stays as it was, so an added disk is still found after its
    // unmount.
    requests_.push_back("unmount " + disk.volumePath);
    return true;
}

bool RecordingDiskArbitration::mount(const DADisk& disk) {
    std::lock_guard<std::mutex> lock(m_);
    requests_.push_back("mount " + disk.device);
    return true;
}

void RecordingDiskArbitration::addDisk(DADisk disk) {
    std::lock_guard<std::mutex> lock(m_);
    disks_.push_back(std::move(disk));
}

std::vector<std::string> RecordingDiskArbitration::requests() const {
    // Returns a copy, which the caller can read while further requests are recorded.
    std::lock_guard<std::mutex> lock(m_);
    return requests_;
}

}  // namespace platform
