/*
 * Decides which items on disk may be changed, and opens an item's parent folder only when its
 * verdict allows it. A ProtectedLocations snapshot keys its verdicts on device and inode rather
 * than on path text; it is cached per scope and rebuilt when the root, the home, the product or a
 * stamped folder has changed. ProtectedPath carries the verdict down a path step by step, and
 * openParentToChange() drives it along the walk from "/". The refuse and carry functions at the
 * end build on that walk. Where both locks are needed, the batches mutex is taken before the
 * product mutex.
 */
#include "Platform/Foundation/ProtectedLocations.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

#include "Platform/Base/PathParts.h"
#include "Platform/Encoding/PropertyList.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/FileSystem/OwnershipRule.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/SearchPaths.h"
#include "Platform/Text/Text.h"

namespace platform {
namespace {

// ---- the system's names, as data ----

constexpr std::string_view kSystemItemNames[] = {
    "SystemConfiguration",
    "OpenDirectory",
    "Dock",
    "ByHost",
    "loginwindow.plist",
    ".GlobalPreferences.plist",
    "Cookies.binarycookies",
    "HSTS.plist",
    "Apple",
    "icdd",
    "accountsd",
    "identityservicesd",
    "networkserviceproxy",
    "App Store",
    "Quick Look",
    "Caches",
    "MobileMeAccounts.plist",
    "pbs.plist",
    "Audio",
    "Logging",
    "Bluetooth",
    "FaceTime",
    "Preview",
    "TextEdit",
    "Safari",
    "Mail",
    "Photos",
    "Music",
    "TV",
    "Notes",
    "Calendars",
    "Reminders",
    "Maps",
    "Siri",
    "Spotlight",
    "Keychains",
    "Preferences",
    "Logs",
    "Containers",
    "Group Containers",
    "LaunchAgents",
    "LaunchDaemons",
    "PreferencePanes",
    "StartupItems",
    "PrivilegedHelperTools",
    "Saved Application State",
    "WebKit",
    "Cookies",
    // The support folders its services keep in the home (Application Support, Caches,
    // Containers, Group Containers).
    "CloudKit",
    "DiskImages",
    "AppleMediaServices",
    "Apple Inc",
    "Accounts",
    "homed",
    "videosubscriptionsd",
    "CallHistoryDB",
    "ConfigurationProfiles",
    "DifferentialPrivacy",
    "locationaccessstored",
    "familycircled",
    "transparencyd",
    "askpermissiond",
};

// Matched as prefixes after systemForm(), unlike the names above, which must match whole: "iCloud"
// also covers "iCloud Drive", compared as "iclouddrive". A short entry added here therefore takes
// in whatever begins with it.
constexpr std::string_view kSystemItemFamilies[] = {
    "MobileSync",      "AddressBook", "Knowledge",    "CloudDocs",    "CallHistory",
    "SyncServices",    "FileProvider", "iCloud",      "CrashReporter", "DiagnosticReports",
    "SpeechSynthesis", "ScreenTime",  "Animoji",      "AppleIntelligence"};

// CUPS is the system's printing: its settings come with the system.
constexpr std::string_view kSystemIdentifierPrefixes[] = {"com.apple.", "group.com.apple.", "org.cups."};

// What the target's system protects of its own, and what it keeps out of that.
constexpr const char* kSystemLocations[] = {
    "/System",
    "/System/Applications",
    "/bin",
    "/sbin",
    "/usr",
    "/etc",
    "/private/etc",
    "/var/db",
    "/private/var/db",
    "/var/run",
    "/private/var/run",
    "/dev",
    "/Library/Apple",
    "/Library/Security",
    "/Library/Keychains",
    "/Library/Preferences/SystemConfiguration",
};
// An exemption lifts the protection inherited from the folder above, for the item and what lies
// below it: /usr protects /usr/bin, while /usr/local/bin is judged afresh.
constexpr const char* kSystemExceptions[] = {"/usr/local"};
// The links the system keeps at the root (to /private/...): protected as links, by their own
// identity; the folders they lead to are judged on their own.
constexpr const char* kSystemLinks[] = {"/etc", "/var", "/tmp"};

// Where the cleans remove what the system's accounts own, outside the homes: the folders the
// catalogue's system caches and logs name, the plug-in folders the maintenance scan switches
// (and their disabled twins), the folders of preferences, jobs, helper tools and startup items
// the uninstaller takes other makers' items from (with the twins the switches make), the
// applications, and other volumes (their trash). Inside each, the protected locations still
// hold (the system's names, its applications, the product's own items).
constexpr const char* kSystemItemPlaces[] = {
    "/Library/Caches",
    "/Library/Logs",
    "/private/var/log",
    "/Library/Spotlight",
    "/Library/Spotlight Disabled",
    "/Library/PreferencePanes",
    "/Library/PreferencePanes Disabled",
    "/Library/Internet Plug-Ins",
    "/Library/Internet Plug-Ins Disabled",
    "/Library/Preferences",
    "/Library/LaunchAgents",
    "/Library/LaunchAgents Disabled",
    "/Library/LaunchDaemons",
    "/Library/LaunchDaemons Disabled",
    "/Library/PrivilegedHelperTools",
    "/Library/PrivilegedHelperTools Disabled",
    "/Library/StartupItems",
    "/Applications",
    "/Volumes",
};
// In this folder and the next three the system's items lie beside other makers', so build() has
// their children judged by name instead of protecting the folder whole.
constexpr const char* kLaunchAgents = "/Library/LaunchAgents";

constexpr const char* kSystemPreferences = "/Library/Preferences";
constexpr const char* kHelperTools = "/Library/PrivilegedHelperTools";
constexpr const char* kLaunchDaemons = "/Library/LaunchDaemons";
constexpr const char* kHomes = "/Users";
constexpr const char* kApplications = "/Applications";

// Texts compared as names are: decomposed when not plain ASCII, case-folded.
std::string nameForm(std::string_view name) {
    // The cast matters where char is signed: a byte of 0x80 or more would be negative and pass as
    // ASCII.
    const bool ascii = std::all_of(name.begin(), name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        // Plain ASCII has nothing to decompose, so folding A to Z by hand gives the form without
        // the Unicode work, and without the locale having a say.
        std::string out(name);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    // Decomposing first makes an accented letter equal whether it was written as one code point or
    // as a letter plus a combining mark.
    return text::foldedCase(text::normalizeNFD(name));
}

// Trimmed of trailing dots and blanks, without blanks, in name form.
std::string systemForm(std::string_view name) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    // With the end already trimmed, "Group Containers. " becomes "groupcontainers". A list entry
    // and a name asked about must both pass through here to compare equal.
    std::string out = nameForm(name);
    std::erase(out, ' ');
    return out;
}

// The item is `text`, or `text` followed by a separator and more ("<label>.plist").
bool namedAfter(std::string_view item, std::string_view text) {
    // An empty text would be a prefix of every item and so protect everything; it matches nothing
    // instead.
    if (text.empty() || item.size() < text.size() || item.compare(0, text.size(), text) != 0)
        return false;
    if (item.size() == text.size()) return true;
    // The index is in range because the equal length has returned above. For the text "abc.tool",
    // "abc.tool.plist" matches, while "abc.toolbox" fails for want of a separator and "abc.tool."
    // for having nothing after it.
    const char c = item[text.size()];
    return item.size() > text.size() + 1 && (c == '.' || c == '-' || c == '_' || c == ' ');
}

// Compares bytes, so the item and the texts must already be in name form. An empty list matches
// nothing.
bool namedAfterAny(std::string_view item, const std::vector<std::string>& texts) {
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& t) { return namedAfter(item, t); });
}

