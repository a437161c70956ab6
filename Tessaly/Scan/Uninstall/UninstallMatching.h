#pragma once
// Name rules the uninstaller's searches share (internal to the uninstaller).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Encoding/PropertyList.h"
#include "Platform/Foundation/ScanRecord.h"
#include "Tessaly/Model/Common.h"

namespace platform {
class Bundle;
}
namespace tessaly {
class FeatureInformation;
}

namespace tessaly::uninstall {

inline constexpr const char* kSharedFolder = "/Users/Shared";

// The text as the name tests compare it: canonically decomposed (NFD).
std::string comparable(std::string_view s);
std::string trimmedPath(std::string path);  // without trailing "/"
std::string lastComponent(const std::string& path);
std::string parentPath(const std::string& path);
// The item's owner (the item itself, not a link's target) is the current user.
bool ownedByUser(const std::string& path);
// The file URL of an item as itself: a link is never taken for the folder it points to.
URL itemURL(const std::string& path);
// The stamp of the item as it is now (not followed), so that a clean removes it only while it
// is still that item; 0 when it cannot be looked at.
platform::ScanRecord stampOf(const std::string& path);
// An item directly in "/Users/Shared" that the user does not own.
bool sharedByOthers(const std::string& path);
// The visible items directly inside the common folders, folder by folder in list order and by
// name within one; nothing inside a subfolder or package.
std::vector<std::string> commonFolderItems();

// One installed application as it may claim items by name: its bundle identifier and the
// names it is shown under, compared canonically decomposed.
struct Owner {
    std::string identifier;          // "" without one
    std::vector<std::string> names;  // the shown name first
    std::string key;                 // the application it is a copy of: identifier, else path
    std::string path;
    // The labels of the privileged helpers it installs (its SMPrivilegedExecutables).
    std::vector<std::string> helpers;
};

class Owners;

// The maker's key of an identifier: its first two components, folded ("com.docker" of
// com.docker.docker); "" for an identifier of fewer than three components and for Apple's.
std::string makerKey(const std::string& identifier);
// The name (folded) begins with the maker's key and a dot: the maker's shared settings, its
// launchd jobs and helper tools.
bool namedByMaker(const std::string& itemPath, const std::string& key);
// Another application of the maker than `own` is installed: a bundle of another identifier
// with the same maker's key, not one inside `own`.
bool makerHasOther(const Owner& own, const Owners& owners);
// What a launchd job's property list says it runs: Program, else the first of
// ProgramArguments; none when the list cannot be read or names nothing.
std::optional<std::string> jobProgram(const std::string& listPath);
// The item lies in a folder of launchd jobs or privileged helper tools.
bool inJobFolder(const std::string& itemPath);
// The application bundle a launchd job's program lies in (the first ".app" on its path, as
// "~/Library/DropboxMacUpdate.app" of ".../DropboxMacUpdate.app/Contents/MacOS/x"), read when
// its Info.plist names an identifier; none otherwise.
struct ProgramBundle {
    std::string path;
    std::string identifier;
    std::string name;  // its shown name
};
std::optional<ProgramBundle> programBundle(const std::string& program);
// The bundle is the application's helper: it lies inside the application, or its identifier
// bears the application's maker key, or its shown name begins with the application's (of four
// characters at least: "DropboxMacUpdate" of "Dropbox").
bool helperOf(const ProgramBundle& helper, const Owner& app);
inline constexpr const char* kHelperToolsFolder = "/Library/PrivilegedHelperTools";

// A name with its trailing dots and blanks taken off: "Foo." and "Foo " are named "Foo".
std::string trimmedName(std::string name);
// Whether the name (trimmed, one known extension taken off: .plist, .savedState, .log,
// .binarycookies, .db, .sqlite, .app) reads like a reverse-DNS identifier: at least two
// dot-separated labels, the first of 2 to 6 ASCII lower-case letters, every one of ASCII
// letters, digits and "-". Such an item is some vendor's: only an identifier claims it.
bool readsLikeIdentifier(const std::string& name);
// The name with one known extension of those taken off.
std::string withoutKnownExtension(std::string name);

// How closely `owner` claims the item at itemPath (its trimmed name, compared canonically
// decomposed): the length of the identifier or name it matches, 0 when neither does. An
// identifier (of three components at least) claims a name that is it, or it followed by ".",
// "-", "_" or " " and more; a name likewise, unless the item reads like an identifier (then
// only a name that reads like one too, equal to it, as "zoom.us" claims "zoom.us"). A name
// shorter than four characters, or that reads like an identifier or its first label ("com",
// "zoom"), claims only a name equal to it. Names beginning "com.apple" are claimed only by
// Apple's bundles; in "/Users/Shared" only a name equal to the identifier counts.
size_t claimOf(const Owner& owner, const std::string& itemPath);

// The item is this product's own: claimed by its bundle identifier or its privileged helper's
// (the identifier followed by "Helper": the tool and its launchd job), or by its name, or it is
// its Application Support folder or the folder of its log. Never offered for removal.
bool productsOwn(const std::string& itemPath);

// A folder on the way to the item is a link: what is reached through it is not where it seems.
bool reachedThroughLink(const std::string& path);

// Whether the folder is an application bundle, the only thing that owns items: it holds
// Contents/Info.plist, which names an identifier or was refused (it may name one). A plain
// folder is a place where bundles may lie, never an owner.
bool isApplicationBundle(const std::string& path, const platform::Bundle& bundle);

struct Claimant;

// The installed applications, each bundle once (by device and inode), as one scan saw them.
class Owners {
  public:
    Owners() = default;
    // `list` holds every bundle found; `shown` counts the applications the scan listed;
    // `incomplete` says why the list may lack installed applications ("" when it is complete).
    Owners(std::vector<Owner> list, size_t shown, std::string incomplete = "");

