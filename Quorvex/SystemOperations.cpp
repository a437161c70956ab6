/*
 * Carries out system jobs for a client and holds the path checks that go with them. Each reporting
 * job (Wi-Fi networks, DNS flush, trash listing) fills a map from text to integer arrays and ends
 * in a single reply built by makeOperationReply. The checks split a path into components and walk
 * it from the root without following links, judging what they meet by owner and permission bits.
 * Tools started in the background share one locked list, which waitForBackgroundTools empties.
 */
#include "Quorvex/SystemOperations.h"

#include <syslog.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/FileSystem/NoFollow.h"
#include "Platform/Foundation/DirectoryEnumerator.h"
#include "Platform/Foundation/Process.h"
#include "Platform/Launchd/RootedFiles.h"
#include "Platform/System/UserIdentity.h"
#include "Platform/Text/Text.h"

namespace quorvex {

namespace {

using platform::FileStatus;
using platform::UniqueFd;
using platform::WalkOptions;
using platform::WalkStep;

// The components of an absolute path that is already normalised; nullopt otherwise (relative,
// NUL, "//", "." or "..", a trailing slash other than the root's own).
std::optional<std::vector<std::string>> canonicalComponents(const std::string& path) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos)
        return std::nullopt;
    if (platform::normalizePath(path) != path) return std::nullopt;
    std::vector<std::string> parts;
    size_t start = 1;
    // "/a/b" gives {"a", "b"}. "/" gives an empty list, because start is already at the end, and
    // callers that need an item below the root have to refuse that.
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Walks from the file-system root to path without following a link; `check` sees the root and
// each component and may refuse, with its reason in *why. Gives the last component's O_PATH
// descriptor, or the error (ELOOP for a link, EACCES for a refusal).
using ComponentCheck = std::function<bool(const WalkStep& step, std::string* why)>;

platform::Result<UniqueFd> walkNoFollow(const std::string& path, ComponentCheck check,
                                        std::string* why) {
    // The check writes its refusal here rather than into the walk's own string, which is ignored.
    // It stays empty when the walk fails for another reason, such as a missing component, except
    // for a link, which is named below.
    std::string reason;
    WalkOptions options;
    options.leaf = WalkOptions::Leaf::item;
    if (check)
        options.check = [&](const WalkStep& step, std::string*) { return check(step, &reason); };
    auto fd = platform::walkNoFollow(path, options);
    if (!fd && fd.errorNumber() == ELOOP) reason = "a symbolic link is on the way";
    if (!fd && why) *why = reason;
    return fd;
}

// The permission bits (r=4, w=2, x=1) that apply to the client for an item.
unsigned classBits(const FileStatus& st, const ClientContext& client,
                   const std::vector<gid_t>& groups) {
    // The first class that matches decides alone, as in the usual Unix rule: an owner whose own
    // bits lack read is refused even if others may read. Mode 0640 gives 6 to the owner, 4 to the
    // group and 0 to the rest.
    if (st.owner == client.uid) return (st.permissions() >> 6) & 7;
    if (std::find(groups.begin(), groups.end(), st.group) != groups.end())
        return (st.permissions() >> 3) & 7;
    return st.permissions() & 7;
}

// An id of -1 is the customary "no id" value, so a client carrying one is refused before any
// ownership is compared with it.
bool validClient(const ClientContext& client) {
    return client.uid != static_cast<uid_t>(-1) && client.gid != static_cast<gid_t>(-1);
}

}  // namespace

// --- the reply ---------------------------------------------------------------------------

platform::PlistDict makeOperationReply(bool ok, platform::PlistDict resultMap,
                                       std::int64_t moduleIndex) {
    // The receiver tells the three values apart by position, so their order is part of the
    // protocol: success, map, module index.
    platform::PlistArray result;
    result.emplace_back(ok);
    result.emplace_back(std::move(resultMap));
    result.emplace_back(static_cast<platform::Int64>(moduleIndex));
    platform::PlistDict reply;
    reply.set("result", platform::PlistValue(std::move(result)));
    return reply;
}

// --- checks ------------------------------------------------------------------------------

