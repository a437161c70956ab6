#include "Tessaly/ToolKits/ShreadService.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "Platform/Base/PathParts.h"
#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Encoding/PropertyList.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/FileSystem/NoFollow.h"
#include "Platform/FileSystem/OwnershipRule.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/ProtectedLocations.h"
#include "Platform/Foundation/SafeRemove.h"
#include "Platform/ServiceManagement/ServiceManagement.h"
#include "Platform/System/Processors.h"
#include "Platform/System/UserIdentity.h"
#include "Platform/XPC/XPCConnection.h"
#include "Tessaly/Helper/HelperProtocol.h"
#include "Tessaly/Helper/PrivilegeHelper.h"
#include "Tessaly/ToolKits/ShredFileService.h"

namespace tessaly {

struct ShreadService::HelperSlot {
    mutable std::mutex mutex;  // guards proxy
    std::shared_ptr<HelperProtocol> proxy;

    std::shared_ptr<HelperProtocol> get() const {
        std::lock_guard<std::mutex> lock(mutex);
        return proxy;
    }
    void set(std::shared_ptr<HelperProtocol> p) {
        std::lock_guard<std::mutex> lock(mutex);
        proxy = std::move(p);
    }
    // Keeps a proxy another run stored meanwhile; gives the one that is kept.
    std::shared_ptr<HelperProtocol> storeIfEmpty(std::shared_ptr<HelperProtocol> p) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!proxy) proxy = std::move(p);
        return proxy;
    }
    // Drops the proxy only if it is still the one whose connection broke.
    void dropIf(const std::shared_ptr<HelperProtocol>& p) {
        std::lock_guard<std::mutex> lock(mutex);
        if (proxy == p) proxy.reset();
    }
};

namespace {

using platform::FileManager;
using platform::FileType;
using platform::JThreadSatefy;
using platform::SerialGCDService;
using Status = ShreadService::ShredStatus;
using Report = ShreadService::ShredReport;
using Callback = ShreadService::ShredCallback;

constexpr Int raw(Status s) {
    return static_cast<Int>(s);
}

// How many per-item steps of one run are in flight at once. Each holds a buffer of up to
// 1 MiB and works the disk; more of them than cores only makes the pool grow.
size_t stepsInFlight(size_t items) {
    size_t cores = std::max<size_t>(2, platform::availableProcessorCount());
    return std::min(items, cores);
}

// A path (trailing "/" dropped) with the folders above its last component resolved through
// their links inside the root, the last component kept as it is, and whether that changed them.
// nullopt when it has no folder below "/" or the folders cannot be resolved.
struct LinkedFolders {
    std::string path;
    bool throughLinks = false;
};
std::optional<LinkedFolders> resolvedFolders(std::string_view path) {
    path = platform::withoutTrailingSlash(path);
    const std::string folder(platform::parentFolder(path));
    if (folder.empty() || folder == "/") return std::nullopt;
    auto parent = platform::resolvingSymlinksInPath(folder);
    if (!parent) return std::nullopt;
    return LinkedFolders{platform::joinedPath(*parent, platform::lastComponent(path)),
                         *parent != folder};
}

// Removes an item the caller named. Its path may reach it through a linked folder (a Documents
// folder moved to another disk, say): then it is removed where those links lead, inside the root,
// and still never through a link below it.
bool removeNamedItem(FileManager& fm, const std::string& path, platform::Error* error) {
    if (fm.removeItem(std::string(platform::withoutTrailingSlash(path)), error)) return true;
    if (error->code != ELOOP && error->code != ENOTDIR) return false;
    auto resolved = resolvedFolders(path);
    return resolved && fm.removeItem(resolved->path, error);
}

// The folder a path names when the folders above it are reached through links, resolved inside
// the root; the last component is kept as it is. nullopt when nothing above is a link.
std::optional<URL> belowLinkedFolders(const std::string& path) {
    auto resolved = resolvedFolders(path);
    if (!resolved || !resolved->throughLinks) return std::nullopt;
    return URL::fileURLWithPath(resolved->path, true);
}

// Removes a folder only when it is empty, through its parent's descriptor, never following a
// link on the way. A folder the caller named below a linked folder is reached through that link:
// it is removed only if it is empty when looked at. 0 or the error number.
int removeEmptyFolder(std::string path, FileManager& fm) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    auto parent = platform::openParentNoFollow(path);
    if (!parent && (parent.errorNumber() == ELOOP || parent.errorNumber() == ENOTDIR)) {
        platform::Error error;
        auto names = fm.contentsOfDirectory(path, &error);
        if (error.code != 0) return error.code;
        if (!names.empty()) return ENOTEMPTY;
        return removeNamedItem(fm, path, &error) ? 0 : (error.code ? error.code : EIO);
    }
    if (!parent) return parent.errorNumber();
    return platform::removeEmptyFolderAt(parent->folder.get(), parent->leaf).errorNumber();
}