std::string trimmed(const std::string& path) {
    return std::string(withoutTrailingSlash(path));
}

// ---- the product ----

// Never destroyed: a walk on a worker thread may still ask while the process ends.
std::mutex& productMutex() {
    static auto* m = new std::mutex;  // guards the product's identity (productStorage)
    return *m;
}
// Read and written with productMutex() held. An empty value means that productIdentity() answers
// from the main bundle.
std::optional<ProductIdentity>& productStorage() {
    static auto* identity = new std::optional<ProductIdentity>;
    return *identity;
}

// Worked out anew on each call and not stored, so a later setProductIdentity() has nothing to
// undo.
ProductIdentity mainBundleProduct() {
    const Bundle& main = Bundle::main();
    ProductIdentity p;
    p.identifier = main.bundleIdentifier().value_or("com.cleanpurgeable");
    p.bundlePath = main.bundlePath();
    // The label needs its own entry because namedAfter() wants a separator after a match: the
    // identifier "abc.app" alone would not cover "abc.appHelper.plist".
    p.helperLabels = {p.identifier + "Helper", "Quorvex"};
    return p;
}

// Puts names in the form namedAfterAny() compares in.
std::vector<std::string> nameForms(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& n : names)
        if (!n.empty()) out.push_back(nameForm(n));
    return out;
}

// The homes a product keeps its preferences and support folder in: every folder of /Users and
// the login's own.
std::vector<std::string> homes() {
    // Entries of /Users are taken unchecked, files included; one without a Library folder drops
    // out later, when build() finds nothing at the path. If /Users cannot be opened or listed, the
    // login's own home is still returned.
    std::vector<std::string> out;
    if (auto users = openFolderNoFollow(kHomes))
        if (auto names = listFolder(users->get()))
            for (const auto& n : *names) out.push_back(joinedPath(kHomes, n));
    // The login's home may lie outside /Users, so it is added unless the listing already gave it.
    const std::string own = trimmed(NSHomeDirectory());
    if (!own.empty() && std::find(out.begin(), out.end(), own) == out.end()) out.push_back(own);
    return out;
}

// ---- reading a bundle's identifier without following links ----

constexpr size_t kInfoListBytes = 1 << 20;