bool clientMayReadFile(const std::string& path, const ClientContext& client) {
    if (!validClient(client)) return false;
    auto parts = canonicalComponents(path);
    if (!parts || parts->empty()) return false;
    // Root passes the permission bits without a look at its groups, but the walk still applies:
    // links are refused and the last component must be a regular file.
    bool root = client.uid == 0;
    std::vector<gid_t> groups =
        root ? std::vector<gid_t>{} : platform::groupsOfAccount(client.uid, client.gid);
    // The root folder itself stands for "/", which everyone may search; a test root lies in a
    // private temporary folder.
    auto check = [&](const WalkStep& step, std::string*) {
        if (step.root) return true;
        // The file itself needs the read bit (4), while each folder on the way needs only the
        // search bit (1).
        if (step.last)
            return step.status.isRegular() &&
                   (root || (classBits(step.status, client, groups) & 4));
        return root || (classBits(step.status, client, groups) & 1) != 0;
    };
    return walkNoFollow(path, check, nullptr).ok();
}

bool isTrustedTool(const std::string& path, std::string* why) {
    auto parts = canonicalComponents(path);
    if (!parts || parts->empty()) {
        if (why) *why = "the tool path is not an absolute normalised path: " + path;
        return false;
    }
    auto check = [&](const WalkStep& step, std::string* w) {
        // Applied to the root and to each folder on the way as well as the tool, since whoever can
        // write to a folder can replace what lies in it. A folder with mode 0775 is enough to
        // refuse the path.
        if (step.status.owner != 0 || step.status.writableByGroupOrOthers()) {
            if (w) *w = "not owned by root, or writable by group or others, on the way to";
            return false;
        }
        // 0100 is the owner's execute bit, and the test above has already established that the
        // owner is root.
        if (step.last && !step.root &&
            (!step.status.isRegular() || !(step.status.permissions() & 0100))) {
            if (w) *w = "not an executable file";
            return false;
        }
        return true;
    };
    std::string reason;
    auto fd = walkNoFollow(path, check, &reason);
    if (!fd) {
        // An empty reason means that the walk failed without a refusal or a link, so the tool is
        // reported as not found.
        if (why) *why = reason.empty() ? "the tool cannot be found: " + path : reason + ": " + path;
        return false;
    }
    return true;
}

std::optional<platform::PlistDict> trustedSettings(const std::string& path, std::string* why) {
    return platform::rooted::trustedSettings(path, why);
}

// --- the service object --------------------------------------------------------------------

struct SystemOperations::Background {
    std::mutex m;  // guards processes
    std::vector<platform::Process> processes;
};

SystemOperations::SystemOperations(SystemOperationSettings settings)
    : settings_(std::move(settings)), background_(std::make_shared<Background>()) {
    // Filling in the default here lets diskArbitration() dereference the pointer without a check.
    if (!settings_.diskArbitration)
        settings_.diskArbitration = std::make_shared<platform::SystemDiskArbitration>();
}

void SystemOperations::log(const std::string& line) const {
    // The fallback passes the line through "%s", so a percent sign in it is not taken for a format
    // directive.
    if (settings_.systemLog)
        settings_.systemLog(line);
    else
        ::syslog(LOG_NOTICE, "%s", line.c_str());
}

platform::DiskArbitration& SystemOperations::diskArbitration() const {
    return *settings_.diskArbitration;
}

// Returns as soon as the tool is launched: true says that it started, not that it succeeded. Its
// output is read and dropped because a tool that fills an undrained pipe would block for good.
bool SystemOperations::startInBackground(const std::string& tool,
                                         const std::vector<std::string>& arguments,
                                         std::string* why) {
    platform::Pipe pipe;
    platform::Process process;
    process.setLaunchPath(tool);
    process.setArguments(arguments);
    process.setStandardOutput(pipe);
    platform::Error error;
    if (!process.launch(&error)) {
        if (why) *why = error.localizedDescription;
        return false;
    }
    // Drained on the pipe's reader thread until the tool closes it; the process object reaps
    // the child on its own.
    pipe.fileHandleForReading().setReadabilityHandler(
        [](platform::FileHandle& handle) { (void)handle.availableData(); });
    std::lock_guard<std::mutex> lock(background_->m);
    auto& list = background_->processes;
    // Tools that have ended are dropped at each new start, which keeps the list from growing with
    // the number of launches.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const platform::Process& p) { return !p.isRunning(); }),
               list.end());
    list.push_back(process);
    return true;
}

