// The scanners' filters and look-ups, on the calling thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include "Platform/Encoding/PropertyList.h"
#include "Platform/System/UserIdentity.h"
#include "Tessaly/Scan/MasterScan/EmailScanService.h"
#include "Tessaly/Scan/MasterScan/JunkScanFrame.h"
#include "Tessaly/Scan/MasterScan/PhotoScanService.h"
#include "Tessaly/Scan/MasterScan/TrashBinScanService.h"
#include "tests/Tessaly/Scan/MasterScan/ScanFixture.h"

using namespace scantest;
using tessaly::EmailScanService;
using tessaly::PhotoScanService;
using tessaly::TrashBinScanService;

namespace {

// Calls the scanners' static helpers directly, without running a scan: the path filters, the
// look-ups for trash on other volumes, the photo library and the mail directory names, and the
// guard that decides whether a scan may start. Each test builds its files in the temporary root
// and compares the answers with a fixed list. Filters are tried either through sieve, which walks
// a real tree and passes the live enumerator along, or with withPath, when a bare path is enough.
class ScannerHelpersTest : public ScanFixture {
  protected:
    // Every element an enumerator of root yields, with the filter's answer.
    std::vector<std::pair<std::string, bool>> sieve(const std::string& root,
                                                    const SuperScanService::FilterFunc& filter,
                                                    SuperScanService::ResourceKeys keys) {
        std::vector<std::pair<std::string, bool>> out;
        auto e =
            platform::FileManager::defaultManager()->enumerator(URL::fileURLWithPath(root), keys);
        // ASSERT_NE cannot be used in a function that returns a value, so a missing enumerator is
        // recorded here and the return is made by hand.
        EXPECT_NE(e, nullptr);
        if (!e) return out;
        while (auto url = e->nextObject()) {
            // Only the requested keys are filled in, which lets a test show a filter what it does
            // when a value is missing.
            auto values = url->resourceValues(keys);
            // The filter must run while the enumerator still stands on this element, because it
            // may tell the walk not to enter it; gathering all elements first would lose that
            // effect.
            out.emplace_back(url->path().substr(root.size() + 1), filter(*values, e.get()));
        }
        return out;
    }

    // Leaves every other value unset, for filters that can decide on the path alone.
    static platform::URLResourceValues withPath(const std::string& path) {
        platform::URLResourceValues v;
        v.path = path;
        return v;
    }

    std::string uid() const { return std::to_string(::getuid()); }
};

}  // namespace

TEST_F(ScannerHelpersTest, TrashFilterTakesTheFirstLevelAndKeepsTheWalkOutOfIt) {
    const std::string trash = home() + "/.Trash";
    writeFile(trash + "/a/b/c", "c");
    writeFile(trash + "/z", "z");
    auto seen = sieve(trash, &TrashBinScanService::filter, TrashBinScanService::resourceKeys());
    // The absence of a/b and a/b/c is the point: sieve records refused elements too, so they were
    // never reached, not merely turned down.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"a", true}, {"z", true}}));
    // The trash folder itself is no item of the trash, and this answer has to come without an
    // enumerator.
    EXPECT_FALSE(TrashBinScanService::filter(withPath(trash), nullptr));
}

