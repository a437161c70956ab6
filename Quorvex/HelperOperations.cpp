// The dispatcher and the file operations: delete, shred and move.

#include <cerrno>
#include <optional>
#include <vector>

#include "Platform/Base/PathParts.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/Foundation/ProtectedLocations.h"
#include "Platform/Foundation/SafeRemove.h"
#include "Platform/Foundation/ScanRecord.h"
#include "Quorvex/HandleString.h"
#include "Quorvex/Helper.h"
#include "Quorvex/HelperImpl.h"
#include "Quorvex/RequestProgress.h"
#include "Quorvex/ShredFile.h"

namespace quorvex {

namespace {

using errorKind = Helper::errorKind;

platform::PlistValue integers(const std::vector<Int>& numbers) {
    platform::PlistArray array;
    array.reserve(numbers.size());
    for (Int n : numbers) array.emplace_back(static_cast<platform::Int64>(n));
    return platform::PlistValue(std::move(array));
}

std::vector<Int> echoed(const std::vector<Int>& numbers, size_t count, errorKind code) {
    std::vector<Int> out(numbers.begin(), numbers.begin() + std::min(count, numbers.size()));
    out.push_back(static_cast<Int>(code));
    return out;
}

// Each entry must carry as many integers as its operation echoes at least.
bool entriesCarry(const OperationFolders& folder, size_t minimum) {
    for (const auto& [key, numbers] : folder)
        if (numbers.size() < minimum) return false;
    return true;
}

// Runs the loop of a delete or shred request; `handle` does one entry and answers its code.
void runRequest(Helper::Impl& impl, const OperationFolders& folder, const OperationReply& reply,
                Int moduleIndex, size_t echoCount,
                const std::function<errorKind(const std::string& key)>& handle) {
    // One view of the protected locations for the whole request.
    platform::ProtectedLocationsBatch batch;
    auto countdown = TimeCountdown::make(impl.config.tickSeconds, impl.config.systemLog);
    if (tRequestCountdowns) tRequestCountdowns->add(countdown);
    auto progress =
        std::make_shared<RequestProgress>(folder, reply, moduleIndex, echoCount, countdown);
    // The countdown runs on long after a quick request has replied; it holds the request only
    // while the loop does, so a finished request's paths and results are freed at once.
    std::weak_ptr<RequestProgress> running = progress;
    countdown->startTimeOut(impl.config.outTime, [running](Int j) {
        if (auto request = running.lock()) request->overTime(j);
    });
    for (size_t i = 0; i < progress->size(); ++i) {
        if (!progress->begin(i, impl.stop.load())) return;
        if (!progress->record(i, handle(progress->key(i)))) return;
    }
    progress->finish();
}

errorKind deleteEntry(Helper::Impl& impl, const std::string& key) {
    auto path = requestPath(key);
    if (!path || !impl.fileManager().isDeletableFile(*path)) return errorKind::delete_;
    if (!platform::statNoFollow(*path, platform::LeafMatch::exact)) return errorKind::nocause;
    return platform::safeRemoveItem(*path).ok() ? errorKind::success : errorKind::nocause;
}

errorKind shredEntry(const std::string& key) {
    auto path = requestPath(key);
    if (!path || shred_file(*path) != kShredDone) return errorKind::shredFail;
    return platform::safeRemoveItem(*path).ok() ? errorKind::success : errorKind::delete_;
}

std::string removingAll(std::string text, const std::string& what) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at))
        text.erase(at, what.size());
    return text;
}

constexpr const char* kDisplayMarker = " Display";

// A missing " Display" folder is made beside its sibling, owned like the folder it sits in.
bool ensureFolder(const std::string& folder) {
    auto parent = platform::openParentNoFollow(folder);
    if (!parent) return false;
    auto st = platform::statAt(parent->folder.get(), parent->leaf);
    if (st) return true;
    if (st.errorNumber() != ENOENT) return false;
    auto made = platform::makeFolderAt(parent->folder.get(), parent->leaf, 0755,
                                       /*ownedLikeFolder=*/true);
    return made || made.errorNumber() == EEXIST;
}

// The record a Move entry carries after the integers it echoes: none in the path form (the path
// as it is), exactly kScanRecordIntegers in the record form (a scanned item moves only while it
// is still that item). False in `ok` for any other length, or integers there that are not a
// record: the entry is malformed.
std::optional<platform::ScanRecord> entryRecord(const std::vector<Int>& numbers, size_t echoed,
                                                bool* ok) {
    *ok = numbers.size() == echoed;
    if (numbers.size() != echoed + platform::kScanRecordIntegers) return std::nullopt;
    auto record = platform::scanRecordFromIntegers(numbers.data() + echoed, numbers.size() - echoed);
    *ok = record.has_value();
    return record;
}

// Renames relative to both parents' descriptors, never over an existing item; the source checked
// again just before (platform::openMoveSource).
bool moveNoFollow(const std::string& from, const std::string& to,
                  const platform::ScanRecord* scanned) {
    auto fromParent = platform::openMoveSource(from, scanned);
    if (!fromParent) return false;
    auto toParent = platform::openParentNoFollow(to);
    if (!toParent) return false;
    return platform::renameNoReplaceAt(fromParent->folder.get(), fromParent->leaf,
                                       toParent->folder.get(), toParent->leaf)
        .ok();
}

// A folder's file URL ends in "/": one is dropped. Any other empty component (a "//", a second
// trailing "/") would split the path at the wrong place, so it is refused.
std::optional<std::string> withoutTrailingSlash(std::string path) {
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.find("//") != std::string::npos || (path.size() > 1 && path.back() == '/'))
        return std::nullopt;
    return path;
}

}  // namespace

