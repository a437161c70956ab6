// The mount table with devices and types, and the unmount/mount stand-in.

#include <optional>
#include <string>
#include <vector>

#include "Platform/DiskArbitration/DiskArbitration.h"
#include "tests/Quorvex/SystemOperationsFixture.h"

namespace {

using platform::MountedVolume;
using quorvextest::SystemOperationsTest;

// The fields between the mount options and the lone "-" vary in number: the cases carry one, two
// and none. The file system type and the source are therefore found from the separator, not by a
// fixed position.
TEST(MountInfoLineTest, ParsesMountPointTypeAndSourceAroundOptionalFields) {
    struct Case {
        std::string line;
        std::optional<MountedVolume> volume;
    };
    // Blanks, tabs and backslashes arrive as octal escapes, in the mount point and in the device
    // alike. So "a\134b\011c" reads as a, backslash, b, tab, c. A relative mount point voids the
    // whole line.
    const std::vector<Case> cases{
        {"36 35 98:0 / /mnt/disk rw,noatime master:1 - ext3 /dev/root rw,errors=continue",
         MountedVolume{"/mnt/disk", "/dev/root", "ext3"}},
        {"40 22 8:17 / /Volumes/My\\040Disk rw shared:3 propagate_from:2 - fuseblk.ntfs-3g "
         "/dev/sdb1 rw,user_id=0",
         MountedVolume{"/Volumes/My Disk", "/dev/sdb1", "fuseblk.ntfs-3g"}},
        {"41 22 8:18 / /Volumes/a\\134b\\011c rw - ntfs3 /dev/my\\040dev rw",
         MountedVolume{"/Volumes/a\\b\tc", "/dev/my dev", "ntfs3"}},
        {"42 22 0:5 / /proc rw - proc proc rw", MountedVolume{"/proc", "proc", "proc"}},
        {"43 22 8:1 / /x rw master:1", std::nullopt},  // no separator
        {"44 22 8:1 / /x rw -", std::nullopt},         // nothing after it
        {"45 22 8:1 / relative rw - ext4 /dev/sda1 rw", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::parseMountInfoLine(c.line), c.volume) << c.line;
}

// The match is on the whole type and on its case: "ntfsx", "xfuse.ntfs" and "NTFS" all fail. A
// bare "fuseblk" fails too, since it does not tell which file system lies behind it.
TEST(NTFSTypeTest, KernelAndFuseDriversCount) {
    for (std::string t : {"ntfs", "ntfs3", "fuseblk.ntfs-3g", "fuse.ntfs", "fuseblk.ntfs"})
        EXPECT_TRUE(platform::isNTFSFileSystemType(t)) << t;
    for (std::string t : {"", "fuseblk", "fuse", "exfat", "ext4", "apfs", "fuse.sshfs", "ntfsx",
                          "xfuse.ntfs", "NTFS"})
        EXPECT_FALSE(platform::isNTFSFileSystemType(t)) << t;
}

TEST_F(SystemOperationsTest, MountTableComesFromMountInfoUnderTheRoot) {
    mountTable({{"/", "/dev/sda1", "ext4"},
                {"/Volumes/USB", "/dev/sdb1", "exfat"},
                {"/Volumes/USB", "/dev/sdc1", "ntfs"}});  // mounted over the first
    EXPECT_EQ(platform::mountedVolumes().size(), 3u);
    // Of two mounts on one point the later line answers, because it hides the earlier. The
    // trailing slash here and the "." below are normalised before the comparison.
    EXPECT_EQ(platform::mountedVolumeAt("/Volumes/USB/"),
              (MountedVolume{"/Volumes/USB", "/dev/sdc1", "ntfs"}));
    EXPECT_EQ(platform::mountedVolumeAt("/Volumes/./USB")->device, "/dev/sdc1");
    // The lookup wants a mount point itself, not the volume that holds a folder, so "/Volumes"
    // finds nothing although "/" is mounted.
    EXPECT_FALSE(platform::mountedVolumeAt("/Volumes"));
    EXPECT_FALSE(platform::mountedVolumeAt("Volumes/USB"));
    EXPECT_EQ(disks->diskForVolumePath("/Volumes/USB"),
              (platform::DADisk{"/dev/sdc1", "/Volumes/USB"}));
    EXPECT_FALSE(disks->diskForVolumePath("/Volumes/Other"));

    // An override replaces the whole table rather than adding to it, until nullopt brings the
    // mount table file back.
    platform::setMountTableOverride(std::vector<MountedVolume>{{"/Volumes/X", "/dev/x", "ntfs"}});
    EXPECT_EQ(platform::mountedVolumes().size(), 1u);
    EXPECT_FALSE(platform::mountedVolumeAt("/Volumes/USB"));
    platform::setMountTableOverride(std::nullopt);
    EXPECT_TRUE(platform::mountedVolumeAt("/Volumes/USB"));
}

TEST_F(SystemOperationsTest, SystemStandInRunsUmountAndMountByAbsolutePath) {
    fakeTool("/usr/bin/umount");
    fakeTool("/usr/bin/mount", "", 32);
    platform::SystemDiskArbitration system;
    platform::DADisk disk{"/dev/sdb1", "/Volumes/My Disk"};
    EXPECT_TRUE(system.unmount(disk));
    // One argument, blank included: the path is not split on its way to the tool.
    EXPECT_EQ(argumentsOf("/usr/bin/umount"), std::vector<std::string>{"/Volumes/My Disk"});
    EXPECT_FALSE(system.mount(disk));  // exit status 32
    EXPECT_EQ(argumentsOf("/usr/bin/mount"), std::vector<std::string>{"/dev/sdb1"});

    // Values that would read as options are never passed.
    root().remove("/records");
    // The records of the runs above are cleared first, so that an absent record below means the
    // tool was not started.
    mkdir("/records");
    EXPECT_FALSE(system.unmount({"/dev/sdb1", "-a"}));
    EXPECT_FALSE(system.mount({"-a", "/Volumes/X"}));
    EXPECT_FALSE(argumentsOf("/usr/bin/umount"));
    EXPECT_FALSE(argumentsOf("/usr/bin/mount"));

    // A tool that cannot be started counts as a failed unmount or mount.
    platform::SystemDiskArbitration missing("/sbin/none", "/sbin/none");
    EXPECT_FALSE(missing.unmount(disk));
    EXPECT_FALSE(missing.mount(disk));
}

}  // namespace