// Opens each part from the descriptor of the folder before it, so that the parts belong to one
// bundle even if a path above is renamed meanwhile. Any part that is absent, unreadable or of the
// wrong type yields no identifier.
std::optional<std::string> bundleIdentifierAt(int folderFd, const std::string& name) {
    auto bundle = openFolderAt(folderFd, name);
    if (!bundle) return std::nullopt;
    auto contents = openFolderAt(bundle->get(), "Contents");
    if (!contents) return std::nullopt;
    // Without O_NONBLOCK, opening a FIFO of this name that has no writer would hang the walk.
    auto info = openAt(contents->get(), "Info.plist", O_RDONLY | O_NONBLOCK);
    if (!info) return std::nullopt;
    auto bytes = readAll(info->get(), kInfoListBytes);  // a FIFO or device is refused
    if (!bytes) return std::nullopt;
    auto list = parsePlist(*bytes, nullptr, PlistLimits::outsideList());
    const PlistDict* dict = list ? list->asDict() : nullptr;
    const PlistValue* id = dict ? dict->find("CFBundleIdentifier") : nullptr;
    if (!id || !id->asString()) return std::nullopt;
    return *id->asString();
}

// The length test keeps the subtraction from wrapping on short names, and leaves out an item
// called just ".app". "Foo.APP" counts.
bool applicationName(const std::string& name) {
    return name.size() > 4 && nameForm(std::string_view(name).substr(name.size() - 4)) == ".app";
}

// ---- batches and the last snapshot ----

// A folder a snapshot looked in, as it was before the look: any entry made, removed or
// renamed in it since changes its times.
struct Stamp {
    std::string host;
    // An absent folder is stamped as well, so that its appearing later makes the snapshot stale.
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    // Nanoseconds since the epoch, seconds and fraction in one number: 2 s and 5 ns give
    // 2000000005.
    std::int64_t modified = 0, changed = 0;

    static Stamp of(const std::string& host) {
        Stamp s;
        s.host = host;
        struct stat st;
        // lstat() stamps a link itself rather than its target. Any failure, not just a missing
        // item, is recorded as absent, with the other fields left at zero.
        if (::lstat(host.c_str(), &st) != 0) return s;
        s.present = true;
        s.device = st.st_dev;
        s.inode = st.st_ino;
        s.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        s.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
        return s;
    }
    // Two absent stamps are equal, since their remaining fields are all zero; a folder deleted and
    // made again normally differs by inode or times.
    bool still() const {
        Stamp now = of(host);
        return now.present == present && now.device == device && now.inode == inode &&
               now.modified == modified && now.changed == changed;
    }
};

// A snapshot together with the inputs it was built from, so that it can be tested for staleness
// without being rebuilt.
struct LastSnapshot {
    std::string root, home;
    ProductIdentity product;
    std::vector<Stamp> stamps;
    std::shared_ptr<const ProtectedLocations> snapshot;

    // Called with the batches mutex held. The comparisons in memory come first, and the lstat()
    // per stamped folder runs only when they all agree. An entry never built has no snapshot and
    // so is not valid.
    bool stillValid() const {
        return snapshot && root == fileSystemRoot() && home == NSHomeDirectory() &&
               product == productIdentity() &&
               std::all_of(stamps.begin(), stamps.end(), [](const Stamp& s) { return s.still(); });
    }
};

struct Batches {
    std::mutex m;  // guards open, held and last
    // The number of ProtectedLocationsBatch objects alive, on all threads together.
    int open = 0;
    // Both arrays are indexed by ProtectionScope. A held snapshot is handed out unchecked while a
    // batch is open; the one in `last` outlives batches but is checked against the disk before
    // use.
    std::shared_ptr<const ProtectedLocations> held[2];
    LastSnapshot last[2];
};
Batches& batches() {
    static auto* b = new Batches;  // never destroyed, as above
    return *b;
}

}  // namespace

// ---- names ----

bool isSystemOwnedName(std::string_view name) {
    // Built once, on first use, which the language makes safe between threads. The entries go
    // through systemForm() just as the name asked about does.
    static const std::unordered_set<std::string> names = [] {
        std::unordered_set<std::string> set;
        for (auto n : kSystemItemNames) set.insert(systemForm(n));
        return set;
    }();
    static const std::vector<std::string> families = [] {
        std::vector<std::string> list;
        for (auto n : kSystemItemFamilies) list.push_back(systemForm(n));
        return list;
    }();
    const std::string form = systemForm(name);
    // The prefixes are compared as written, not through systemForm(), so an entry must be lower
    // case and free of blanks to match anything.
    if (std::any_of(std::begin(kSystemIdentifierPrefixes), std::end(kSystemIdentifierPrefixes),
                    [&](std::string_view p) { return text::hasPrefix(form, p); }))
        return true;
    // The plain names must match whole: "Dock" covers "dock." but not "Dockyard". Only the
    // families match as prefixes.
    return names.count(form) > 0 ||
           std::any_of(families.begin(), families.end(),
                       [&](const std::string& f) { return text::hasPrefix(form, f); });
}