void Helper::operation(const OperationFolders& folders, const OperationReply& reply, Int type,
                       Int moduleIndex, const ClientContext& client) {
    switch (type) {
        case static_cast<Int>(operationType::delete_):
            delete_(folders, reply, moduleIndex);
            return;
        case static_cast<Int>(operationType::shredder):
            shred(folders, reply, moduleIndex);
            return;
        case static_cast<Int>(operationType::move): {
            auto [ok, resultMap] = move(folders, reply, moduleIndex);
            reply(makeOperationReply(ok, std::move(resultMap), moduleIndex));
            return;
        }
        case static_cast<Int>(operationType::getWIFIInfo):
            impl_->systemOps.getWIFIInfo(reply, moduleIndex);
            return;
        case static_cast<Int>(operationType::dns):
            impl_->systemOps.flushDNS(reply, moduleIndex);
            return;
        case static_cast<Int>(operationType::usbTrashFile):
            impl_->systemOps.getUSBTrashInfo(folders, client, reply, moduleIndex);
            return;
        case static_cast<Int>(operationType::addFileToNTFS):
            impl_->systemOps.addFileToNTFS(folders, client, reply, moduleIndex);
            return;
        case static_cast<Int>(operationType::moveFileToNTFS):
            impl_->systemOps.moveFileToNTFS(folders, client, reply, moduleIndex);
            return;
        case static_cast<Int>(operationType::handleUSB):
        case static_cast<Int>(operationType::usb):
            impl_->systemOps.handleUSB(folders, moduleIndex);
            return;
        case static_cast<Int>(operationType::start):
            impl_->stop.store(false);
            return;
        case static_cast<Int>(operationType::stop):
            impl_->stop.store(true);
            return;
        case backupOperationCode:
            return;
        case static_cast<Int>(operationType::quit):
            impl_->exitProcess(0);
            return;
        default:
            return;
    }
}

bool Helper::readsFolders(Int type) {
    switch (type) {
        case static_cast<Int>(operationType::delete_):
        case static_cast<Int>(operationType::shredder):
        case static_cast<Int>(operationType::move):
        case static_cast<Int>(operationType::usb):
        case static_cast<Int>(operationType::usbTrashFile):
        case static_cast<Int>(operationType::addFileToNTFS):
        case static_cast<Int>(operationType::moveFileToNTFS):
        case static_cast<Int>(operationType::handleUSB):
            return true;
        default:
            return false;
    }
}

bool Helper::repliesTo(Int type) {
    switch (type) {
        case static_cast<Int>(operationType::delete_):
        case static_cast<Int>(operationType::shredder):
        case static_cast<Int>(operationType::move):
        case static_cast<Int>(operationType::getWIFIInfo):
        case static_cast<Int>(operationType::dns):
        case static_cast<Int>(operationType::usbTrashFile):
        case static_cast<Int>(operationType::moveFileToNTFS):
            return true;
        default:
            return false;
    }
}

void Helper::delete_(const OperationFolders& folder, const OperationReply& reply, Int moduleIndex) {
    if (!entriesCarry(folder, 2)) {
        reply(makeOperationReply(false, {}, moduleIndex));
        return;
    }
    Impl& impl = *impl_;
    runRequest(impl, folder, reply, moduleIndex, 0,
               [&impl](const std::string& key) { return deleteEntry(impl, key); });
}

void Helper::shred(const OperationFolders& folder, const OperationReply& reply, Int moduleIndex) {
    if (!entriesCarry(folder, 1)) {
        reply(makeOperationReply(false, {}, moduleIndex));
        return;
    }
    runRequest(*impl_, folder, reply, moduleIndex, 1,
               [](const std::string& key) { return shredEntry(key); });
}

std::pair<bool, platform::PlistDict> Helper::move(const OperationFolders& folder,
                                                  const OperationReply&, Int) {
    bool ok = true;
    platform::PlistDict resultMap;
    if (!entriesCarry(folder, 2)) return {false, resultMap};
    platform::ProtectedLocationsBatch batch;
    for (const auto& [key, numbers] : folder) {
        auto failed = [&] {
            resultMap.set(key, integers(echoed(numbers, 2, errorKind::moreFail)));
            ok = false;
        };
        auto requested = requestPath(key);
        auto path = requested ? withoutTrailingSlash(*requested) : std::nullopt;
        if (!path || *path == "/") {
            failed();
            continue;
        }
        const std::string name(platform::lastComponent(*path));
        const std::string parent(platform::parentFolder(*path));
        const std::string parentName(platform::lastComponent(parent));
        impl_->log(parentName);
        // The item must be there under its exact name, reached without links, not the system's
        // and still the one scanned, before anything is made for it: a case twin must not leave
        // an empty " Display" folder behind.
        bool recordRead = false;
        const auto scanned = entryRecord(numbers, 2, &recordRead);
        const platform::ScanRecord* record = scanned ? &*scanned : nullptr;
        if (!recordRead || !platform::openMoveSource(*path, record)) {
            failed();
            continue;
        }
        std::string targetFolder;
        if (parentName.find(kDisplayMarker) != std::string::npos) {
            targetFolder = platform::joinedPath(platform::parentFolder(parent),
                                                removingAll(parentName, kDisplayMarker));
        } else {
            targetFolder = parent + kDisplayMarker;
            if (!ensureFolder(targetFolder)) {
                failed();
                continue;
            }
        }
        const std::string target = platform::joinedPath(targetFolder, name);
        if (!moveNoFollow(*path, target, record)) {
            failed();
            continue;
        }
        resultMap.set(target, integers(echoed(numbers, 2, errorKind::success)));
    }
    return {ok, resultMap};
}

}  // namespace quorvex