TEST_F(ScannerHelpersTest, UsbInfoListsTheUsersTrashOnOtherVolumes) {
    // The startup volume and the Data volume get a trash as well, so their absence from the result
    // comes from the volume being left out, not from a missing folder. Other has a trash but is
    // not in the mounted list below, so it must not be found by looking through /Volumes.
    for (const char* volume :
         {"", "/System/Volumes/Data", "/Volumes/Backup", "/Volumes/Other", "/Volumes/My Disk"})
        mkdir(std::string(volume) + "/.Trashes/" + uid());
    mkdir("/Volumes/NoTrash");
    // A trash under another user's number must not be offered to this one.
    mkdir("/Volumes/Foreign/.Trashes/" + std::to_string(::getuid() + 1));
    std::vector<URL> volumes;
    for (const char* v : {"/", "/System/Volumes/Data", "/Volumes/Backup", "/Volumes/NoTrash",
                          "/Volumes/Foreign", "/Volumes/My Disk"})
        volumes.push_back(URL::fileURLWithPath(v, true));
    platform::FileManager::setMountedVolumesOverride(volumes);
    auto found = TrashBinScanService::getUSBInfo();
    // Of the six volumes listed, / and Data are left out, NoTrash has no trash and Foreign has
    // only someone else's; Backup and My Disk remain, in list order.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].first.path(), "/Volumes/Backup/.Trashes/" + uid());
    EXPECT_EQ(found[0].second, "Backup");
    EXPECT_EQ(found[1].first.path(), "/Volumes/My Disk/.Trashes/" + uid());
    EXPECT_EQ(found[1].second, "My Disk");

    // Without the override the mount table is read through the root.
    platform::FileManager::setMountedVolumesOverride(std::nullopt);
    // The mount table writes a space as the octal escape \040, so the name has to be decoded
    // before the folder can be found and titled My Disk.
    writeFile("/proc/self/mountinfo",
              "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
              "30 22 8:2 / /Volumes/Backup rw - ext4 /dev/sdb1 rw\n"
              "31 22 8:3 / /Volumes/My\\040Disk rw - vfat /dev/sdc1 rw\n"
              "32 22 0:5 / /System/Volumes/Data rw - apfs x rw\n");
    found = TrashBinScanService::getUSBInfo();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].second, "Backup");
    EXPECT_EQ(found[1].second, "My Disk");

    // An empty list means that no volume is mounted, whereas nullopt above means that there is no
    // override.
    platform::FileManager::setMountedVolumesOverride(std::vector<URL>{});
    EXPECT_TRUE(TrashBinScanService::getUSBInfo().empty());
}

TEST_F(ScannerHelpersTest, AttachmentsFilterNeedsDepthPathAndAFile) {
    const std::string mail = home() + "/Library/Mail";
    writeFile(mail + "/V9/Box/Attachments/a.pdf", "a");
    writeFile(mail + "/V9/Attachments/b.pdf", "b");
    writeFile(mail + "/V9/Box/Attachments/m1/2/c.jpg", "c");
    auto keys = EmailScanService::resourceKeys();
    // The filter reads the path from the fetched values, so its key has to be among those
    // requested.
    keys.push_back(platform::NSURLPathKey);
    std::vector<std::string> taken;
    for (auto& [path, yes] : sieve(mail, &EmailScanService::attachmentsFilter, keys))
        if (yes) taken.push_back(path);
    // The folders m1 and m1/2 are deep enough and below Attachments, yet are refused because they
    // are folders; b.pdf is a file but only at level 3.
    EXPECT_EQ(taken, (std::vector<std::string>{"V9/Box/Attachments/a.pdf",
                                               "V9/Box/Attachments/m1/2/c.jpg"}));
    // Without a path, or without an is-directory value (counted as a folder), nothing is taken.
    for (auto& [path, yes] :
         sieve(mail, &EmailScanService::attachmentsFilter, {platform::NSURLIsDirectoryKey}))
        EXPECT_FALSE(yes) << path;
    for (auto& [path, yes] :
         sieve(mail, &EmailScanService::attachmentsFilter, {platform::NSURLPathKey}))
        EXPECT_FALSE(yes) << path;
}

TEST_F(ScannerHelpersTest, PhotoFilterGoesByNameOnly) {
    // The test is case-sensitive and looks for the extension anywhere in the last path component:
    // b.png.tmp passes, IMG_0001.JPG does not, and x.png/y fails because only y is looked at.
    const std::pair<const char*, bool> names[] = {
        {"IMG_0001.JPG", false}, {"a.jpeg", true}, {"b.png.tmp", true}, {"c.jpe", false},
        {"d.jpg", true},         {"e.gif", false}, {"x.png/y", false},
    };
    for (auto& [name, taken] : names)
        EXPECT_EQ(
            PhotoScanService::filter(withPath("/lib/resources/" + std::string(name)), nullptr),
            taken)
            << name;
    EXPECT_FALSE(PhotoScanService::filter(platform::URLResourceValues{}, nullptr));
}