// Looked up with the identifier exactly as the bundle states it, so upper and lower case matter
// here, unlike in the names above.
const std::unordered_set<std::string>& systemApplicationIdentifiers() {
    static const std::unordered_set<std::string> ids = {
        "com.apple.siri.launcher",
        "com.apple.Music",
        "com.apple.findmy",
        "com.apple.QuickTimePlayerX",
        "com.apple.Chess",
        "com.apple.PhotoBooth",
        "com.apple.iBooksX",
        "com.apple.Notes",
        "com.apple.Image_Capture",
        "com.apple.Home",
        "com.apple.Preview",
        "com.apple.news",
        "com.apple.TextEdit",
        "com.apple.podcasts",
        "com.apple.TV",
        "com.apple.stocks",
        "com.apple.mail",
        "com.apple.Dictionary",
        "com.apple.AddressBook",
        "com.apple.backup.launcher",
        "com.apple.airport.airportutility",
        "com.apple.VoiceOverUtility",
        "com.apple.Terminal",
        "com.apple.ActivityMonitor",
        "com.apple.screenshot.launcher",
        "com.apple.grapher",
        "com.apple.audio.AudioMIDISetup",
        "com.apple.SystemProfiler",
        "com.apple.keychainaccess",
        "com.apple.MigrateAssistant",
        "com.apple.ScriptEditor2",
        "com.apple.ColorSyncUtility",
        "com.apple.Console",
        "com.apple.DiskUtility",
        "com.apple.BluetoothFileExchange",
        "com.apple.bootcampassistant",
        "com.apple.DigitalColorMeter",
        "com.apple.FontBook",
        "com.apple.FaceTime",
        "com.apple.Maps",
        "com.apple.exposelauncher",
        "com.apple.Stickies",
        "com.apple.Photos",
        "com.apple.MobileSMS",
        "com.apple.calculator",
        "com.apple.VoiceMemos",
        "com.apple.launchpad.launcher",
        "com.apple.reminders",
        "com.apple.AppStore",
        "com.apple.Automator",
        "com.apple.iCal",
        "com.apple.systempreferences",
        "com.apple.Safari",
    };
    return ids;
}

// ---- the product ----

ProductIdentity productIdentity() {
    {
        // The lock covers just the copy. It is released before the main bundle is asked, so bundle
        // work never runs under it, and the caller's copy stays intact if another thread sets a
        // new identity.
        std::lock_guard<std::mutex> lock(productMutex());
        if (productStorage()) return *productStorage();
    }
    return mainBundleProduct();
}

// An empty value brings back the main bundle's identity. The cached snapshot notices the change by
// comparing products, but one held by an open batch stays in use until the batch ends.
void setProductIdentity(std::optional<ProductIdentity> identity) {
    std::lock_guard<std::mutex> lock(productMutex());
    productStorage() = std::move(identity);
}

// Answers from the text of the path alone, without looking at the disk, so it also works for items
// that no longer exist. It tests the item and then each folder above it, stopping at "/", whose
// length is 1.
bool productsOwn(const std::string& logicalPath) {
    const ProductIdentity product = productIdentity();
    const std::vector<std::string> labels = nameForms(product.helperLabels);
    const std::vector<std::string> ids = nameForms({product.identifier});
    const std::string bundle = nameForm(trimmed(product.bundlePath));
    // The item, or a folder above it, is one of the product's.
    for (std::string path = trimmed(logicalPath); path.size() > 1; path = folderAsSent(path)) {
        const std::string form = nameForm(path);
        if (!bundle.empty() && form == bundle) return true;
        // For "/Library/LaunchDaemons/abc.plist" the folder is "/library/launchdaemons" and the
        // name "abc.plist", which matches a label "abc".
        const std::string folder = nameForm(folderAsSent(path)), name = nameForm(leafAsSent(path));
        if ((folder == nameForm(kHelperTools) || folder == nameForm(kLaunchDaemons) ||
             folder == nameForm(kSystemPreferences)) &&
            namedAfterAny(name, labels))
            return true;
        // Matching on the folder's ending finds these folders in any home, wherever the home lies,
        // without listing the homes.
        if ((text::hasSuffix(folder, "/library/preferences") ||
             text::hasSuffix(folder, "/library/application support")) &&
            (namedAfterAny(name, ids) || namedAfterAny(name, labels)))
            return true;
    }
    return false;
}

// ---- the snapshot ----

std::string belongsToTheSystemText(const std::string& name) {
    return "“" + name + "” belongs to the system";
}

std::string holdsSystemLocationText(const std::string& name) {
    return "“" + name + "” holds a location the system owns";
}

std::string belongsToTheSystemOrAnotherUserText(const std::string& name) {
    return "“" + name + "” belongs to the system or another user";
}