void SystemOperations::waitForBackgroundTools() {
    std::vector<platform::Process> list;
    {
        // The list is taken out under the lock and waited on without it, so a slow tool does not
        // hold up startInBackground. A tool added after the swap is not waited for.
        std::lock_guard<std::mutex> lock(background_->m);
        list.swap(background_->processes);
    }
    for (auto& p : list) p.waitUntilExit();
}

// --- Wi-Fi ---------------------------------------------------------------------------------

void SystemOperations::getWIFIInfo(const OperationReply& reply, std::int64_t moduleIndex) {
    platform::PlistDict map;
    platform::PlistDict prefs = platform::dictionaryContentsOf(settings_.airportPreferences);
    const platform::PlistValue* known = prefs.find("KnownNetworks");
    // Without a KnownNetworks dictionary the map stays empty and the reply still reports success.
    if (known && known->isDict()) {
        platform::Int64 n = 0;
        for (const auto& [id, record] : *known->asDict()) {
            (void)id;
            // Counted before the record is examined, so a skipped record uses up its number: if
            // the second of three is not a dictionary, the others get 0 and 2.
            platform::Int64 number = n++;
            const platform::PlistDict* r = record.asDict();
            if (!r) continue;
            platform::PlistArray value{platform::PlistValue(number)};
            const platform::PlistValue* ssid = r->find("SSIDString");
            // The network's name and the BSSIDs below it carry the same number, which is how the
            // receiver can tell that they belong together.
            map.set(ssid && ssid->isString() ? *ssid->asString() : std::string(), value);
            const platform::PlistValue* list = r->find("BSSIDList");
            if (!list || !list->isArray()) continue;
            for (const auto& element : *list->asArray()) {
                const platform::PlistDict* e = element.asDict();
                if (!e) continue;
                const platform::PlistValue* bssid = e->find("LEAKY_AP_BSSID");
                map.set(bssid && bssid->isString() ? *bssid->asString() : std::string(), value);
            }
        }
    }
    reply(makeOperationReply(true, std::move(map), moduleIndex));
}

// --- DNS -----------------------------------------------------------------------------------

void SystemOperations::flushDNS(const OperationReply& reply, std::int64_t moduleIndex) {
    // A step succeeds when the tool ran, exited with 0 and printed nothing; a failing one names
    // itself in the map by what it printed, or "Error" when that is nothing or not text.
    auto step = [this](const std::string& tool, const std::vector<std::string>& args,
                       std::string* failure) {
        platform::ProcessResult r = platform::runProcess(tool, args, settings_.toolDeadline);
        // Tested before the status and output, so a time-out is reported by its own text and is
        // also logged.
        if (r && r->timedOut) {
            *failure = platform::toolTimedOutText(tool, settings_.toolDeadline);
            log(*failure);
            return false;
        }
        if (r && r->status == 0 && r->output.empty()) return true;
        bool text = r && !r->output.empty() && platform::text::isValidUTF8(r->output);
        *failure = text ? r->output : "Error";
        return false;
    };
    std::string failure;
    // The && skips killall when the cache flush has failed, so failure holds the text of the one
    // step that went wrong.
    bool ok = step(settings_.dscacheutil, {"-flushcache"}, &failure) &&
              step(settings_.killall, {"-HUP", "mDNSResponder"}, &failure);
    platform::PlistDict map;
    // The failure text is itself the key, with an empty array as its value; after a success the
    // map is empty.
    if (!ok) map.set(failure, platform::PlistArray{});
    reply(makeOperationReply(ok, std::move(map), moduleIndex));
}

// --- trash listing -------------------------------------------------------------------------