std::string removalText(const std::string& path, int err) {
    return "Could not remove " + path + ": " + std::strerror(err);
}

// One run of shredFiles. Its tables are changed only in tasks of its own runner.
struct FilesRun : std::enable_shared_from_this<FilesRun> {
    std::vector<URL> urls;
    Callback resultProcess;
    std::shared_ptr<ShreadService::HelperSlot> helper;
    std::shared_ptr<FileManager> fm;
    std::shared_ptr<SerialGCDService> service =
        std::make_shared<SerialGCDService>(platform::GCDQOS::DEFAULT);
    std::atomic<size_t> next{0};

    size_t counted = 0;
    Report inProcess;  // Success (to be removed) or ShredFail (left alone)
    Report pending;    // for the helper

    struct Outcome {
        Status status;
        std::string text;
    };

    // The per-item step, on a global-queue thread.
    Outcome step(const URL& url) const {
        const std::string path = url.path();
        // What the login user may not remove herself goes to the helper, by the one owner rule;
        // what no one may, or whose facts cannot be read, is left with the reason.
        std::optional<platform::FileAttributes> attributes;
        platform::RemovalFacts facts = fm->removalFacts(path, &attributes);
        if (auto refused = platform::refuseProtected(path); !refused)
            facts.placeRefusal = refused.error().text;
        auto decision =
            platform::decideRemoval(platform::loginAccount(), facts, url.lastPathComponent());
        if (decision.route == platform::RemovalRoute::neither)
            return {Status::ShredFail, decision.reason};
        if (decision.route == platform::RemovalRoute::helper) return {Status::Prepare, ""};
        switch (attributes->type) {
            case FileType::symbolicLink:
                // The link is removed itself; what it points to is not ours to overwrite.
                return {Status::Success, ""};
            case FileType::regular: {
                // A file a folder's walk listed keeps what the walk saw of it: only that file
                // is overwritten.
                auto result =
                    ShredFileService(url.resourceCache() ? url : URL::fileURLWithPath(path, false))
                        .shredFile();
                if (result.count("TRUE")) return {Status::Success, ""};
                std::string text;
                if (auto it = result.find("FALSE"); it != result.end() && it->second)
                    text = *it->second;
                // An empty file has nothing to overwrite.
                if (text == "size error!") return {Status::Success, ""};
                return {Status::ShredFail, text};
            }
            default:
                return {Status::ShredFail, ShreadService::notRegularFileText};
        }
    }

    void start() {
        size_t workers = stepsInFlight(urls.size());
        for (size_t w = 0; w < workers; ++w)
            platform::DispatchQueue::global().async([self = shared_from_this()] {
                for (size_t i; (i = self->next.fetch_add(1)) < self->urls.size();) {
                    std::string path = self->urls[i].path();
                    Outcome outcome = self->step(self->urls[i]);
                    self->finish(path, std::move(outcome));
                }
            });
    }

    void finish(const std::string& path, Outcome outcome) {
        platform::asyncRunRetrying(
            service, [self = shared_from_this(), path, outcome] { self->count(path, outcome); });
    }

    void count(const std::string& path, const Outcome& outcome) {
        ++counted;
        if (outcome.status == Status::Prepare)
            pending[path] = {raw(Status::Prepare), ""};
        else
            inProcess[path] = {raw(outcome.status), outcome.text};
        if (counted < urls.size()) return;
        if (pending.empty()) return done();
        helperHalf();
    }

