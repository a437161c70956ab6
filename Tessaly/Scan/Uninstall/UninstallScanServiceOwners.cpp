// Who owns an item of the common folders: the one rule the related-file search and the
// leftovers share, and the listing of every installed bundle it is asked against.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <string_view>

#include "Platform/Base/PathParts.h"
#include "Platform/Encoding/PropertyList.h"
#include "Platform/FileSystem/NoFollow.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/ProtectedLocations.h"
#include "Platform/Foundation/SearchPaths.h"
#include "Platform/Text/Text.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Scan/Uninstall/UninstallMatching.h"
#include "Tessaly/Scan/Uninstall/UninstallScanService.h"
#include "Tessaly/Units/LogService.h"
#include "Tessaly/Units/TerminalUtils.h"

namespace tessaly::uninstall {
namespace {

namespace text = platform::text;

bool isSeparator(char c) {
    return c == '.' || c == '-' || c == '_' || c == ' ';
}

// The item is `text`, or (unless only equality counts) `text`, a separator and more.
bool namedAfter(const std::string& item, const std::string& text, bool equalityOnly) {
    // Both texts must be folded alike by the caller, as the comparison is byte for byte. An empty
    // text would be a prefix of everything, so it matches nothing.
    if (text.empty() || item.size() < text.size() || item.compare(0, text.size(), text) != 0)
        return false;
    if (item.size() == text.size()) return true;
    // The separator keeps "com.example.editor" (18 bytes) from matching "com.example.editorial",
    // where byte 18 is "i", while "com.example.editor.plist" matches at ".". Something must follow
    // the separator, so "editor-" is not named after "editor".
    return !equalityOnly && item.size() > text.size() + 1 && isSeparator(item[text.size()]);
}

// At least three dot-separated components, none empty ("com.example.foo").
bool usableIdentifier(const std::string& identifier) {
    if (identifier.empty()) return false;
    auto parts = text::split(identifier, ".");
    // With two components, "com.example" would be a prefix of whatever that vendor names, and one
    // application would claim the files of its siblings.
    return parts.size() >= 3 &&
           std::none_of(parts.begin(), parts.end(), [](const auto& p) { return p.empty(); });
}

// Characters as people count them: combining marks belong to the letter before.
size_t characters(const std::string& s) {
    size_t n = 0;
    for (size_t at = 0; at < s.size(); ++at) {
        // A byte of the form 10xxxxxx continues a UTF-8 sequence whose first byte was already
        // looked at.
        if ((static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) continue;
        auto c = text::codePointAt(s, at);
        // A byte where no code point can be read still counts as one, so a damaged name is not
        // measured as empty.
        if (!c || !text::extendsCharacter(*c)) ++n;
    }
    return n;
}

// 2 to 6 ASCII lower-case letters: what begins an identifier ("com", "org", "io", "de").
bool readsLikeDomainLabel(std::string_view s) {
    // Case matters here: "zoom" qualifies and "Zoom" does not, so callers must pass the text
    // before folding it.
    return s.size() >= 2 && s.size() <= 6 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// The text begins with `prefix` (lowercase ASCII), in any case.
bool beginsWithAnyCase(const std::string& s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    // Just the text is lowered, not the prefix. The cast is needed because std::tolower is
    // undefined for negative values, which bytes above 127 become where char is signed.
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

}  // namespace

// An application as it claims: its identifier and names (folded or not), with what the
// original texts allow.
struct Claimant {
    // Tells Owners::ownedBy which claimants are the asking application itself, so that it does not
    // compete with its own entry.
    std::string key;
    std::string identifier;  // "" when it claims nothing by identifier
    bool apple = false;
    struct Name {
        std::string text;
        // The name claims an item of exactly that name but does not serve as a prefix; a loose
        // claim ignores this.
        bool equalityOnly = false;
        bool identifierLike = false;
    };
    std::vector<Name> names;

    Claimant(const Owner& o, bool folded) : key(o.key) {
        // An identifier of fewer than three components leaves the field empty, and the application
        // then claims by its names alone.
        if (usableIdentifier(o.identifier))
            identifier = folded ? text::foldedCase(o.identifier) : o.identifier;
        // Read from the owner's identifier, not from the field above, which may have stayed empty.
        apple = beginsWithAnyCase(o.identifier, "com.apple.");
        for (const auto& raw : o.names) {
            const std::string name = trimmedName(raw);
            if (name.empty()) continue;
            // A short name or one an identifier could begin with ("com", "zoom") is no prefix.
            const bool identifierLike = readsLikeIdentifier(name);
            // The shape is judged before folding. "Mail" has four characters and a capital, so it
            // may be a prefix; its folded form "mail" would read like a domain label and be held
            // to equality.
            const bool equalityOnly =
                characters(name) < 4 || identifierLike || readsLikeDomainLabel(name);
            names.push_back({folded ? text::foldedCase(name) : name, equalityOnly, identifierLike});
        }
    }
};

namespace {

// An item's name as it is claimed: trimmed, folded or not, with its shape read from the
// original.
struct ItemName {
    // Keeps an extension such as ".plist"; namedAfter accepts it as a separator and more.
    std::string text;
    bool identifierLike = false;
    bool appleName = false;
    bool shared = false;

    ItemName(const std::string& itemPath, bool folded) {
        const std::string name = trimmedName(comparable(lastComponent(itemPath)));
        identifierLike = readsLikeIdentifier(name);
        // Wider than the claimant's test, which wants the dot after "com.apple" too: an item named
        // just "com.apple" is also closed to other vendors' applications.
        appleName = beginsWithAnyCase(name, "com.apple");
        shared = parentPath(itemPath) == kSharedFolder;
        text = folded ? text::foldedCase(name) : name;
    }
};

// How closely the claimant claims the item: the length of the identifier or name it matches,
// 0 when neither does. A loose claim is what an application may own: every name counts as a
// prefix, whatever it or the item reads like, so that nothing of it is taken for a leftover.
size_t claim(const Claimant& c, const ItemName& item, bool loose = false) {
    // This bar holds for loose claims as well, so an application of another vendor cannot claim a
    // com.apple item through a name.
    if (item.text.empty() || (item.appleName && !c.apple)) return 0;
    // People's shared folder: only the identifier itself names an application's item there.
    if (item.shared)
        return !c.identifier.empty() && item.text == c.identifier ? c.identifier.size() : 0;
    // The longest match wins. With identifier "com.example.editor" and name "Editor", both folded,
    // the item "com.example.editor.helper" scores 18 and "editor data" scores 6, the length of
    // "editor". Owners::ownedBy weighs rival applications by these numbers.
    size_t best = 0;
    if (namedAfter(item.text, c.identifier, false)) best = c.identifier.size();
    for (const auto& name : c.names) {
        // A name that reads like an identifier is some vendor's: only the application shown by
        // that very name ("zoom.us") claims it, and only when it is named exactly so.
        if (item.identifierLike && !loose) {
            if (name.identifierLike && item.text == name.text)
                best = std::max(best, name.text.size());
            continue;
        }
        if (namedAfter(item.text, name.text, name.equalityOnly && !loose))
            best = std::max(best, name.text.size());
    }
    return best;
}

void logRefusal(const std::string& line) {
    LogService::shard().log(LogService::LogLevel::Info, line);
}

// Compared without case in withoutKnownExtension, so the capital in ".savedState" does no harm.
constexpr std::string_view kKnownExtensions[] = {".plist", ".savedState", ".log", ".binarycookies",
                                                 ".db",    ".sqlite",     ".app"};

// Spaces and underscores fail, as do letters beyond ASCII, so "com.example.my app" does not read
// like an identifier.
bool isIdentifierLabel(std::string_view label) {
    return !label.empty() && std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-';
    });
}

}  // namespace

// Works from the end, so "Editor. ." becomes "Editor". A name made of dots and spaces alone ends
// up empty, which the claim rules take as claiming nothing and being claimed by nobody.
std::string trimmedName(std::string name) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    return name;
}

std::string withoutKnownExtension(std::string name) {
    // One extension comes off at most: "com.example.db.plist" becomes "com.example.db" and keeps
    // its ".db". A name that is nothing but an extension stays whole, as the size must be greater.
    for (std::string_view extension : kKnownExtensions)
        if (name.size() > extension.size() &&
            text::foldedCase(name.substr(name.size() - extension.size())) ==
                text::foldedCase(extension)) {
            name.resize(name.size() - extension.size());
            break;
        }
    return name;
}

bool readsLikeIdentifier(const std::string& rawName) {
    const std::string name = withoutKnownExtension(trimmedName(rawName));
    auto labels = text::split(name, ".");
    // Two labels are enough here, unlike in usableIdentifier, so "zoom.us" reads like one.
    // "notes.db" does not, as losing ".db" leaves a single label, nor does "Report.v2", whose
    // first label has a capital.
    return labels.size() >= 2 && readsLikeDomainLabel(labels.front()) &&
           std::all_of(labels.begin(), labels.end(),
                       [](const std::string& l) { return isIdentifierLabel(l); });
}

// Compares with case, by the strict rule, and looks at this owner alone; whether a rival claims
// the item more closely is for Owners::ownedBy to say.
size_t claimOf(const Owner& owner, const std::string& itemPath) {
    return claim(Claimant(owner, false), ItemName(itemPath, false));
}

Owners::Owners(std::vector<Owner> list, size_t shown, std::string incomplete)
    : list_(std::move(list)), shown_(shown), incomplete_(std::move(incomplete)) {
    // The folded claimants are built once, as the queries run over many items. The loop reads
    // list_ because the parameter has already been moved from.
    auto folded = std::make_shared<std::vector<Claimant>>();
    folded->reserve(list_.size());
    for (const auto& o : list_) folded->emplace_back(o, true);
    folded_ = std::move(folded);
}

size_t Owners::ownedBy(const Owner& own, const std::string& itemPath) const {
    // The item must first match with its case as written. Folding then serves to weigh rivals, so
    // a difference in case cannot hide another application's claim.
    if (claimOf(own, itemPath) == 0) return 0;
    const ItemName folded(itemPath, true);
    const size_t mine = claim(Claimant(own, true), folded);
    if (!folded_) return mine;
    for (const auto& other : *folded_) {
        // Copies of one application share its identifier as key and so are no rivals to each
        // other.
        if (other.key == own.key) continue;
        // A tie goes to nobody. For "com.example.editor.pro.plist", "com.example.editor" scores 18
        // and an installed "com.example.editor.pro" scores 22, so the first is answered 0.
        if (claim(other, folded) >= mine) return 0;
    }
    return mine;
}

bool Owners::claimed(const std::string& itemPath) const {
    if (!folded_) return false;
    const ItemName folded(itemPath, true);
    // The loose rule errs towards "owned": an application named "zoom" claims "zoom.us.plist"
    // here, though ownedBy would hold that name to equality. The leftover search drops what is
    // claimed, so a doubtful item is not offered.
    return std::any_of(folded_->begin(), folded_->end(),
                       [&](const Claimant& c) { return claim(c, folded, true) > 0; });
}

const Owner* Owners::at(const std::string& path) const {
    const std::string p = trimmedPath(path);
    // The pointer leads into list_ and is good no longer than this object and its list. Paths are
    // compared with case.
    for (const auto& o : list_)
        if (o.path == p) return &o;
    return nullptr;
}

bool productsOwn(const std::string& itemPath) {
    const std::string path = trimmedPath(itemPath);
    // The folder that holds the log counts as the product's own, whatever its name.
    if (platform::productsOwn(path) || path == parentPath(LogService::shard().logPath().path()))
        return true;
    const auto& main = platform::Bundle::main();
    const platform::ProductIdentity own = platform::productIdentity();
    const std::string& identifier = own.identifier;
    const ItemName item(path, true);
    if (item.text.empty()) return false;
    // Named after it or one of its helpers wherever it lies (its caches, its saved state).
    std::vector<std::string> names = own.helperLabels;
    names.push_back(identifier);
    for (const std::string& id : names)
        if (namedAfter(item.text, text::foldedCase(comparable(id)), false)) return true;
    // The identifier is left unset because the loop above has already matched it. What remains is
    // a claim by shown name, under the strict rule, so a short name needs equality.
    Owner product;
    product.key = identifier;
    if (!main.bundlePath().empty())
        product.names.push_back(comparable(shownName(main.bundlePath(), main.infoDictionary())));
    return claim(Claimant(product, true), item) > 0;
}

std::string makerKey(const std::string& identifier) {
    // An empty key means "no maker"; callers must test for it, or applications without a usable
    // identifier would seem to share one.
    if (!usableIdentifier(identifier) || beginsWithAnyCase(identifier, "com.apple.")) return "";
    auto parts = text::split(text::foldedCase(identifier), ".");
    // "com.example.Editor" gives "com.example". The test above guarantees at least three parts, so
    // both indexes exist.
    return parts[0] + "." + parts[1];
}

bool namedByMaker(const std::string& itemPath, const std::string& key) {
    if (key.empty()) return false;
    const std::string name = text::foldedCase(comparable(lastComponent(itemPath)));
    // The dot belongs to the match: "com.example" must not take "com.examples.tool". A name that
    // ends right after the dot does not count.
    return text::hasPrefix(name, key + ".") && name.size() > key.size() + 1;
}

bool makerHasOther(const Owner& own, const Owners& owners) {
    const std::string key = makerKey(own.identifier);
    if (key.empty()) return false;
    const std::string mine = text::foldedCase(own.identifier);
    return std::any_of(owners.list().begin(), owners.list().end(), [&](const Owner& other) {
        // Another copy of the same application has the same folded identifier and is not an other
        // one, nor is a bundle that lies inside this application.
        return makerKey(other.identifier) == key && text::foldedCase(other.identifier) != mine &&
               !text::hasPrefix(other.path, own.path + "/");
    });
}

std::optional<std::string> jobProgram(const std::string& listPath) {
    auto list = platform::readPlistFile(listPath, nullptr, platform::PlistLimits::outsideList());
    const platform::PlistDict* job = list ? list->asDict() : nullptr;
    if (!job) return std::nullopt;
    // An empty "Program" falls through to the first of "ProgramArguments". A returned text is thus
    // not empty, which InstalledJobs::look relies on when it reads its first character.
    if (const auto* p = job->find("Program"); p && p->asString() && !p->asString()->empty())
        return *p->asString();
    if (const auto* a = job->find("ProgramArguments"); a && a->asArray()) {
        const auto& arguments = *a->asArray();
        if (!arguments.empty() && arguments.front().asString() &&
            !arguments.front().asString()->empty())
            return *arguments.front().asString();
    }
    // An unreadable list and one that names no program give the same answer; look() counts both as
    // installed.
    return std::nullopt;
}

bool inJobFolder(const std::string& itemPath) {
    const std::string folder = lastComponent(parentPath(itemPath));
    // The two job folders are recognised by name under whatever parent, the helpers' folder by its
    // full path.
    return folder == "LaunchAgents" || folder == "LaunchDaemons" ||
           parentPath(itemPath) == kHelperToolsFolder;
}

std::optional<ProgramBundle> programBundle(const std::string& program) {
    auto clean = cleanSpelling(program);
    if (!clean) return std::nullopt;
    std::string path;
    // Stops at the outermost application: a program in
    // "/Applications/Editor.app/Contents/Helper.app/Contents/MacOS/" yields
    // "/Applications/Editor.app".
    for (const auto& part : text::split(*clean, "/")) {
        if (part.empty()) continue;
        path += "/" + part;
        if (part.size() > 4 && text::foldedCase(part.substr(part.size() - 4)) == ".app") break;
    }
    // The paths are equal when no component ended the loop early, or when the program is itself
    // the ".app". For "/" the loop leaves the path empty, which the suffix test refuses.
    if (path == *clean || !text::hasSuffix(text::foldedCase(path), ".app")) return std::nullopt;
    if (!tessaly::fileManager()->attributesOfItem(*clean) || reachedThroughLink(*clean))
        return std::nullopt;
    auto bundle = platform::Bundle::bundleWithPath(path);
    if (!bundle || !isApplicationBundle(path, *bundle)) return std::nullopt;
    const std::string identifier = comparable(bundle->bundleIdentifier().value_or(""));
    // Callers use the identifier as a claimant and for the maker's key, so a bundle without one
    // gives no result.
    if (identifier.empty()) return std::nullopt;
    return ProgramBundle{path, identifier, comparable(shownName(path, bundle->infoDictionary()))};
}

bool helperOf(const ProgramBundle& helper, const Owner& app) {
    // Three grounds, each enough alone: the helper lies inside the application, has the same
    // maker, or has a name that begins with the application's.
    if (!app.path.empty() && text::hasPrefix(helper.path, app.path + "/")) return true;
    const std::string key = makerKey(app.identifier);
    if (!key.empty() && makerKey(helper.identifier) == key) return true;
    if (app.names.empty()) return false;
    const std::string mine = text::foldedCase(trimmedName(app.names.front()));
    // "Editor" takes in "Editor Updater". No separator is asked for, so the four-character minimum
    // is what keeps very short names from matching widely.
    return characters(mine) >= 4 && text::hasPrefix(text::foldedCase(helper.name), mine);
}

bool isApplicationBundle(const std::string& path, const platform::Bundle& bundle) {
    auto info = tessaly::fileManager()->attributesOfItem(trimmedPath(path) +
                                                                  "/Contents/Info.plist");
    if (!info || info->type != platform::FileType::regular) return false;
    // A bundle whose information was refused still counts: it is installed, and leaving it out
    // would make its files look like leftovers.
    return !bundle.infoRefusal().empty() || !bundle.bundleIdentifier().value_or("").empty();
}

bool reachedThroughLink(const std::string& path) {
    // The last component is not examined, so a link at the path itself goes unreported here.
    const std::string parent = parentPath(path);
    if (parent.empty() || parent == "/") return false;
    auto walked = platform::walkNoFollow(parent);
    // ELOOP is the error of meeting a link while not following links. Other failures, such as a
    // missing folder, answer false.
    return !walked && walked.errorNumber() == ELOOP;
}

std::string shownName(const std::string& path, const platform::PlistDict& info) {
    if (auto v = info.find("CFBundleDisplayName"))
        if (auto s = v->asString(); s && !s->empty()) return *s;
    std::string name = lastComponent(path);
    if (name.size() > 4 && text::foldedCase(name.substr(name.size() - 4)) == ".app")
        name.resize(name.size() - 4);
    // The file system may hold bytes that are not UTF-8, while names are handled as text from here
    // on.
    return text::isValidUTF8(name) ? name : text::decodeUTF8Lossy(name);
}

Owner ownerFor(const std::string& appPath, const std::optional<std::string>& title) {
    Owner o;
    o.path = trimmedPath(appPath);
    // The path stands in as key until an identifier is found, so applications without one stay
    // distinct from each other.
    o.key = o.path;
    auto bundle = platform::Bundle::bundleWithPath(appPath);
    if (!bundle) return o;
    o.identifier = comparable(bundle->bundleIdentifier().value_or(""));
    if (!o.identifier.empty()) o.key = o.identifier;
    // A title given by the caller replaces the bundle's name. Unlike readOwner, this records a
    // single name.
    o.names.push_back(comparable(title ? *title : shownName(appPath, bundle->infoDictionary())));
    return o;
}

Owner readOwner(const std::string& path, const platform::Bundle* bundle) {
    Owner o;
    o.path = trimmedPath(path);
    o.key = o.path;
    if (!bundle) return o;
    // A refusal is logged but does not end the reading: the file name can still claim files.
    if (!bundle->infoRefusal().empty())
        logRefusal("UninstallScanService Info.plist refused: " + o.path + " (" + bundle->infoRefusal() +
            ")");
    o.identifier = comparable(bundle->bundleIdentifier().value_or(""));
    if (!o.identifier.empty()) o.key = o.identifier;
    // Both the name it is shown by and its file name: either may name its files.
    o.names.push_back(comparable(shownName(o.path, bundle->infoDictionary())));
    // Empty information makes shownName fall back to the file name. The shown name stays in front,
    // where helperOf looks for it.
    const std::string fileName = comparable(shownName(o.path, {}));
    if (fileName != o.names.front()) o.names.push_back(fileName);
    // The keys of this dictionary are the labels of privileged helper tools; the values are code
    // requirements, not needed here.
    if (const auto* blessed = bundle->objectForInfoDictionaryKey("SMPrivilegedExecutables"))
        if (const auto* labels = blessed->asDict())
            for (const auto& [label, requirement] : *labels) {
                (void)requirement;
                if (!label.empty()) o.helpers.push_back(label);
            }
    return o;
}

std::optional<std::string> cleanSpelling(const std::string& path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::string out;
    for (const auto& part : text::split(path, "/")) {
        if (part.empty() || part == ".") continue;
        // Beyond a link, ".." need not lead back to the component before it, so text alone cannot
        // resolve it. "/Library//Tools/./run" becomes "/Library/Tools/run".
        if (part == "..") return std::nullopt;
        out += "/" + part;
    }
    return out.empty() ? std::string("/") : out;
}

const Owner* OwnerListing::add(const std::string& path) {
    const std::string p = trimmedPath(path);
    if (auto known = byPath_.find(p); known != byPath_.end()) {
        auto seen = byItem_.find(known->second);
        // A path seen before is not read again; nullptr repeats the earlier finding that it is no
        // application.
        return seen == byItem_.end() ? nullptr : &seen->second;
    }
    auto attributes = tessaly::fileManager()->attributesOfItem(p);
    if (!attributes || attributes->type != platform::FileType::directory) return nullptr;
    // Device and file number identify the folder itself, so one bundle reached by two paths is
    // listed once, under the path that came first.
    const std::pair<Int64, Int64> id{attributes->systemNumber, attributes->systemFileNumber};
    // Recorded before the bundle is judged, so that a folder turned down below is remembered too.
    byPath_[p] = id;
    if (auto seen = byItem_.find(id); seen != byItem_.end()) return &seen->second;
    auto bundle = platform::Bundle::bundleWithPath(p);
    if (!bundle || !isApplicationBundle(p, *bundle)) return nullptr;
    return &byItem_.emplace(id, readOwner(p, bundle.get())).first->second;
}

void OwnerListing::known(const std::string& path, std::pair<Int64, Int64> item, Owner owner) {
    byPath_[trimmedPath(path)] = item;
    // An owner already listed for this item is kept, as emplace does not overwrite. Later calls of
    // add with this path then need no reading of the bundle.
    byItem_.emplace(item, std::move(owner));
}

void OwnerListing::addFolder(const std::string& folder) {
    auto fm = tessaly::fileManager();
    auto attributes = fm->attributesOfItem(folder);
    if (!attributes || attributes->type != platform::FileType::directory) return;
    // Looks one level deep and reports no failure; addTree is the one that descends and says why a
    // listing is incomplete.
    for (const auto& name : fm->contentsOfDirectory(folder)) {
        if (name.empty() || name.front() == '.') continue;
        if (text::foldedCase(platform::URL::fileURLWithPath(name).pathExtension()) != "app")
            continue;
        add(platform::joinedPath(folder, name));
    }
}

std::string OwnerListing::addTree(const std::string& folder) {
    auto fm = tessaly::fileManager();
    // Walked first to tell a folder that is not there, which is no gap in the list, from one that
    // is hidden behind a link or cannot be opened.
    auto walked = platform::walkNoFollow(folder);
    if (!walked) {
        const int error = walked.errorNumber();
        if (error == ENOENT || error == ENOTDIR) return "";  // nothing is installed there
        return folder + (error == ELOOP ? " is a link or lies behind one" : " cannot be opened");
    }
    std::string refused;
    auto e = fm->enumerator(URL::fileURLWithPath(folder, true), {},
                            platform::skipsHiddenFiles | platform::skipsPackageDescendants,
                            [&](const URL& url, const platform::Error&) {
                                if (refused.empty())
                                    refused = trimmedPath(url.path()) + " cannot be listed";
                                // Goes on after a folder that cannot be listed, so the rest is
                                // still found; the first refusal is enough to mark the list
                                // incomplete.
                                return true;
                            });
    if (!e) return folder + " cannot be listed";
    while (auto url = e->nextObject())
        if (text::foldedCase(url->pathExtension()) == "app") add(trimmedPath(url->path()));
    return refused;
}

std::string OwnerListing::addApplicationFolders() {
    // Utilities also lies within the first tree; add meets its applications twice and lists them
    // once.
    std::vector<std::string> folders = {"/Applications", "/Applications/Utilities",
                                        trimmedPath(platform::NSHomeDirectory()) + "/Applications"};
    auto fm = tessaly::fileManager();
    std::string refused;
    for (const auto& volume : fm->contentsOfDirectory("/Volumes")) {
        if (volume.empty() || volume.front() == '.') continue;
        const std::string path = "/Volumes/" + volume;
        auto attributes = fm->attributesOfItem(path);
        if (attributes && attributes->isSymlink()) {
            // The start volume shows here as a link to "/", whose folders are walked above.
            auto target = fm->destinationOfSymbolicLink(path);
            // A link to elsewhere is not walked but gives a reason, since applications behind it
            // would be missing from the list.
            if (!target || trimmedPath(*target) != "/")
                if (refused.empty()) refused = path + " is a link";
            continue;
        }
        // A volume without such a folder does no harm: addTree answers "" for it.
        folders.push_back(path + "/Applications");
    }
    for (const auto& folder : folders) {
        std::string why = addTree(folder);
        // The remaining folders are walked even after a refusal, and the first reason is the one
        // returned.
        if (refused.empty()) refused = std::move(why);
    }
    return refused;
}

void OwnerListing::addSpotlightResults() {
    const std::string output = TerminalUtils::runTerminal(
        "/usr/bin/mdfind", {"kMDItemContentType=com.apple.application-bundle"});
    // Output that is not an absolute path is skipped. The search can add applications but returns
    // no reason when it finds none, so it cannot vouch for completeness.
    for (const auto& line : text::split(output, "\n"))
        if (!line.empty() && line.front() == '/') add(line);
}

Owners OwnerListing::owners(size_t shown, std::string incomplete) const {
    std::vector<Owner> list;
    list.reserve(byItem_.size());
    for (const auto& [id, o] : byItem_) {
        (void)id;
        // Copied, so the listing can go on being filled without changing the result.
        list.push_back(o);
    }
    return Owners(std::move(list), shown, std::move(incomplete));
}

namespace {

struct LastScan {
    // Weak, so that remembering a scan does not keep its feature alive.
    std::weak_ptr<FeatureInformation> feature;
    std::shared_ptr<const Owners> owners;
};

std::mutex& lastScanMutex() {
    static std::mutex m;  // guards the last scans (lastScans)
    return m;
}
std::map<const FeatureInformation*, LastScan>& lastScans() {
    static std::map<const FeatureInformation*, LastScan> scans;
    return scans;
}

}  // namespace

std::shared_ptr<const Owners> ownersOfLastScan(const std::shared_ptr<FeatureInformation>& feature) {
    if (!feature) return nullptr;
    std::lock_guard<std::mutex> lock(lastScanMutex());
    auto it = lastScans().find(feature.get());
    // The map is keyed by address, which a new object may take over once the old one is gone.
    // Comparing the locked pointer keeps the new object from getting the old one's owners.
    if (it == lastScans().end() || it->second.feature.lock() != feature) return nullptr;
    return it->second.owners;
}

void setOwnersOfLastScan(const std::shared_ptr<FeatureInformation>& feature,
                         std::shared_ptr<const Owners> owners) {
    if (!feature) return;
    std::lock_guard<std::mutex> lock(lastScanMutex());
    auto& scans = lastScans();
    // Entries of features that are gone are dropped here, which also releases their owners; no
    // other step removes them.
    std::erase_if(scans, [](const auto& kv) { return kv.second.feature.expired(); });
    // Passing no owners forgets the last scan, so that ownersOfLastScan answers nullptr and the
    // leftover search offers nothing.
    if (owners)
        scans[feature.get()] = LastScan{feature, std::move(owners)};
    else
        scans.erase(feature.get());
}

}  // namespace tessaly::uninstall