// Both the number and the wording must match. Calling each builder with an empty name and cutting
// the opening quote leaves, for instance, "” belongs to the system", which ends such a refusal
// whatever the item is called. Since the builders supply the wording, a changed sentence is still
// recognised here.
bool isBelongsToTheSystem(const SystemError& error) {
    if (error.number != kBelongsToTheSystemError) return false;
    // Each refusal's text as its builder writes it, after the opening quote of the name.
    for (auto written :
         {belongsToTheSystemText, holdsSystemLocationText, belongsToTheSystemOrAnotherUserText})
        if (text::hasSuffix(error.text, written("").substr(std::string_view("“").size())))
            return true;
    return false;
}

// Fills a snapshot while nobody else can see it, then hands it out as const, so that walks on
// several threads can read it without a lock.
class ProtectedLocationsBuilder {
  public:
    static LastSnapshot build(ProtectionScope scope) {
        LastSnapshot last;
        // The inputs are recorded before the disk is looked at, so a change during the build shows
        // up as a difference at the next stillValid().
        last.root = fileSystemRoot();
        last.home = NSHomeDirectory();
        last.product = productIdentity();
        auto made = std::make_shared<ProtectedLocations>();
        ProtectedLocations& l = *made;
        // Every folder on the way to a path, stamped before it is looked in.
        auto stampAbove = [&](const std::string& path) {
            // For "/Library/Caches" this stamps "/" and "/Library" but not the last part, because
            // a folder's times tell of changes to its entries.
            for (size_t slash = 0; slash != std::string::npos; slash = path.find('/', slash + 1)) {
                const std::string host = toHostPath(slash == 0 ? "/" : path.substr(0, slash));
                // The first stamp of a folder is kept. A second one taken later could hide a
                // change made since the first look into it.
                if (std::none_of(last.stamps.begin(), last.stamps.end(),
                                 [&](const Stamp& s) { return s.host == host; }))
                    last.stamps.push_back(Stamp::of(host));
            }
        };
        auto at = [&](const std::string& path) -> std::optional<ProtectedLocations::Identity> {
            // Stamping comes before the stat: a change in between then makes the snapshot stale,
            // where the other order would miss it. The stamps also reveal the later creation of a
            // path that is absent now.
            stampAbove(path);
            auto st = statNoFollow(path, LeafMatch::folded);
            if (!st) return std::nullopt;
            return ProtectedLocations::Identity{st->device, st->inode};
        };
        // The folders above a protected location that is there: each holds it.
        auto holdAbove = [&](const std::string& path) {
            for (std::string above = folderAsSent(trimmed(path));; above = folderAsSent(above)) {
                if (auto st = statNoFollow(above, LeafMatch::folded))
                    l.holders_.insert({st->device, st->inode});
                // The root itself is entered before the loop ends, so "/" counts as a holder too.
                if (above == "/") break;
            }
        };
        auto mark = [&](const std::string& path, ProtectedLocations::Mark m) {
            if (auto id = at(path)) {
                // A later mark for the same device and inode replaces the earlier one. An exempt
                // item gives the folders above it nothing to hold.
                l.marks_[*id] = m;
                if (m == ProtectedLocations::Mark::protect) holdAbove(path);
            }
        };
        // A folder whose items are protected by name holds them.
        auto name = [&](const std::string& path, std::uint8_t rules) {
            if (auto id = at(path)) {
                // Rules add up: /Library/Preferences gets the system's names below and, in the
                // wider scope, the helper names as well.
                l.named_[*id] |= rules;
                l.holders_.insert(*id);
                holdAbove(path);
            }
        };
        for (const char* p : kSystemLocations) mark(p, ProtectedLocations::Mark::protect);
        for (const char* p : kSystemExceptions) mark(p, ProtectedLocations::Mark::exempt);
        for (const char* p : kSystemLinks) {
            stampAbove(p);
            // Only a link is marked here. A real folder of this name would pass its protection to
            // everything below it.
            if (auto st = statNoFollow(p, LeafMatch::folded); st && st->isLink())
                l.marks_[{st->device, st->inode}] = ProtectedLocations::Mark::protect;
        }
        for (const char* p : kSystemItemPlaces)
            if (auto id = at(p)) l.allowed_.insert(*id);
        if (auto id = at(kHomes)) l.homes_ = *id;
        // These rules judge the items directly in the folder; the folder itself gets no mark.
        name(kSystemPreferences, ProtectedLocations::systemNames);
        // The system's own jobs and helpers lie among other makers' ones.
        name(kLaunchDaemons, ProtectedLocations::systemNames);
        name(kLaunchAgents, ProtectedLocations::systemNames);
        name(kHelperTools, ProtectedLocations::systemNames);
        // The folder of the applications holds the system's own (found by identifier).
        if (auto id = at(kApplications)) l.holders_.insert(*id);
        // In the other scope the product's bundle, preferences and helpers get no rules of their
        // own and are judged like any other item.
        if (scope == ProtectionScope::everything) {
            const ProductIdentity& product = last.product;
            // The trailing slash makes the stamps include /Users itself and not just "/", so a
            // home added or removed later makes the snapshot stale.
            stampAbove(std::string(kHomes) + "/");
            l.helperNames_ = nameForms(product.helperLabels);
            l.productNames_ = nameForms({product.identifier});
            // Kept as written, since mark() compares it exactly with the identifier read from a
            // bundle.
            l.productIdentifier_ = product.identifier;
            name(kSystemPreferences, ProtectedLocations::helperNames);
            name(kHelperTools, ProtectedLocations::helperNames);
            name(kLaunchDaemons, ProtectedLocations::helperNames);
            for (const auto& home : homes()) {
                name(home + "/Library/Preferences",
                     ProtectedLocations::productNames | ProtectedLocations::helperNames);
                name(home + "/Library/Application Support", ProtectedLocations::productNames);
            }
            if (!product.bundlePath.empty())
                mark(product.bundlePath, ProtectedLocations::Mark::protect);
        }
        last.snapshot = std::move(made);
        return last;
    }
};

