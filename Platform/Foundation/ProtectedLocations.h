#pragma once
// The locations no clean removes, moves or overwrites, in process or in a helper, whoever asks:
// what the target's system protects of its own (its folders, its settings, the applications it
// installs) and the product's own items (its helpers' tools, jobs and settings, its bundle, its
// support folder and preferences).
//
// The locations are matched by identity, not by spelling: when a walk starts it takes the
// device and inode of each one that exists, and as the walk opens each folder on the way down
// and below, it compares. Another case, another Unicode form, a bind mount of a protected folder
// elsewhere: all give the same identity. Some are named in a folder (every com.apple item of
// /Library/Preferences, a helper's job in /Library/LaunchDaemons): those match by the folder's
// identity and the item's name. An application bundle is the system's when the identifier in its
// Info.plist is one of the system's applications, and the product's when it is the product's.

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Platform/FileSystem/NoFollow.h"

namespace platform {

// ---- names the system owns ----

// The system's own item names are kept as data in one table in ProtectedLocations.cpp (the
// support-folder and preference names it gives, and the families it makes: "MobileSync",
// "AddressBook.bak", "Knowledge 2").
// Whether the system owns an item of this name: a name or identifier beginning "com.apple." or
// "group.com.apple.", or one of the table's names and families (compared trimmed of trailing
// dots and blanks, without blanks, case-folded).
bool isSystemOwnedName(std::string_view name);

// The bundle identifiers of the applications the system installs, wherever they lie (the user
// may uninstall other com.apple applications, Xcode say).
const std::unordered_set<std::string>& systemApplicationIdentifiers();

// ---- the product's own items ----

struct ProductIdentity {
    std::string identifier;                 // the application's bundle identifier
    std::string bundlePath;                 // logical path of its bundle; "" when unknown
    std::vector<std::string> helperLabels;  // its helpers: tool, job and settings file names

    bool operator==(const ProductIdentity&) const = default;
};

// By default the main bundle's: its identifier ("com.cleanpurgeable" without one), its bundle,
// and the helpers "<identifier>Helper" and "Quorvex". A helper program sets its own view.
ProductIdentity productIdentity();
void setProductIdentity(std::optional<ProductIdentity> identity);  // nullopt: the default again

// Whether the item at the logical path is, by its place and name, one of the product's own: a
// helper's tool, job or settings file, the bundle, a preference or support item of a home named
// after its identifier or a helper's label, one of its own folders, or inside one of them.
bool productsOwn(const std::string& logicalPath);

// ---- the rule ----

// The error number and text of a refusal: a number no file call gives, so that the refusal is
// never taken for a failure of the file system (nor for a refusal of rights, which goes on to a
// helper).
inline constexpr int kBelongsToTheSystemError = ENOTRECOVERABLE;
std::string belongsToTheSystemText(const std::string& name);  // "“<name>” belongs to the system"
// What a move or a folder shred of a folder above a protected location fails with, under the
// same error number: "“<name>” holds a location the system owns".
std::string holdsSystemLocationText(const std::string& name);
// What a removal, move or shred of an item the system's accounts own (systemAccountOwns) fails
// with outside the homes and the places the cleans may reach, under the same error number:
// "“<name>” belongs to the system or another user".
std::string belongsToTheSystemOrAnotherUserText(const std::string& name);
// Any of the three refusals.
bool isBelongsToTheSystem(const SystemError& error);

// What a walk protects: everything above, or (for the product tidying its own work files and
// helpers removing their own installation) the system's only.
enum class ProtectionScope : std::uint8_t { everything, systemOnly };

// The protected identities under the file-system root as they were when it was taken.
class ProtectedLocations {
  public:
    enum class Mark : std::uint8_t { none, protect, exempt };

    // A snapshot as of now: the one a ProtectedLocationsBatch holds, or the last one taken while
    // every folder it looked in is as it was then (device, inode, modification and change
    // times), else a new one.
    static std::shared_ptr<const ProtectedLocations> current(ProtectionScope scope);

    // The mark of the item `name` (looked at as `item`, not followed) in the open folder
    // folderFd (looked at as `folder`): protect for a protected location, exempt for one the
    // list keeps out (such as /usr/local), none otherwise.
    Mark mark(int folderFd, const FileStatus& folder, const std::string& name,
              const FileStatus& item) const;
    // Whether a protected location lies below the folder `item`: each protected identity is
    // kept with those of the folders above it (and a folder whose items are protected by name
    // counts as holding them), so a move or a shred that would carry one is refused with one
    // look-up.
    bool holdsProtected(const FileStatus& item) const {
        return holders_.count({item.device, item.inode}) > 0;
    }
    // Whether the folder is one of the places outside the homes where the cleans remove what
    // the system's accounts own: the system's caches and logs, the plug-in folders, the folders
    // of preferences, jobs, helper tools and startup items, the applications, other volumes.
    // An allow-list: anywhere else outside the homes such items stay.
    bool mayRemoveSystemItemsIn(const FileStatus& folder) const {
        return allowed_.count({folder.device, folder.inode}) > 0;
    }
    // Whether the folder is the one that holds the homes.
    bool holdsHomes(const FileStatus& folder) const {
        return homes_ && homes_->device == folder.device && homes_->inode == folder.inode;
    }

    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        bool operator<(const Identity& o) const {
            return device != o.device ? device < o.device : inode < o.inode;
        }
    };
    // What a folder holds that is protected by name.
    enum NamedRule : std::uint8_t {
        systemNames = 1,   // the system's names (/Library/Preferences)
        helperNames = 2,   // the product's helpers' labels (tools, jobs, settings)
        productNames = 4,  // the product's identifier (a home's preferences and support)
    };