    // In a task of the runner: may install the helper, which blocks only this runner.
    void helperHalf() {
        auto proxy = helper->get();
        std::optional<std::string> message;
        if (!proxy) {
            auto identifier = platform::Bundle::main().bundleIdentifier();
            if (identifier && !identifier->empty()) {
                auto [tool, text] = PrivilegeHelper::shard()->getHelperTool(
                    *identifier + "Helper", platform::kSMDomainSystemLaunchd);
                if (tool)
                    proxy = helper->storeIfEmpty(std::move(tool));
                else
                    message = std::move(text);
            }
        }
        if (!proxy) {
            std::string text =
                message && !message->empty() ? *message : ShreadService::noHelperText;
            for (auto& [path, entry] : pending) entry = {raw(Status::PrivilegeFail), text};
            return done();
        }
        startHelperShred(proxy);
    }

    // Tells the run when the reply block goes away without having been called: a proxy that
    // cannot report a failed message drops its reply block when the connection breaks.
    struct ReplyWatch {
        ReplyWatch(std::shared_ptr<FilesRun> r, std::shared_ptr<HelperProtocol> p,
                   std::shared_ptr<std::atomic<bool>> a)
            : run(std::move(r)), proxy(std::move(p)), answered(std::move(a)) {}
        ReplyWatch(const ReplyWatch&) = delete;
        ReplyWatch& operator=(const ReplyWatch&) = delete;
        std::shared_ptr<FilesRun> run;
        std::shared_ptr<HelperProtocol> proxy;
        std::shared_ptr<std::atomic<bool>> answered;
        ~ReplyWatch() {
            if (!answered->exchange(true)) run->helperLost(proxy, "");
        }
    };

    void startHelperShred(const std::shared_ptr<HelperProtocol>& proxy) {
        platform::PlistDict eventDict;
        for (const auto& [path, entry] : pending) eventDict.set(path, platform::PlistDict());
        auto answered = std::make_shared<std::atomic<bool>>(false);
        auto watch = std::make_shared<ReplyWatch>(shared_from_this(), proxy, answered);
        HelperEventReply reply = [watch, answered](bool ok, Int32,
                                                   std::optional<platform::PlistDict> result) {
            if (answered->exchange(true)) return;
            auto run = watch->run;
            platform::asyncRunRetrying(run->service, [run, ok, result = std::move(result)] {
                run->helperReplied(ok, result);
            });
        };
        watch.reset();  // the reply block alone keeps it
        HelperEventFailure failure = [run = shared_from_this(), proxy,
                                      answered](const platform::Error& error) {
            // A break says no more than the service's own text; a refusal says why.
            if (!answered->exchange(true))
                run->helperLost(proxy, error.code == platform::NSXPCConnectionInterrupted
                                           ? std::string()
                                           : error.localizedDescription);
        };
        proxy->handleEventWithFailure(static_cast<Int32>(HelperHanldeEventID::Shred),
                                      std::move(eventDict), std::move(reply), std::move(failure));
    }

    // `why` is the helper's refusal when it gave one, as a clean's failure carries it.
    void helperLost(std::shared_ptr<HelperProtocol> proxy, std::string why) {
        platform::asyncRunRetrying(
            service, [self = shared_from_this(), proxy, why = std::move(why)] {
                self->helper->dropIf(proxy);
                const std::string text = why.empty() ? ShreadService::helperLostText : why;
                for (auto& [path, entry] : self->pending)
                    entry = {raw(Status::PrivilegeFail), text};
                self->done();
            });
    }