// The lock is held through the check and the build, so threads asking together wait for one
// snapshot instead of each building their own. The pointer returned keeps that snapshot alive
// after a newer one replaces it.
std::shared_ptr<const ProtectedLocations> ProtectedLocations::current(ProtectionScope scope) {
    Batches& b = batches();
    std::lock_guard<std::mutex> lock(b.m);
    auto& held = b.held[static_cast<int>(scope)];
    // Inside a batch the disk is not looked at again: changes made during the batch, its own
    // included, do not trigger a rebuild for each item.
    if (b.open > 0 && held) return held;
    auto& last = b.last[static_cast<int>(scope)];
    if (!last.stillValid()) last = ProtectedLocationsBuilder::build(scope);
    if (b.open > 0) held = last.snapshot;
    return last.snapshot;
}

ProtectedLocations::Mark ProtectedLocations::mark(int folderFd, const FileStatus& folder,
                                                  const std::string& name,
                                                  const FileStatus& item) const {
    // Identity decides first, so an exemption or protection set by build() holds whatever the item
    // is called. The name rules follow, and the bundle's identifier comes last because it means
    // opening and parsing a file.
    if (auto it = marks_.find({item.device, item.inode}); it != marks_.end()) return it->second;
    if (auto it = named_.find({folder.device, folder.inode}); it != named_.end()) {
        const std::uint8_t rules = it->second;
        // An item "com.apple.x.plist" in /Library/LaunchDaemons is protected here, while another
        // maker's job beside it goes on to the next rules.
        if ((rules & systemNames) && isSystemOwnedName(name)) return Mark::protect;
        if (rules & (helperNames | productNames)) {
            const std::string form = nameForm(name);
            if ((rules & helperNames) && namedAfterAny(form, helperNames_)) return Mark::protect;
            if ((rules & productNames) && namedAfterAny(form, productNames_)) return Mark::protect;
        }
    }
    // Applies in whatever folder the application lies, so a system application is recognised
    // outside /Applications too.
    if (item.isFolder() && applicationName(name))
        if (auto id = bundleIdentifierAt(folderFd, name);
            id && (systemApplicationIdentifiers().count(*id) ||
                   (!productIdentifier_.empty() && *id == productIdentifier_)))
            return Mark::protect;
    return Mark::none;
}

ProtectedLocationsBatch::ProtectedLocationsBatch() {
    Batches& b = batches();
    std::lock_guard<std::mutex> lock(b.m);
    // Opening a batch takes no snapshot yet; the first current() for a scope does. Batches may
    // nest or overlap between threads, as only the count matters.
    ++b.open;
}

ProtectedLocationsBatch::~ProtectedLocationsBatch() {
    Batches& b = batches();
    std::lock_guard<std::mutex> lock(b.m);
    // The last batch to close drops the held snapshots. Walks still using one have their own
    // reference, and `last` keeps its copy for the next check.
    if (--b.open == 0)
        for (auto& held : b.held) held.reset();
}

// Must be called for each item in order from "/" down, since both the place and the protection
// carry over from one step to the next.
void ProtectedPath::step(int folderFd, const FileStatus& folder, const std::string& name,
                         const FileStatus& item) {
    // The place is taken from the folder, not the item, and once found it stays for the rest of
    // the path.
    if (place_ == Place::outside) {
        if (locations_->holdsHomes(folder))
            place_ = Place::home;
        else if (locations_->mayRemoveSystemItemsIn(folder))
            place_ = Place::allowed;
    }
    // The last mark met on the way wins: for /usr/local/bin, /usr sets the protection, /usr/local
    // clears it, and bin has no mark and leaves it cleared.
    switch (locations_->mark(folderFd, folder, name, item)) {
        case ProtectedLocations::Mark::protect:
            below_ = true;
            break;
        case ProtectedLocations::Mark::exempt:
            below_ = false;
            break;
        case ProtectedLocations::Mark::none:
            break;
    }
}