namespace {

// Lists everything below an open folder into map, without following links and without
// entering other devices. An explicit stack keeps a deep tree from exhausting the call stack.
void listFolder(UniqueFd folder, const std::string& folderPath, const platform::PlistArray& value,
                platform::PlistDict& map) {
    struct Frame {
        UniqueFd fd;
        std::string path;  // ends in "/"
    };
    // The starting folder's device is the reference for the whole listing; without it the device
    // test below could not be made, so nothing is listed.
    auto rootStat = platform::statOf(folder.get());
    if (!rootStat) return;
    std::vector<Frame> stack;
    stack.push_back({std::move(folder), folderPath + "/"});
    while (!stack.empty()) {
        // The frame owns its descriptor, which closes at the end of this round. Folders still on
        // the stack keep theirs open until their turn.
        Frame frame = std::move(stack.back());
        stack.pop_back();
        auto names = platform::listFolder(frame.fd.get());
        // A folder that cannot be read is passed over; its own entry was set when its parent was
        // listed, and the rest goes on.
        if (!names) continue;
        for (const auto& name : *names) {
            // Looked up relative to the open folder and not by full path, so renaming a parent
            // during the listing does not lead it elsewhere.
            auto st = platform::statAt(frame.fd.get(), name);
            if (!st) continue;
            std::string path = frame.path + name;
            // Reply keys must be text; a name that is not cannot be named to the client.
            if (!platform::text::isValidUTF8(name)) continue;
            if (!st->isFolder()) {
                map.set(path, value);
                continue;
            }
            // The trailing slash marks a folder in the reply. A folder on another device gets its
            // entry too, but is not entered.
            map.set(path + "/", value);
            if (st->device != rootStat->device) continue;
            auto child = platform::openFolderAt(frame.fd.get(), name);
            if (child) stack.push_back({std::move(*child), path + "/"});
        }
    }
}

enum class TrashFolder { usable, missing, refused };

// The folder must be "<mounted volume>/.Trashes/<uid of the client>", reached without links
// and owned by the client: the listing runs as root and must not show anyone else's names.
TrashFolder openTrashFolder(const std::string& key, const ClientContext& client, UniqueFd* out) {
    if (!validClient(client)) return TrashFolder::refused;
    std::string path = key;
    // canonicalComponents refuses a trailing slash, yet a key may name the folder with one.
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    auto parts = canonicalComponents(path);
    if (!parts || parts->size() < 2) return TrashFolder::refused;
    // Compared as text, so for uid 501 the last component must be exactly "501"; "0501" is
    // refused.
    if ((*parts)[parts->size() - 1] != std::to_string(client.uid) ||
        (*parts)[parts->size() - 2] != ".Trashes")
        return TrashFolder::refused;
    // 10 is the length of "/.Trashes/". "/Volumes/USB/.Trashes/501" has 25 characters, and 25 - 3
    // - 10 leaves the 12 of "/Volumes/USB". "/.Trashes/501" leaves none, which stands for the root
    // volume.
    std::string volume = path.substr(0, path.size() - parts->back().size() - 10);
    if (volume.empty()) volume = "/";
    if (!platform::mountedVolumeAt(volume)) return TrashFolder::refused;
    auto dir = platform::walkNoFollow(path);
    // A missing folder is told apart from a refusal because the caller does not count it as a
    // failure; a link or another error is refused.
    if (!dir) return dir.errorNumber() == ENOENT ? TrashFolder::missing : TrashFolder::refused;
    // Read from the open descriptor, so type and owner are those of the very folder that will be
    // listed, even if the path changes meanwhile. *out is set only once these tests pass.
    auto st = platform::statOf(dir->get());
    if (!st || !st->isFolder() || st->owner != client.uid) return TrashFolder::refused;
    *out = std::move(*dir);
    return TrashFolder::usable;
}

}  // namespace

// Keys are handled independently: a refused one or one without numbers makes the reply report
// failure, but the others are still listed in the map.
void SystemOperations::getUSBTrashInfo(const OperationFolders& folder, const ClientContext& client,
                                       const OperationReply& reply, std::int64_t moduleIndex) {
    bool ok = true;
    platform::PlistDict map;
    for (const auto& [key, numbers] : folder) {
        if (numbers.empty()) {
            ok = false;
            continue;
        }
        UniqueFd dir;
        // The continue statements go on to the next key of the outer loop; only the break leads to
        // the listing below.
        switch (openTrashFolder(key, client, &dir)) {
            case TrashFolder::missing:
                continue;
            case TrashFolder::refused:
                ok = false;
                continue;
            case TrashFolder::usable:
                break;
        }
        std::string path = key;
        // listFolder adds its own slash, so a key that ends in one would otherwise give paths with
        // "//".
        if (path.size() > 1 && path.back() == '/') path.pop_back();
        // Only the first number is passed on: with {3, 7} for a key, each path found below it maps
        // to {3}.
        listFolder(std::move(dir), path,
                   platform::PlistArray{platform::PlistValue(numbers.front())}, map);
    }
    reply(makeOperationReply(ok, std::move(map), moduleIndex));
}

}  // namespace quorvex
