// Volume registrations arriving on two connections at once.

#include <string>
#include <thread>
#include <vector>

#include "Quorvex/SystemOperations.h"
#include "tests/Quorvex/SystemOperationsFixture.h"

namespace {

using quorvextest::SystemOperationsTest;

// Every registration rewrites the same fstab. If two of them read it before either writes, the
// later write would drop the other's line.
TEST_F(SystemOperationsTest, ParallelRegistrationsKeepEachOthersLines) {
    mkdir("/etc");
    std::vector<quorvextest::Mount> mounts;
    const int kVolumes = 4;
    for (int i = 0; i < kVolumes; ++i) {
        std::string path = "/Volumes/Disk" + std::to_string(i);
        mkdir(path);
        // Disk0 sits on /dev/sdb1, Disk1 on /dev/sdc1 and so on up to /dev/sde1.
        mounts.push_back(
            {path, "/dev/sd" + std::string(1, static_cast<char>('b' + i)) + "1", "ntfs"});
    }
    mountTable(mounts);
    fakeTool(settings.xattr);

    // Whether the threads collide is a matter of timing, so the race is run ten times, each from a
    // fresh fstab.
    for (int round = 0; round < 10; ++round) {
        writeFile("/etc/fstab", "UUID=1 / ext4 rw\n");
        std::vector<std::thread> threads;
        for (int i = 0; i < kVolumes; ++i) {
            threads.emplace_back([this, i] {
                // The objects share nothing but their settings, so a lock held as a plain member
                // would not keep them apart.
                quorvex::SystemOperations ops(settings);  // one per connection
                ops.handleUSB({{"/Volumes/Disk" + std::to_string(i), {}}}, i);
                ops.waitForBackgroundTools();
            });
        }
        for (auto& t : threads) t.join();
        std::string text = read("/etc/fstab");
        for (int i = 0; i < kVolumes; ++i)
            EXPECT_NE(text.find("LABEL=Disk" + std::to_string(i) + " none ntfs"), std::string::npos)
                << "round " << round << ":\n"
                << text;
    }
}

}  // namespace