// The folders above the last item changed on this thread while a KeptParentFolders lives:
// descriptors[0] is "/", descriptors[k] the folder names[k-1] in descriptors[k-1], as the
// walk found it (statuses[k]).
struct KeptChain {
    std::string above;  // the logical path of the folder, as asked
    ProtectionScope scope = ProtectionScope::everything;
    // Compared by pointer, so a rebuilt snapshot puts the chain out of use even if its content is
    // the same.
    std::shared_ptr<const ProtectedLocations> snapshot;
    std::vector<UniqueFd> descriptors;
    std::vector<std::string> names;
    std::vector<FileStatus> statuses;
};

namespace {

// The chain of the innermost KeptParentFolders alive on this thread, or null. Being per thread it
// needs no lock, but the object must be destroyed on the thread that made it, in reverse order of
// creation.
thread_local KeptChain* tKept = nullptr;

// Device and inode alone would not tell a bind mount of the same folder from the original, so the
// mount is compared as well.
bool sameFolder(const FileStatus& now, const FileStatus& walked) {
    return now.isFolder() && now.device == walked.device && now.inode == walked.inode &&
           now.mountId == walked.mountId && now.mountRoot == walked.mountRoot;
}

}  // namespace

// A nested object starts with an empty chain of its own; the outer one is untouched and comes back
// into use afterwards.
KeptParentFolders::KeptParentFolders()
    : chain_(std::make_unique<KeptChain>()), previous_(tKept) {
    tKept = chain_.get();
}

KeptParentFolders::~KeptParentFolders() {
    // The pointer is put back before the member chain_ is freed, so tKept does not point at a dead
    // chain.
    tKept = previous_;
}

// Gives the open parent folder and the leaf's name, so that the caller can act relative to the
// descriptor that was judged. *locations is set even on failure, *leafStatus only when the leaf
// exists and passed, and *keepsSystemItems only on success. A missing leaf outside protected
// folders is no refusal.
Result<ParentFolder> openParentToChange(const std::string& logicalPath, LeafMatch leaf,
                                        ProtectionScope scope,
                                        std::shared_ptr<const ProtectedLocations>* locations,
                                        bool* keepsSystemItems,
                                        std::optional<FileStatus>* leafStatus) {
    // One snapshot serves the whole walk, so that all its steps are judged by the same rules.
    auto snapshot = ProtectedLocations::current(scope);
    if (locations) *locations = snapshot;
    ProtectedPath path(snapshot);
    // The status of the item at the previous step, which is the parent of the next one; it starts
    // as that of "/".
    std::optional<FileStatus> folder;
    std::string refused;
    bool systemItem = false;
    if (leafStatus) leafStatus->reset();
    // One step of the walk, the item at the step looked at as `st`.
    auto step = [&](int parentFd, const std::string& name, bool isLeaf,
                    const Result<FileStatus>& st) -> bool {
        if (!st) {
            // Nothing there to look at: below a protected folder it is still the system's.
            if (path.below()) refused = name;
            return !path.below();
        }
        path.step(parentFd, *folder, name, *st);
        // Only the leaf is refused. Stopping at a protected folder on the way would make an exempt
        // one below it, such as /usr/local, unreachable.
        if (isLeaf && path.below()) {
            refused = name;
            return false;
        }
        if (isLeaf && path.keepsSystemItems() && systemAccountOwns(st->owner)) {
            // `refused` stays empty here, which makes refusal() choose the wording about the
            // system or another user.
            systemItem = true;
            return false;
        }
        if (isLeaf && leafStatus) *leafStatus = *st;
        folder = *st;
        return true;
    };
    // The reuse below looks the leaf up by the name as given, so it serves exact matching only.
    KeptChain* kept = leaf == LeafMatch::exact ? tKept : nullptr;
    const std::string whole = trimmed(logicalPath);
    const std::string above = folderAsSent(whole), name = leafAsSent(whole);
    // `refused` serves just as a flag here: the text names the item asked for, by its spelling in
    // the path.
    auto refusal = [&]() -> SystemError {
        return SystemError{kBelongsToTheSystemError, !refused.empty()
                                                         ? belongsToTheSystemText(name)
                                                         : belongsToTheSystemOrAnotherUserText(name)};
    };
    std::optional<ParentFolder> parent;
    if (kept && !kept->descriptors.empty() && kept->above == above && kept->scope == scope &&
        kept->snapshot == snapshot && !name.empty() && name != "." && name != "..") {
        // The same folder as the last item: each folder on the way looked at again from its
        // open parent, still the one opened, and the same steps taken, not opened again.
        bool same = true;
        folder = kept->statuses[0];
        for (size_t k = 1; same && k < kept->descriptors.size(); ++k) {
            const int parentFd = kept->descriptors[k - 1].get();
            auto st = statAt(parentFd, kept->names[k - 1]);
            // The order of these tests matters: step() changes the walk's state, so it runs only
            // after the name has been shown to lead to the same folder as before.
            same = st && sameFolder(*st, kept->statuses[k]) &&
                   step(parentFd, kept->names[k - 1], false, st);
        }
        if (same) {
            const int fd = kept->descriptors.back().get();
            if (!step(fd, name, true, statAt(fd, name))) return refusal();
            // The caller gets a descriptor of its own to close, while the chain keeps its one for
            // the next item. The close-on-exec flag keeps the copy out of child processes.
            UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
            if (!copy) return systemError(errno, "cannot open the folder of", logicalPath);
            parent = ParentFolder{std::move(copy), name};
        } else {
            // Something on the way changed: the whole walk again, from "/".
            path = ProtectedPath(snapshot);
            // Steps already taken may have left a place or a protection behind, which would
            // otherwise carry over into the new walk.
            folder.reset();
            refused.clear();
            systemItem = false;
        }
    }
    if (!parent) {
        // Gathered apart from the chain in use, which is replaced only once the walk is known to
        // be complete.
        KeptChain fresh;
        bool keeping = kept != nullptr;
        auto visit = [&](int parentFd, const std::string& name, int openedFd) -> bool {
            // The first call supplies the starting folder, which has no step of its own but is
            // needed as the parent of the first item.
            if (!folder) {
                auto st = statOf(parentFd);
                if (!st) return true;
                folder = *st;
                if (keeping) {
                    fresh.descriptors.emplace_back(::fcntl(parentFd, F_DUPFD_CLOEXEC, 0));
                    fresh.statuses.push_back(*st);
                }
            }
            // An opened folder is looked at through its descriptor, so the status is that of the
            // very folder opened, even if the name leads elsewhere by now. A negative descriptor
            // marks the leaf, which is looked at by name.
            auto st = openedFd >= 0 ? statOf(openedFd) : statAt(parentFd, name);
            if (keeping && openedFd >= 0) {
                if (st) {
                    fresh.descriptors.emplace_back(::fcntl(openedFd, F_DUPFD_CLOEXEC, 0));
                    fresh.names.push_back(name);
                    fresh.statuses.push_back(*st);
                } else {
                    keeping = false;
                }
            }
            return step(parentFd, name, openedFd < 0, st);
        };
        auto walked = openParentNoFollow(logicalPath, leaf, visit);
        // A walk that fails below a protected folder is reported as a refusal instead of as the
        // plain error it met.
        if (!walked && path.below() && refused.empty()) refused = name;
        // Tested before the walk's own result, so the caller learns the reason for a stop that
        // step() asked for.
        if (!refused.empty() || systemItem) return refusal();
        if (kept) {
            // Only a walk that opened every folder, each kept, is used again.
            keeping = keeping && walked && walked->leaf == name &&
                      fresh.descriptors.size() == fresh.names.size() + 1 &&
                      std::all_of(fresh.descriptors.begin(), fresh.descriptors.end(),
                                  [](const UniqueFd& fd) { return fd.valid(); });
            if (keeping) {
                fresh.above = above;
                fresh.scope = scope;
                fresh.snapshot = snapshot;
                *kept = std::move(fresh);
            } else {
                *kept = KeptChain();
            }
        }
        if (!walked) return walked;
        parent = std::move(*walked);
    }
    if (keepsSystemItems) *keepsSystemItems = path.keepsSystemItems();
    return std::move(*parent);
}