  private:
    friend class ProtectedLocationsBuilder;
    std::map<Identity, Mark> marks_;
    std::map<Identity, std::uint8_t> named_;
    std::set<Identity> holders_;
    std::set<Identity> allowed_;
    std::optional<Identity> homes_;
    std::vector<std::string> helperNames_;   // folded
    std::vector<std::string> productNames_;  // folded
    std::string productIdentifier_;          // its bundles are the product's
};

// Holds one snapshot for a batch of walks (one clean, one helper request): walks on any thread
// use it while a batch lives, instead of taking their own. Batches may nest and overlap.
class ProtectedLocationsBatch {
  public:
    ProtectedLocationsBatch();
    ~ProtectedLocationsBatch();
    ProtectedLocationsBatch(const ProtectedLocationsBatch&) = delete;
    ProtectedLocationsBatch& operator=(const ProtectedLocationsBatch&) = delete;
};

// Follows a walk down from "/" and checks each step against a snapshot.
class ProtectedPath {
  public:
    explicit ProtectedPath(std::shared_ptr<const ProtectedLocations> locations)
        : locations_(std::move(locations)) {}
    // The walk moved from the open folder folderFd (`folder`) to its entry `name` (`item`).
    void step(int folderFd, const FileStatus& folder, const std::string& name,
              const FileStatus& item);
    // Whether the last step reached a protected location or something below one.
    bool below() const { return below_; }
    // Whether the last step lies outside the homes and the places where the system's accounts'
    // items may go (ProtectedLocations::mayRemoveSystemItemsIn): there such an item stays.
    bool keepsSystemItems() const { return place_ == Place::outside; }
    const ProtectedLocations& locations() const { return *locations_; }

  private:
    enum class Place : std::uint8_t { outside, home, allowed };
    std::shared_ptr<const ProtectedLocations> locations_;
    bool below_ = false;
    Place place_ = Place::outside;
};

// The parent folder of an item to remove, move or overwrite, opened as openParentNoFollow does,
// while every folder on the way and the item itself are compared with the protected locations:
// at or below one it fails with kBelongsToTheSystemError and "“<name>” belongs to the system"
// (the item's name); an item the system's accounts own outside the homes and the allowed places
// fails with the same number and belongsToTheSystemOrAnotherUserText. `locations` gets the
// snapshot used, for the walk below the item, and `keepsSystemItems` whether the item lies
// where such items stay (what lies below it is judged by the same rule). `leafStatus`, when
// given, gets the walk's own look at the item (none when it could not look).
Result<ParentFolder> openParentToChange(
    const std::string& logicalPath, LeafMatch leaf,
    ProtectionScope scope = ProtectionScope::everything,
    std::shared_ptr<const ProtectedLocations>* locations = nullptr,
    bool* keepsSystemItems = nullptr, std::optional<FileStatus>* leafStatus = nullptr);

struct KeptChain;
// While one lives on a thread, openParentToChange (exact names) keeps the folders it walked to
// the last item open, and for the next item in the same folder looks at each of them again by
// one look from its open parent: still the folder opened (device, inode, mount), and the same
// protection steps taken. Anything else walks again from "/".
class KeptParentFolders {
  public:
    KeptParentFolders();
    ~KeptParentFolders();
    KeptParentFolders(const KeptParentFolders&) = delete;
    KeptParentFolders& operator=(const KeptParentFolders&) = delete;

  private:
    std::unique_ptr<KeptChain> chain_;
    KeptChain* previous_;
};

// The same check of a logical path without keeping anything open: the refusal, or success
// (also when the path cannot be opened: the walk that follows reports that).
// `leaf` names the item as the operation that follows will (a move folds it, a removal does not).
Result<void> refuseProtected(const std::string& logicalPath,
                             ProtectionScope scope = ProtectionScope::everything,
                             LeafMatch leaf = LeafMatch::exact);

// What carries everything below the item with it: a move, a rename, a folder shred. As
// openParentToChange, and the item must hold no protected location either
// (holdsSystemLocationText, kBelongsToTheSystemError).
Result<ParentFolder> openParentToCarry(const std::string& logicalPath, LeafMatch leaf,
                                       ProtectionScope scope = ProtectionScope::everything);
// The same check without keeping anything open, as refuseProtected.
Result<void> refuseCarried(const std::string& logicalPath,
                           ProtectionScope scope = ProtectionScope::everything,
                           LeafMatch leaf = LeafMatch::exact);

}  // namespace platform
