// The NTFS volume operations: mount-table registration and remount, the driver start, the
// rsync copy, and the checks on volumes, tools and the client's files they rest on.

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/FileManager.h"
#include "Quorvex/SystemOperations.h"
#include "tests/Quorvex/SystemOperationsFixture.h"

namespace {

using quorvex::SystemOperations;
using quorvextest::Answer;
using quorvextest::SystemOperationsTest;

// Exercises the NTFS operations against a temporary root, where disk requests are recorded and the
// command-line tools are fakes that note their arguments. Each fixture's SetUp builds folders,
// mounts and tools, its run() performs one operation, and the test then judges the traces:
// mount-table text, disk requests, tool arguments, log lines or the reply. The driver and copy
// tests need root because they turn on real owners and modes. The constant is the tail of a
// mount-table line: its leading space ends the label field and its newline ends the line.
const std::string kEntry = " none ntfs rw,auto,nobrowse\n";

// --- mount-table text ----------------------------------------------------------------------

TEST(FstabTextTest, VolumeNamesAreEscapedAsOctal) {
    struct Case {
        std::string name;
        std::optional<std::string> field;
    };
    // Blanks, control characters and the backslash become three-digit octal, so a space (32) gives
    // \040 and DEL (127) gives \177; UTF-8 bytes and '#' pass unchanged. A line break, a NUL or an
    // empty name has no valid field and gives nullopt. The NUL case passes its length, since a
    // plain literal would end at "a" and test a good name.
    const std::vector<Case> cases{
        {"My Disk", "My\\040Disk"},
        {"a\tb", "a\\011b"},
        {"back\\slash", "back\\134slash"},
        {"del\x7f", "del\\177"},
        {"\x01start", "\\001start"},
        {"Ünïcode-Ω", "Ünïcode-Ω"},
        {"#hash", "#hash"},
        {"a\nb", std::nullopt},
        {"a\rb", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(quorvex::fstabEscapedName(c.name), c.field) << c.name;
}

TEST(FstabTextTest, FirstFieldIsComparedExactlyAndCommentsAreSkipped) {
    // The label is already in its escaped form: the lookup compares the field as written in the
    // table and does not decode it first.
    const std::string label = "LABEL=My\\040Disk";
    struct Case {
        std::string text;
        bool found;
    };
    // An octal escape is exactly three digits, so \0402 is a space followed by "2". A prefix match
    // would take that longer label for "My Disk"; the comparison must run to the blank that ends
    // the field. It also respects case and accepts spaces or tabs before and after the field.
    const std::vector<Case> cases{
        {label + kEntry, true},
        {"UUID=1 / apfs rw\n" + label + " none ntfs rw", true},  // last line without newline
        {"  \t" + label + "\tnone ntfs ro\n", true},
        {label + "\\0402" + kEntry, false},  // the volume "My Disk 2"
        {"#" + label + kEntry, false},
        {"  # " + label + kEntry, false},
        {"UUID=2 " + label + " ntfs rw\n", false},  // a later field
        {"LABEL=my\\040disk" + kEntry, false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quorvex::fstabHasFirstField(c.text, label), c.found) << c.text;
}

// --- handleUSB -----------------------------------------------------------------------------

class HandleUSBTest : public SystemOperationsTest {
  protected:
    // Leaves /etc in place but without an fstab, so a test that writes none itself starts from a
    // missing table, which the operation treats as an empty one.
    void SetUp() override {
        SystemOperationsTest::SetUp();
        mkdir("/etc");
        mkdir("/Volumes/My Disk");
        mounts = {{"/", "/dev/sda1", "ext4"}, {"/Volumes/My Disk", "/dev/sdb1", "ntfs"}};
        mountTable(mounts);
        fakeTool(settings.xattr);
    }

    void run(const quorvex::OperationFolders& folders) {
        SystemOperations ops(settings);
        ops.handleUSB(folders, 1);
        // xattr runs in the background, so its recorded arguments can be checked only after this
        // wait.
        ops.waitForBackgroundTools();
    }

    // Tells a replaced file from one rewritten in place, as only the former changes its inode
    // number. lstat reports a link itself and not its target.
    ino_t inode(const std::string& logical) {
        struct stat st {};
        EXPECT_EQ(::lstat(host(logical).c_str(), &st), 0) << logical;
        return st.st_ino;
    }

    std::vector<quorvextest::Mount> mounts;
};

TEST_F(HandleUSBTest, RegistersTheVolumeThenRemountsAndClearsItsAttributes) {
    run({{"/Volumes/My Disk", {}}});
    EXPECT_EQ(read("/etc/fstab"), "LABEL=My\\040Disk" + kEntry);
    struct stat st {};
    ASSERT_EQ(::stat(host("/etc/fstab").c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so nothing but plain
    // rw-r--r-- passes.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(platform::FileManager::defaultManager()->contentsOfDirectory("/etc"),
              std::vector<std::string>{"fstab"});  // no temporary file left
    // The order matters: a table entry takes effect when a volume is mounted, so the volume has to
    // go away and come back. It is unmounted by mount point but mounted by device.
    EXPECT_EQ(disks->requests(),
              (std::vector<std::string>{"unmount /Volumes/My Disk", "mount /dev/sdb1"}));
    // The path with its space and the pattern each arrive as one literal argument.
    EXPECT_EQ(argumentsOf(settings.xattr),
              (std::vector<std::string>{"-c", "-r", "/Volumes/My Disk", "*.*"}));
    EXPECT_EQ(logLines(), std::vector<std::string>{"helptoolWriteSuccess"});
}

// If the output were not drained, this test would hang in run() and not fail an expectation: 4 <<
// 20 is 4 MiB, and the fake tool would block while writing it.
TEST_F(HandleUSBTest, ToolOutputIsReadSoAChattyToolCanFinish) {
    // Far more than a pipe holds: an unread pipe would keep xattr from ever exiting.
    fakeTool(settings.xattr, std::string(4 << 20, 'x'));
    run({{"/Volumes/My Disk", {}}});  // waits for the tool's exit
    EXPECT_TRUE(argumentsOf(settings.xattr));
}

TEST_F(HandleUSBTest, ExistingMountTables) {
    const std::string line = "LABEL=My\\040Disk" + kEntry;
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    // The new line goes at the end, after a newline is added where the last line lacks one;
    // without it the entry would run into "rw". A longer label or a commented entry does not count
    // as present, so the line is still appended.
    const std::vector<Case> cases{
        {"empty", "", line},
        {"no trailing newline", "UUID=1 / apfs rw", "UUID=1 / apfs rw\n" + line},
        {"trailing newline", "UUID=1 / apfs rw\n", "UUID=1 / apfs rw\n" + line},
        {"longer label of the same start", "LABEL=My\\040Disk\\0402" + kEntry,
         "LABEL=My\\040Disk\\0402" + kEntry + line},
        {"commented entry", "#" + line, "#" + line + line},
    };
    for (const auto& c : cases) {
        writeFile("/etc/fstab", c.before);
        // Taken after writeFile, so that the comparison below sees only what the operation does to
        // the file.
        ino_t old = inode("/etc/fstab");
        run({{"/Volumes/My Disk", {}}});
        EXPECT_EQ(read("/etc/fstab"), c.after) << c.name;
        EXPECT_NE(inode("/etc/fstab"), old) << c.name << ": replaced, not written in place";
    }
}

TEST_F(HandleUSBTest, PresentLabelLeavesTheFileAloneButStillRemounts) {
    const std::string text = "# volumes\n  LABEL=My\\040Disk\tnone ntfs rw,auto,nobrowse\n";
    writeFile("/etc/fstab", text);
    ino_t old = inode("/etc/fstab");
    // The trailing slash on the key is deliberate: it still names the mounted volume, and the
    // indented, tab-separated entry is still found. The two requests expected below are the
    // unmount and the mount.
    run({{"/Volumes/My Disk/", {}}});
    EXPECT_EQ(read("/etc/fstab"), text);
    EXPECT_EQ(inode("/etc/fstab"), old);
    EXPECT_EQ(disks->requests().size(), 2u);
}

TEST_F(HandleUSBTest, SeveralVolumesInKeyOrderEachOnce) {
    mkdir("/Volumes/B\\x\ty");
    mkdir("/Volumes/A");
    // The types fuseblk.ntfs-3g and ntfs3 count as NTFS just as plain ntfs does. This name holds a
    // real backslash and a real tab, which become \134 and \011 in the table.
    mounts.push_back({"/Volumes/B\\x\ty", "/dev/sdc1", "fuseblk.ntfs-3g"});
    mounts.push_back({"/Volumes/A", "/dev/sdd1", "ntfs3"});
    mountTable(mounts);
    // Four keys name three volumes, since "/Volumes/A" and "/Volumes/A/" are the same one; it must
    // be registered and remounted once. The keys are given out of order on purpose: the results
    // follow sorted order, with each volume unmounted and mounted again before the next.
    run({{"/Volumes/My Disk", {}},
         {"/Volumes/B\\x\ty", {}},
         {"/Volumes/A", {}},
         {"/Volumes/A/", {}}});
    EXPECT_EQ(read("/etc/fstab"),
              "LABEL=A" + kEntry + "LABEL=B\\134x\\011y" + kEntry + "LABEL=My\\040Disk" + kEntry);
    EXPECT_EQ(disks->requests(),
              (std::vector<std::string>{"unmount /Volumes/A", "mount /dev/sdd1",
                                        "unmount /Volumes/B\\x\ty", "mount /dev/sdc1",
                                        "unmount /Volumes/My Disk", "mount /dev/sdb1"}));
}

TEST_F(HandleUSBTest, ActsOnlyOnMountedNTFSVolumesDirectlyUnderVolumes) {
    mkdir("/Volumes/Ext");
    mkdir("/Volumes/Plain");
    mkdir("/Volumes/Deep/Inner");
    mkdir("/Volumes/Bad\nName");
    symlink("/Volumes/Link", "/Volumes/My Disk");
    // The rows let keys get past the mount lookup and fail on another rule: Ext is mounted but not
    // NTFS, Gone has no folder, Link is a symbolic link, Inner lies too deep, and the line break
    // in Bad\nName cannot be escaped. Plain is the reverse, a folder with no row.
    std::vector<quorvextest::Mount> table{
        {"/", "/dev/sda1", "ntfs"},  // even an NTFS root volume is never touched
        {"/Volumes/My Disk", "/dev/sdb1", "ntfs"},
        {"/Volumes/Ext", "/dev/sdc1", "ext4"},
        {"/Users/alice", "/dev/sdd1", "ntfs"},
        {"/Volumes/Gone", "/dev/sde1", "ntfs"},
        {"/Volumes/Link", "/dev/sdf1", "ntfs"},
        {"/Volumes/Deep/Inner", "/dev/sdg1", "ntfs"},
        {"/Volumes/Bad\nName", "/dev/sdh1", "ntfs"},
        {"/Volumes", "/dev/sdi1", "ntfs"},
    };
    std::vector<platform::MountedVolume> volumes;
    for (const auto& m : table) volumes.push_back({m.mountPoint, m.device, m.type});
    // mountinfo cannot hold a line break in a mount point; the override can.
    platform::setMountTableOverride(volumes);

    // Several keys are other spellings of the mounted "My Disk": with "..", with a doubled slash,
    // or relative. They are refused and not normalised; only a trailing slash is tolerated, as
    // other tests show.
    for (std::string key :
         {"/", "/Volumes", "/Volumes/", "/Volumes/Ext", "/Volumes/Plain", "/Users/alice",
          "/Volumes/Gone", "/Volumes/Link", "/Volumes/Deep/Inner", "/Volumes/My Disk/../My Disk",
          "/Volumes//My Disk", "Volumes/My Disk", "/Volumes/Bad\nName", ""}) {
        // Nothing is reset between keys, so a table or request left by one key also fails the keys
        // after it; the first name reported is the culprit.
        run({{key, {}}});
        EXPECT_FALSE(exists("/etc/fstab")) << key;
        EXPECT_TRUE(disks->requests().empty()) << key;
        EXPECT_FALSE(argumentsOf(settings.xattr)) << key;
    }
}

TEST_F(HandleUSBTest, UnreadableMountTableEndsBeforeAnyChange) {
    // A table that exists but cannot be read is not the same as a missing one: treating it as
    // empty would replace its contents with the new entry alone.
    mkdir("/etc/fstab");  // a folder cannot be read as text
    run({{"/Volumes/My Disk", {}}});
    EXPECT_TRUE(disks->requests().empty());
    root().remove("/etc/fstab");
    // The byte 0xff never occurs in UTF-8, so the whole table is rejected although its first line
    // is sound, and its bytes must stay as they are.
    writeFile("/etc/fstab", "UUID=1 / ext4 rw\n\xff\n");  // not text
    run({{"/Volumes/My Disk", {}}});
    EXPECT_EQ(read("/etc/fstab"), "UUID=1 / ext4 rw\n\xff\n");
    EXPECT_TRUE(disks->requests().empty());
}

TEST_F(HandleUSBTest, FailedWriteKeepsTheOldFileAndSkipsTheRemount) {
    // The operation must not create the folder itself. Without an entry on disk a remount would
    // gain nothing, so the volume is left mounted.
    root().remove("/etc");  // nowhere to write the new file
    run({{"/Volumes/My Disk", {}}});
    EXPECT_FALSE(exists("/etc"));
    // Despite its wording, this is the message for a failed write; a successful one logs
    // helptoolWriteSuccess.
    EXPECT_EQ(logLines(), std::vector<std::string>{"helptoolFailSuccess"});
    EXPECT_TRUE(disks->requests().empty());
}

// Root writes the table: a folder on the way swapped for a link is not followed.
TEST_F(HandleUSBTest, LinkedFolderOnTheWayIsNotWrittenThrough) {
    root().remove("/etc");
    // The link's target exists, so a write that followed the link would succeed; the failure
    // logged below can come only from refusing the link.
    mkdir("/Users/alice/etc");
    symlink("/etc", "/Users/alice/etc");
    run({{"/Volumes/My Disk", {}}});
    EXPECT_EQ(platform::FileManager::defaultManager()->contentsOfDirectory("/Users/alice/etc"),
              std::vector<std::string>{});
    EXPECT_EQ(logLines(), std::vector<std::string>{"helptoolFailSuccess"});
    EXPECT_TRUE(disks->requests().empty());
}

// --- addFileToNTFS -------------------------------------------------------------------------

class AddFileToNTFSTest : public SystemOperationsTest {
  protected:
    static constexpr const char* kDriver = "/usr/local/Cellar/ntfs-3g/2022.10.3/bin/ntfs-3g";

    void SetUp() override {
        SystemOperationsTest::SetUp();
        prepare();
    }

    // The driver installed safely, the volume mounted, nothing recorded yet.
    void prepare() {
        // Runs from SetUp and again before each case in the tables below, so it must undo what a
        // case changed: the tool's records, the link in /usr/local/bin, owners and modes, the
        // driver setting, the mounts and the log. A new field or path altered by a case needs its
        // reset here.
        root().remove("/records");
        root().remove("/usr/local/bin");
        mkdir("/records");
        fakeTool(kDriver);
        if (!testsupport::runningAsRoot()) return;  // the tests skip themselves
        chown(kDriver, 0);
        for (const char* p : {"/usr", "/usr/local", "/usr/local/Cellar",
                              "/usr/local/Cellar/ntfs-3g", "/usr/local/Cellar/ntfs-3g/2022.10.3",
                              "/usr/local/Cellar/ntfs-3g/2022.10.3/bin", kDriver})
            chmod(p, 0755);
        settings.ntfsDriver = kDriver;
        mkdir("/Volumes/My Disk");
        mountTable({{"/", "/dev/sda1", "ext4"}, {"/Volumes/My Disk", "/dev/disk3s1", "ntfs"}});
        // The new recorder has to go into settings too, because run() builds its SystemOperations
        // from them; otherwise the test would look at a recorder that receives nothing.
        disks = std::make_shared<platform::RecordingDiskArbitration>();
        settings.diskArbitration = disks;
        clearLog();
    }

    // An entry's role comes from its first number, not from its key: -2 marks the device name
    // without "/dev/", -3 the mount point, and entries with 0 or 5 serve as files. The 8 after -3
    // has no effect on the outcome. All three roles must be present.
    quorvex::OperationFolders request() {
        return {{"disk3s1", {-2}},
                {"/Volumes/My Disk", {-3, 8}},
                {"/Users/alice/Documents/a.txt", {0}}};
    }

    // Runs the operation, which must never reply.
    void run(const quorvex::OperationFolders& folders) {
        // Declared before ops so that it outlives it and can still record a late reply.
        Answer a;
        SystemOperations ops(settings);
        ops.addFileToNTFS(folders, client, capture(a), 4);
        ops.waitForBackgroundTools();
        EXPECT_EQ(a.calls, 0);
    }
};

TEST_F(AddFileToNTFSTest, UnmountsTheVolumeAndStartsTheDriverOnTheDevice) {
    TEMPROOT_REQUIRE_ROOT();
    run(request());
    bool isDirectory = false;
    EXPECT_TRUE(platform::FileManager::defaultManager()->fileExists("/Volumes/NTFS", &isDirectory));
    EXPECT_TRUE(isDirectory);
    // There is no mount request here, unlike handleUSB: the driver itself is given the device and
    // the new folder. "disk3s1" from the request becomes "/dev/disk3s1".
    EXPECT_EQ(disks->requests(), std::vector<std::string>{"unmount /Volumes/My Disk"});
    EXPECT_EQ(argumentsOf(kDriver), (std::vector<std::string>{"/dev/disk3s1", "/Volumes/NTFS",
                                                              "-olocal", "-oallow_other"}));
    EXPECT_TRUE(logLines().empty());
}

TEST_F(AddFileToNTFSTest, OnlyTheMountPointsLastComponentCounts) {
    TEMPROOT_REQUIRE_ROOT();
    // "/Elsewhere/My Disk/" is cut down to "My Disk" and looked up under /Volumes, so the parent
    // folder sent by the client never decides which volume is unmounted.
    run({{"disk3s1", {-2}}, {"/Elsewhere/My Disk/", {-3}}, {"x", {5}}});
    EXPECT_EQ(disks->requests(), std::vector<std::string>{"unmount /Volumes/My Disk"});
    EXPECT_TRUE(argumentsOf(kDriver));
}

TEST_F(AddFileToNTFSTest, RefusalsUnmountNothingAndStartNothing) {
    TEMPROOT_REQUIRE_ROOT();
    struct Case {
        const char* name;
        std::function<void(quorvex::OperationFolders&)> prepare;
        // Separates two kinds of refusal: a malformed request ends without an error line, while a
        // well-formed one that fails on the volume or the driver logs a line starting with "Error
        // ".
        bool logsError;
    };
    const std::vector<Case> cases{
        {"empty device",
         [](auto& r) {
             r.erase("disk3s1");
             r[""] = {-2};
         },
         false},
        {"device with a slash",
         [](auto& r) {
             r.erase("disk3s1");
             // Joined to "/dev/", this would give "/dev/../sda1", a path outside /dev.
             r["../sda1"] = {-2};
         },
         false},
        {"no file entry", [](auto& r) { r.erase("/Users/alice/Documents/a.txt"); }, false},
        {"entry without numbers", [](auto& r) { r["/Users/alice/b"] = {}; }, false},
        {"root as mount point",
         [](auto& r) {
             r.erase("/Volumes/My Disk");
             r["/"] = {-3};
         },
         false},
        {"dot-dot mount point",
         [](auto& r) {
             r.erase("/Volumes/My Disk");
             r["/Volumes/.."] = {-3};
         },
         false},
        {"another device",
         [](auto& r) {
             r.erase("disk3s1");
             // The mount table has My Disk on /dev/disk3s1, so the device and the mount point sent
             // by the client must agree with each other there.
             r["disk4s1"] = {-2};
         },
         true},
        {"volume not mounted",
         [this](auto&) {
             mountTable({{"/", "/dev/sda1", "ext4"}});
         },
         true},
        {"volume not NTFS",
         [this](auto&) {
             mountTable({{"/", "/dev/sda1", "ext4"}, {"/Volumes/My Disk", "/dev/disk3s1", "apfs"}});
         },
         true},
        {"no driver configured", [this](auto&) { settings.ntfsDriver.clear(); }, true},
        {"driver writable by its group", [this](auto&) { chmod(kDriver, 0775); }, true},
        {"driver folder writable by all",
         [this](auto&) { chmod("/usr/local/Cellar/ntfs-3g", 0777); }, true},
        {"driver owned by another user", [this](auto&) { chown(kDriver, testsupport::kNobodyUID); },
         true},
        {"driver reached through a link",
         [this](auto&) {
             symlink("/usr/local/bin/ntfs-3g", kDriver);
             // Gives the link's folder an acceptable mode, leaving the link as the reason for the
             // refusal.
             chmod("/usr/local/bin", 0755);
             settings.ntfsDriver = "/usr/local/bin/ntfs-3g";
         },
         true},
        {"relative driver path",
         [this](auto&) { settings.ntfsDriver = "usr/local/Cellar/ntfs-3g/2022.10.3/bin/ntfs-3g"; },
         true},
    };
    for (const auto& c : cases) {
        prepare();
        auto folders = request();
        // Must follow prepare() and request(), since it spoils what they set up; in the other
        // order prepare() would repair the fixture again.
        c.prepare(folders);
        run(folders);
        EXPECT_TRUE(disks->requests().empty()) << c.name;
        EXPECT_FALSE(argumentsOf(kDriver)) << c.name;
        auto lines = logLines();
        // rfind with position 0 is a starts-with test. An empty log and a first line with another
        // beginning both count as no error.
        EXPECT_EQ(!lines.empty() && lines.front().rfind("Error ", 0) == 0, c.logsError) << c.name;
    }
}

// The shipped program names its driver in its own settings file, which only root may write.
TEST_F(AddFileToNTFSTest, DriverComesFromTheRootOwnedSettingsFile) {
    TEMPROOT_REQUIRE_ROOT();
    const std::string file = settings.settingsFile;
    // ASSERT_TRUE needs a function returning void and leaves only this lambda when it fails, not
    // the whole test. The mode is set last, so that it does not depend on the umask.
    auto writeSettings = [&](platform::PlistValue driver) {
        platform::PlistDict d;
        d.set("NTFSDriver", std::move(driver));
        mkdir("/Library/Preferences");
        ASSERT_TRUE(platform::writePlistFile(file, platform::PlistValue(std::move(d))));
        chmod(file, 0644);
    };
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool starts;
    };
    const std::vector<Case> cases{
        {"named there", [&] { writeSettings(kDriver); }, true},
        {"binary list",
         [&] {
             // Run first for the folder it creates; the same key is then written again in binary
             // form.
             writeSettings(kDriver);
             platform::PlistDict d;
             d.set("NTFSDriver", kDriver);
             ASSERT_TRUE(platform::writePlistFile(file, platform::PlistValue(d),
                                                  platform::PlistFormat::Binary));
         },
         true},
        {"no settings file", [&] { root().remove(file); }, false},
        {"no driver named",
         [&] {
             mkdir("/Library/Preferences");
             ASSERT_TRUE(
                 platform::writePlistFile(file, platform::PlistValue(platform::PlistDict())));
         },
         false},
        {"not a path", [&] { writeSettings(platform::PlistValue(platform::Int64(3))); }, false},
        {"file writable by its group",
         [&] {
             writeSettings(kDriver);
             chmod(file, 0664);
         },
         false},
        {"file of another user",
         [&] {
             writeSettings(kDriver);
             chown(file, testsupport::kNobodyUID);
         },
         false},
        {"folder writable by all",
         [&] {
             writeSettings(kDriver);
             chmod("/Library/Preferences", 0777);
         },
         false},
        {"file reached through a link",
         [&] {
             writeSettings(kDriver);
             mkdir("/Library/Elsewhere");
             // Moving the file keeps its owner and mode, so only the link now standing at the
             // expected path is wrong.
             ASSERT_EQ(::rename(host(file).c_str(), host("/Library/Elsewhere/q.plist").c_str()), 0);
             symlink(file, "/Library/Elsewhere/q.plist");
         },
         false},
        {"untrusted driver named",
         [&] {
             writeSettings(kDriver);
             // A sound settings file does not vouch for the program it names: the driver's own
             // mode is still checked.
             chmod(kDriver, 0777);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prepare();
        // prepare() has just set a driver, and only with the setting empty is the file consulted.
        // Removing /Library next discards the previous case's file and its altered folder modes.
        settings.ntfsDriver.clear();
        root().remove("/Library");
        c.prepare();
        run(request());
        EXPECT_EQ(argumentsOf(kDriver).has_value(), c.starts);
        EXPECT_EQ(disks->requests().size(), c.starts ? 1u : 0u);
        auto lines = logLines();
        // Every refusal here must leave a log line, and a successful start must leave none.
        EXPECT_EQ(lines.empty(), c.starts);
        if (!lines.empty()) {
            EXPECT_EQ(lines.front().rfind("Error ", 0), 0u) << lines.front();
        }
    }
}

TEST_F(AddFileToNTFSTest, TargetThatIsNotAFolderEndsTheOperation) {
    TEMPROOT_REQUIRE_ROOT();
    // The target folder is checked before the unmount; in the other order a bad target would leave
    // the volume unmounted with no driver started for it.
    symlink("/Volumes/NTFS", "/Users/alice");
    run(request());
    EXPECT_TRUE(disks->requests().empty());
    EXPECT_FALSE(argumentsOf(kDriver));
}

// --- moveFileToNTFS ------------------------------------------------------------------------

class MoveFileToNTFSTest : public SystemOperationsTest {
  protected:
    static constexpr const char* kFile = "/Users/alice/Documents/report.pdf";

    // Makes a source the client can read only as its owner, and a target folder. No rsync is
    // installed here: tests that need it add it, and the missing-tool check relies on its absence.
    void SetUp() override {
        SystemOperationsTest::SetUp();
        mkdir("/Volumes/NTFS");
        writeFile(kFile, "pdf");
        if (!testsupport::runningAsRoot()) return;  // the tests skip themselves
        chown(kFile, kClientUID, kClientGID);
        chmod(kFile, 0600);
    }

    Answer run(const quorvex::OperationFolders& folders) {
        Answer a;
        // The reply must have arrived by the time the call returns, since nothing waits for it,
        // and it must carry back the index passed in, here 6.
        SystemOperations(settings).moveFileToNTFS(folders, client, capture(a), 6);
        EXPECT_EQ(a.calls, 1);
        EXPECT_EQ(a.moduleIndex, 6);
        return a;
    }
};

TEST_F(MoveFileToNTFSTest, OutcomeFollowsRsyncsExitStatus) {
    TEMPROOT_REQUIRE_ROOT();
    struct Case {
        const char* name;
        std::string output;
        int status;
        bool ok;
    };
    // The exit status alone decides. Output showing 100% with status 23 is a failure, while bytes
    // that are not text with status 0 are a success, so the output must not be parsed for the
    // result.
    const std::vector<Case> cases{
        {"quiet success", "sent 3 bytes\n", 0, true},
        {"progress mark but an error", "report.pdf\n 3 100%\nrsync error: some files\n", 23, false},
        {"output not text", "\xff\xfe", 0, true},
        {"exit status 137", "", 137, false},
    };
    for (const auto& c : cases) {
        fakeTool(settings.rsync, c.output, c.status);
        Answer a = run({{"disk3s1", {-2}}, {kFile, {0}}});
        EXPECT_EQ(a.ok, c.ok) << c.name;
        EXPECT_EQ(a.keys(), std::vector<std::string>{c.ok ? "Finish" : "False"}) << c.name;
        // Both replies carry an empty list under their key; the key itself is the message.
        EXPECT_EQ(a.numbers(a.ok ? "Finish" : "False"), std::vector<std::int64_t>{}) << c.name;
        EXPECT_EQ(argumentsOf(settings.rsync),
                  (std::vector<std::string>{"-v", "--progress", kFile, "/Volumes/NTFS"}))
            << c.name;
    }
}

TEST_F(MoveFileToNTFSTest, RefusedSourcesNeverReachRsync) {
    TEMPROOT_REQUIRE_ROOT();
    // This rsync would succeed if started, so a "False" below comes from the source check and not
    // from the tool.
    fakeTool(settings.rsync);
    writeFile("/Users/alice/Documents/root-only.txt", "x");
    // Owned by root, as the test runs as root. The operation could read the file itself, so
    // without a check on the client's behalf it would copy what the client may not open.
    chmod("/Users/alice/Documents/root-only.txt", 0600);
    symlink("/Users/alice/Documents/link.pdf", kFile);
    struct Case {
        const char* name;
        quorvex::OperationFolders request;
    };
    const std::vector<Case> cases{
        {"relative path", {{"Users/alice/Documents/report.pdf", {0}}}},
        {"no file entry", {{"disk3s1", {-2}}, {"/Volumes/X", {-3}}}},
        {"unreadable by the client", {{"/Users/alice/Documents/root-only.txt", {0}}}},
        {"a folder", {{"/Users/alice/Documents", {0}}}},
        {"through a link", {{"/Users/alice/Documents/link.pdf", {0}}}},
        {"missing", {{"/Users/alice/Documents/none.pdf", {0}}}},
        {"not normalised", {{"/Users/alice/Documents/../Documents/report.pdf", {0}}}},
        {"entry without numbers", {{kFile, {}}}},
    };
    for (const auto& c : cases) {
        Answer a = run(c.request);
        EXPECT_FALSE(a.ok) << c.name;
        EXPECT_EQ(a.keys(), std::vector<std::string>{"False"}) << c.name;
        EXPECT_FALSE(argumentsOf(settings.rsync)) << c.name;
    }
}

TEST_F(MoveFileToNTFSTest, MissingTargetOrToolFails) {
    TEMPROOT_REQUIRE_ROOT();
    // Has to come before fakeTool, while there is still no rsync to run.
    Answer noTool = run({{kFile, {0}}});
    EXPECT_FALSE(noTool.ok);
    EXPECT_EQ(noTool.keys(), std::vector<std::string>{"False"});

    fakeTool(settings.rsync);
    root().remove("/Volumes/NTFS");
    Answer noTarget = run({{kFile, {0}}});
    EXPECT_FALSE(noTarget.ok);
    EXPECT_FALSE(argumentsOf(settings.rsync));
}

// --- the client's read permission -----------------------------------------------------------

TEST_F(SystemOperationsTest, ClientMayReadJudgedByOwnerGroupAndOtherBits) {
    TEMPROOT_REQUIRE_ROOT();
    struct Case {
        const char* path;
        uid_t owner;
        gid_t group;
        mode_t mode;
        bool readable;
    };
    // Only the first class that matches the client is consulted, as the system does it. With 0266
    // the client is the owner, whose digit 2 grants writing only, so the answer is no although
    // group and others may read. With 0604 the client's group has digit 0 and is refused in the
    // same way.
    const std::vector<Case> cases{
        {"/Users/alice/own.txt", kClientUID, 0, 0400, true},
        {"/Users/alice/own-write-only.txt", kClientUID, 0, 0266, false},  // owner class decides
        {"/Users/alice/group.txt", 0, kClientGID, 0440, true},
        {"/Users/alice/group-none.txt", 0, kClientGID, 0604, false},  // group class decides
        {"/Users/alice/other.txt", 0, 0, 0604, true},
        {"/Users/alice/private.txt", 0, 0, 0600, false},
    };
    for (const auto& c : cases) {
        writeFile(c.path, "x");
        chown(c.path, c.owner, c.group);
        chmod(c.path, c.mode);
        EXPECT_EQ(quorvex::clientMayReadFile(c.path, client), c.readable) << c.path;
    }

    // Folders on the way need search permission for the client.
    writeFile("/Users/alice/Closed/in.txt", "x");
    chown("/Users/alice/Closed/in.txt", kClientUID);
    // The client owns the file, but the folder still belongs to root and grants others no search
    // permission, so the path cannot be reached.
    chmod("/Users/alice/Closed", 0700);
    EXPECT_FALSE(quorvex::clientMayReadFile("/Users/alice/Closed/in.txt", client));
    chown("/Users/alice/Closed", kClientUID);
    // Search permission alone is enough: opening a file by its known path does not need the right
    // to list the folder.
    chmod("/Users/alice/Closed", 0100);
    EXPECT_TRUE(quorvex::clientMayReadFile("/Users/alice/Closed/in.txt", client));

    // Root reads every regular file, but never through a link, a folder or nothing.
    quorvex::ClientContext rootClient{0, 0, 1};
    // This file and other.txt below are left over from the table above; the ordinary client was
    // refused this one.
    EXPECT_TRUE(quorvex::clientMayReadFile("/Users/alice/private.txt", rootClient));
    symlink("/Users/alice/link.txt", "/Users/alice/other.txt");
    EXPECT_FALSE(quorvex::clientMayReadFile("/Users/alice/link.txt", rootClient));
    EXPECT_FALSE(quorvex::clientMayReadFile("/Users/alice", rootClient));
    EXPECT_FALSE(quorvex::clientMayReadFile("/Users/alice/none", rootClient));
    // A default context stands for nobody, not for root: it is refused even a file whose mode 0604
    // lets others read it.
    EXPECT_FALSE(quorvex::clientMayReadFile("/Users/alice/other.txt", quorvex::ClientContext{}));
}

}  // namespace