    // Whether `own` claims the item and no other application claims it as closely or more
    // closely (the others compared without case): a tie is nobody's.
    size_t ownedBy(const Owner& own, const std::string& itemPath) const;
    // Whether any listed application may claim the item (without case), by a loose claim:
    // its names as prefixes however short, and of any item. What might be an installed
    // application's is never a leftover.
    bool claimed(const std::string& itemPath) const;

    const std::vector<Owner>& list() const { return list_; }
    size_t shown() const { return shown_; }
    const std::string& incomplete() const { return incomplete_; }
    // The owner at this path, when the listing has it.
    const Owner* at(const std::string& path) const;

  private:
    std::vector<Owner> list_;
    std::shared_ptr<const std::vector<Claimant>> folded_;
    size_t shown_ = 0;
    std::string incomplete_;
};

// Reads bundles once each (by device and inode) and keeps what they may claim by.
class OwnerListing {
  public:
    // The bundle at path, read unless this listing read it (under any spelling) before; null
    // when nothing is there or it is no application bundle. Refusals of its Info.plist are
    // logged.
    const Owner* add(const std::string& path);
    // Every visible item directly in folder that is a bundle; a folder that is a link is not
    // entered.
    void addFolder(const std::string& folder);
    // Every bundle below the folder (not inside packages, hidden ones left out). "" when the
    // walk finished, else what it could not look into: the folder is a link or lies behind
    // one, or a folder in it could not be listed. A folder that is not there holds nothing.
    std::string addTree(const std::string& folder);
    // addTree of "/Applications", "/Applications/Utilities", "~/Applications" and every
    // "/Volumes/*/Applications" (a volume that is a link to "/" is the start volume); the first
    // refusal, "" when every walk finished.
    std::string addApplicationFolders();
    // Every result of the query for application bundles.
    void addSpotlightResults();
    // An owner already read (by a scan's own step), so that it is not read again.
    void known(const std::string& path, std::pair<Int64, Int64> item, Owner owner);
    Owners owners(size_t shown, std::string incomplete = "") const;

  private:
    std::map<std::pair<Int64, Int64>, Owner> byItem_;
    std::map<std::string, std::pair<Int64, Int64>> byPath_;
};

// The owners the last scan of a feature that ended normally left; null when the last scan was
// stopped, is running or none ran.
std::shared_ptr<const Owners> ownersOfLastScan(const std::shared_ptr<FeatureInformation>& feature);
void setOwnersOfLastScan(const std::shared_ptr<FeatureInformation>& feature,
                         std::shared_ptr<const Owners> owners);

// The owner as the bundle at appPath claims: named by `title` when given, else by its shown
// name (its display name, else the file name without its extension).
Owner ownerFor(const std::string& appPath, const std::optional<std::string>& title);

// What one bundle may claim by, read from its Info.plist once; refusals are logged.
Owner readOwner(const std::string& path, const platform::Bundle* bundle);

// The path with "." components and repeated or trailing slashes taken out; nullopt when it is
// not absolute or goes up a folder.
std::optional<std::string> cleanSpelling(const std::string& path);

// The name an application bundle is shown by: its display name, else the file name without
// ".app".
std::string shownName(const std::string& path, const platform::PlistDict& info);

}  // namespace tessaly::uninstall