    void helperReplied(bool ok, const std::optional<platform::PlistDict>& result) {
        if (ok) {
            for (auto& [path, entry] : pending) entry = {raw(Status::Success), ""};
        } else if (result) {
            for (const auto& [key, value] : *result) {
                const platform::PlistDict* item = value.asDict();
                if (!item) continue;
                const platform::PlistValue* status = item->find("DeleteStatus");
                const platform::PlistValue* pathValue = item->find("Path");
                const Int64* number = status ? status->asInteger() : nullptr;
                const std::string* path = pathValue ? pathValue->asString() : nullptr;
                if (!number || !path) continue;
                // Only what was asked: a reply cannot add paths to the report.
                auto it = pending.find(*path);
                if (it == pending.end()) continue;
                if (*number == static_cast<Int64>(HelperEventErrorID::Success)) {
                    it->second = {raw(Status::Success), ""};
                    continue;
                }
                std::string text;
                if (const platform::PlistValue* desc = item->find("DeleteDesc"))
                    if (const std::string* s = desc->asString()) text = *s;
                Status status2 = *number == static_cast<Int64>(HelperEventErrorID::ShreadFail)
                                     ? Status::ShredFail
                                     : Status::DeleteFail;
                it->second = {raw(status2), text};
            }
        }
        done();
    }

    // The final step, in a task of the runner: the in-process items that were shredded are
    // removed, and the report goes out.
    void done() {
        Report report;
        bool flag = true;
        for (const auto& [path, entry] : inProcess) {
            ShreadService::ShredEntry out = entry;
            if (entry.first == raw(Status::Success)) {
                platform::Error error;
                if (!removeNamedItem(*fm, path, &error) && error.code != ENOENT)
                    out = {raw(Status::DeleteFail), error.localizedDescription.empty()
                                                        ? removalText(path, error.code)
                                                        : error.localizedDescription};
            }
            if (out.first != raw(Status::Success)) flag = false;
            report[path] = std::move(out);
        }
        for (const auto& [path, entry] : pending) {
            if (entry.first != raw(Status::Success)) flag = false;
            report[path] = entry;
        }
        auto callback = std::move(resultProcess);
        resultProcess = nullptr;
        if (callback) callback(flag, report);
    }
};

// One folder of a shredFolder run: what the walk found below it.
struct WalkedFolder {
    URL url;
    std::vector<URL> items;    // everything that is not a folder
    std::vector<URL> folders;  // in walk order: a folder before everything below it
};

struct FolderRun : std::enable_shared_from_this<FolderRun> {
    std::shared_ptr<FileManager> fm;
    std::vector<WalkedFolder> folders;
    Callback resultProcess;
    std::shared_ptr<SerialGCDService> service =
        std::make_shared<SerialGCDService>(platform::GCDQOS::DEFAULT);
    size_t finished = 0;
    Report table;
    bool flag = true;

    void finish(size_t index, bool resultBool) {
        platform::asyncRunRetrying(service, [self = shared_from_this(), index, resultBool] {
            self->folderDone(index, resultBool);
        });
    }

    void folderDone(size_t index, bool resultBool) {
        ++finished;
        const WalkedFolder& folder = folders[index];
        const std::string path = folder.url.path();
        if (!resultBool) {
            table[path] = {raw(Status::ShredFail), ""};
            flag = false;
        } else {
            // Deepest first; a folder that is not empty (something failed to go, or came in
            // meanwhile) stops its own removal and that of every folder above it.
            int err = 0;
            std::string failed;
            for (auto it = folder.folders.rbegin(); it != folder.folders.rend(); ++it) {
                int e = removeEmptyFolder(it->path(), *fm);
                if (e != 0 && e != ENOENT && err == 0) {
                    err = e;
                    failed = it->path();
                }
            }
            int e = removeEmptyFolder(path, *fm);
            if (e != 0 && e != ENOENT && err == 0) {
                err = e;
                failed = path;
            }
            if (err == 0) {
                table[path] = {raw(Status::Success), ""};
            } else {
                table[path] = {raw(Status::DeleteFail), removalText(failed, err)};
                flag = false;
            }
        }
        if (finished == folders.size()) {
            auto callback = std::move(resultProcess);
            resultProcess = nullptr;
            if (callback) callback(flag, table);
        }
    }
};

// Each path once, in list order.
// Each item once, named as it is on disk: the overwrite and the removal, which takes the name
// exactly, then act on the one item the caller named.
std::vector<URL> uniqueByPath(const std::vector<URL>& urls) {
    std::set<std::string> seen;
    std::vector<URL> out;
    for (const auto& named : urls) {
        const std::string path = named.path();
        const std::string onDisk = platform::onDiskSpelling(path);
        URL url = onDisk == path ? named : URL::fileURLWithPath(onDisk, named.hasDirectoryPath());
        if (seen.insert(url.path()).second) out.push_back(url);
    }
    return out;
}

}  // namespace

