#pragma once
// Mounted volumes with their devices and file-system types, and the unmount and mount requests
// the service makes of them.
//
// The mount table comes from /proc/self/mountinfo read through the file-system root (a test
// root may hold a fake one whose mount points are logical paths), or from the override. The
// FileManager's mount list override carries no types, so it is not consulted here; tests that
// need types set setMountTableOverride or write the fake mountinfo.
//
// DiskArbitration is a replaceable object: the service holds one, the system one runs the
// fixed tools by absolute path (through the root, with an argument vector, waiting for them),
// and tests put in RecordingDiskArbitration, which only writes the requests down.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileSystem/MountInfo.h"

namespace platform {

// In mount order. A mount point listed twice is shadowed: the later entry is the visible one.
std::vector<MountedVolume> mountedVolumes();

// The visible mount at exactly this mount point (compared after lexical normalisation).
std::optional<MountedVolume> mountedVolumeAt(const std::string& mountPoint);

// Replaces the mount table for tests; nullopt goes back to mountinfo.
void setMountTableOverride(std::optional<std::vector<MountedVolume>> volumes);

// The kernel driver ("ntfs", "ntfs3") or a FUSE driver whose subtype names NTFS
// ("fuseblk.ntfs-3g", "fuse.ntfs").
bool isNTFSFileSystemType(const std::string& type);

// A volume's disk as the session hands it out.
struct DADisk {
    std::string device;      // "/dev/..."
    std::string volumePath;  // the mount point it was found at
    bool operator==(const DADisk&) const = default;
};

class DiskArbitration {
  public:
    virtual ~DiskArbitration() = default;

    // The disk mounted at volumePath; nullopt when nothing is mounted exactly there.
    virtual std::optional<DADisk> diskForVolumePath(const std::string& volumePath);

    // Unmounts the disk's volume. True when the request was carried out.
    virtual bool unmount(const DADisk& disk) = 0;
    // Mounts the disk at its default place (as the mount table says).
    virtual bool mount(const DADisk& disk) = 0;
};

// Runs "<umount> <volumePath>" and "<mount> <device>" and waits for them; success is exit
// status 0. The tools' output is read and dropped.
class SystemDiskArbitration : public DiskArbitration {
  public:
    explicit SystemDiskArbitration(std::string umountTool = "/usr/bin/umount",
                                   std::string mountTool = "/usr/bin/mount");
    bool unmount(const DADisk& disk) override;
    bool mount(const DADisk& disk) override;

  private:
    std::string umountTool_;
    std::string mountTool_;
};

// Writes every request down ("unmount <volumePath>", "mount <device>") and reports success.
// Disks are found in the mount table unless added with addDisk.
class RecordingDiskArbitration : public DiskArbitration {
  public:
    std::optional<DADisk> diskForVolumePath(const std::string& volumePath) override;
    bool unmount(const DADisk& disk) override;
    bool mount(const DADisk& disk) override;

    void addDisk(DADisk disk);
    std::vector<std::string> requests() const;

  private:
    mutable std::mutex m_;  // guards disks_ and requests_
    std::vector<DADisk> disks_;
    std::vector<std::string> requests_;
};

}  // namespace platform