TEST_F(ScannerHelpersTest, PhotoLibraryIsTheLastVisibleMatchDirectlyInPictures) {
    const std::string pictures = home() + "/Pictures";
    EXPECT_FALSE(PhotoScanService::getPhotoslibraryPath().has_value());
    // One level too deep, and the next one is hidden, so neither counts as a library.
    mkdir(pictures + "/Sub/Deep.photoslibrary");
    mkdir(pictures + "/.Hidden.photoslibrary");
    EXPECT_FALSE(PhotoScanService::getPhotoslibraryPath().has_value());
    mkdir(pictures + "/A.photoslibrary");
    // Has no .photoslibrary extension: the word anywhere in the name is enough, and this later
    // match wins over A.
    mkdir(pictures + "/B photoslibrary folder");
    auto found = PhotoScanService::getPhotoslibraryPath();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->path(), pictures + "/B photoslibrary folder");
    EXPECT_TRUE(found->hasDirectoryPath());
}

TEST_F(ScannerHelpersTest, MailDirectoryIdsComeFromEveryVersionKeyThroughTheCopy) {
    const std::string folder = home() + "/Library/Mail/V9/MailData";
    platform::PlistDict ids;
    ids.set("a", "V9");
    // Inside a matching dictionary only strings are taken, so this number is skipped while V9 and
    // V10 are kept.
    ids.set("b", platform::PlistValue(static_cast<platform::Int64>(3)));
    ids.set("c", "V10");
    platform::PlistDict more;
    more.set("x", "V8");
    platform::PlistDict list;
    list.set("VersionDirectoryIdentifiers", ids);
    list.set("Other", "V1");
    // The key only has to contain VersionDirectoryIdentifiers. Other does not, so V1 is left out,
    // and the Bad key matches but holds no dictionary.
    list.set("OldVersionDirectoryIdentifiersList", more);
    list.set("BadVersionDirectoryIdentifiers", "not a dictionary");
    mkdir(folder);
    ASSERT_TRUE(platform::writePlistFile(folder + "/PersistenceInfo.plist", list));

    // The property list is copied here before it is read, so the folder must be set before the
    // call.
    SuperScanService::setSupportFolder(URL::fileURLWithPath(home() + "/Documents", true));
    auto folderURL = URL::fileURLWithPath(folder);
    EXPECT_EQ(EmailScanService::getMailAttachmentsDirectoryId(folderURL),
              (std::vector<std::string>{"V9", "V10", "V8"}));
    const std::string copy = home() + "/Documents/PersistenceInfo.plist";
    EXPECT_TRUE(exists(copy));

    // With the source gone the old copy is removed first, and nothing is read.
    root().remove(folder + "/PersistenceInfo.plist");
    // A leftover copy would still return V9, V10 and V8, although the source no longer exists.
    EXPECT_TRUE(EmailScanService::getMailAttachmentsDirectoryId(folderURL).empty());
    EXPECT_FALSE(exists(copy));
}

// A scan starts unless its feature's scan is already at start: a missing entry, an ended or a
// stopped scan all start again, and only a start is logged.
TEST_F(ScannerHelpersTest, BeginScanStartsUnlessTheFeatureIsAtStart) {
    using State = SuperScanService::ScanState;
    struct Case {
        std::optional<State> before;
        bool starts;
    } cases[] = {{std::nullopt, true}, {State::end, true}, {State::suspend, true},
                 {State::start, false}};
    Int id = 20;
    size_t logged = logLines().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(id);
        // Each case gets a number of its own, 21 to 24, so no state left by an earlier case can
        // decide the next.
        auto f = feature(++id);
        if (c.before) SuperScanService::setScanStatus(id, *c.before);
        EXPECT_EQ(tessaly::JunkScanFrame::beginScan(f, "Some Scan Start"), c.starts);
        // Holds in both outcomes: a start sets the state, and a refusal leaves it as it was.
        EXPECT_TRUE(SuperScanService::scanStatusIs(id, State::start));
        auto lines = logLines();
        EXPECT_EQ(lines.size(), logged + (c.starts ? 1 : 0));
        if (c.starts) {
            EXPECT_EQ(lines.back(), "Some Scan Start");
        }
        logged = lines.size();
    }
    // A null feature is refused like a running one, and nothing is logged.
    EXPECT_FALSE(tessaly::JunkScanFrame::beginScan(nullptr, "Some Scan Start"));
    EXPECT_EQ(logLines().size(), logged);
}