std::optional<ShreadService::ShredStatus> ShreadService::ShredStatusFromRawValue(Int raw) {
    return fromRawValue<ShredStatus>(raw);
}

ShreadService::ShreadService() : helper_(std::make_shared<HelperSlot>()) {}

std::shared_ptr<HelperProtocol> ShreadService::privilegeHelper() const {
    return helper_->get();
}

void ShreadService::setPrivilegeHelper(std::shared_ptr<HelperProtocol> helper) {
    helper_->set(std::move(helper));
}

void ShreadService::shred(const std::vector<URL>& urls, ShredCallback finish) {
    std::vector<URL> files, folders;
    for (const auto& url : uniqueByPath(urls)) {
        // The item itself: a link to a folder is an item to remove, never a folder to empty.
        auto values = url.resourceValues({platform::NSURLIsDirectoryKey});
        if (!values) continue;
        (values->isDirectory.value_or(false) ? folders : files).push_back(url);
    }

    // Both halves meet on the main queue, which alone touches this.
    struct Join {
        int halves = 0;
        bool flag = true;
        Report table;
        ShredCallback finish;
    };
    auto join = std::make_shared<Join>();
    join->finish = std::move(finish);
    ShredCallback done = [join](bool resultBool, const Report& dict) {
        platform::DispatchQueue::main().async([join, resultBool, dict] {
            ++join->halves;
            for (const auto& [path, entry] : dict) join->table[path] = entry;
            join->flag = join->flag && resultBool;
            if (join->halves == 2 && join->finish) {
                auto callback = std::move(join->finish);
                join->finish = nullptr;
                callback(join->flag, join->table);
            }
        });
    };
    shredFiles(files, done);
    shredFolder(folders, done);
}

void ShreadService::shredFiles(const std::vector<URL>& urls, ShredCallback resultProcess) {
    auto unique = uniqueByPath(urls);
    if (unique.empty()) {
        if (resultProcess) resultProcess(true, {});
        return;
    }
    auto run = std::make_shared<FilesRun>();
    run->urls = std::move(unique);
    run->resultProcess = std::move(resultProcess);
    run->helper = helper_;
    run->fm = fileManager();
    run->start();
}

void ShreadService::shredFolder(const std::vector<URL>& urls, ShredCallback resultProcess) {
    if (urls.empty()) {
        if (resultProcess) resultProcess(true, {});
        return;
    }
    auto fm = fileManager();
    auto run = std::make_shared<FolderRun>();
    run->fm = fm;
    // Each item keeps what the walk saw of it (its URL's facts): the overwrite acts only on that.
    const std::vector<platform::URLResourceKey> facts = {platform::NSURLIsDirectoryKey};
    for (const auto& url : uniqueByPath(urls)) {
        // A folder holding a protected location is not shredded at all.
        if (auto refused = platform::refuseCarried(url.path()); !refused) {
            run->table[url.path()] = {raw(Status::ShredFail), refused.error().text};
            run->flag = false;
            continue;
        }
        auto enumerator = fm->enumerator(url, facts);
        // A folder named below a linked folder is walked where those links lead, never through
        // a link below it.
        if (!enumerator)
            if (auto at = belowLinkedFolders(url.path())) enumerator = fm->enumerator(*at, facts);
        if (!enumerator) continue;
        WalkedFolder folder{url, {}, {}};
        while (auto element = enumerator->nextObject())
            (element->hasDirectoryPath() ? folder.folders : folder.items).push_back(*element);
        if (folder.items.empty() && folder.folders.empty()) continue;
        run->folders.push_back(std::move(folder));
    }
    run->resultProcess = std::move(resultProcess);
    if (run->folders.empty()) {
        auto callback = std::move(run->resultProcess);
        if (callback) callback(run->flag, run->table);
        return;
    }
    for (size_t i = 0; i < run->folders.size(); ++i)
        shredFiles(run->folders[i].items,
                   [run, i](bool resultBool, const ShredReport&) { run->finish(i, resultBool); });
}

}  // namespace tessaly