// Success means only that no protection applies: other errors, such as a missing folder, are left
// for the operation itself to meet. The folder opened for the test is closed again on return.
Result<void> refuseProtected(const std::string& logicalPath, ProtectionScope scope,
                             LeafMatch leaf) {
    auto parent = openParentToChange(logicalPath, leaf, scope);
    if (!parent && isBelongsToTheSystem(parent.error())) return parent.error();
    return {};
}

// For operations that take a folder with everything in it. /private, for example, must be refused
// for holding /private/etc even where the folder itself would pass.
Result<ParentFolder> openParentToCarry(const std::string& logicalPath, LeafMatch leaf,
                                       ProtectionScope scope) {
    std::shared_ptr<const ProtectedLocations> locations;
    auto parent = openParentToChange(logicalPath, leaf, scope, &locations);
    // What it would carry is said first, also of a folder the system's accounts own.
    auto item =
        parent ? statAt(parent->folder.get(), parent->leaf) : statNoFollow(logicalPath, leaf);
    // When the parent was refused, the item was looked up by its path, and the more telling text
    // replaces that refusal. Errors of another kind are passed on as they are.
    if (locations && item && item->isFolder() && locations->holdsProtected(*item) &&
        (parent || isBelongsToTheSystem(parent.error())))
        return SystemError{kBelongsToTheSystemError,
                           holdsSystemLocationText(leafAsSent(trimmed(logicalPath)))};
    return parent;
}

// Like refuseProtected(), but also refuses a folder that holds a protected location.
Result<void> refuseCarried(const std::string& logicalPath, ProtectionScope scope, LeafMatch leaf) {
    auto parent = openParentToCarry(logicalPath, leaf, scope);
    if (!parent && isBelongsToTheSystem(parent.error())) return parent.error();
    return {};
}

}  // namespace platform
