#include "Tessaly/Clean/HelperCleanService.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

#include "Platform/Base/PathParts.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/ProtectedLocations.h"
#include "Platform/Foundation/SafeRemove.h"
#include "Platform/Foundation/ScanRecord.h"
#include "Platform/Foundation/SearchPaths.h"
#include "Platform/ServiceManagement/ServiceManagement.h"
#include "Platform/XPC/XPCConnection.h"
#include "Tessaly/Clean/KeepRule.h"
#include "Tessaly/Helper/HelperProtocol.h"
#include "Tessaly/Helper/PrivilegeHelper.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/CheckState.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/DeletableRule.h"
#include "Tessaly/Scan/DiskAnalysis/DiskAnalysisService.h"
#include "Tessaly/Scan/Duplicate/DuplicateScanService.h"
#include "Tessaly/Scan/LargeAndOldFile/LargeAndOldFileService.h"
#include "Tessaly/Scan/SimilarImage/SimilarScanService.h"
#include "Tessaly/Scan/Uninstall/UninstallScanService.h"
#include "Tessaly/Units/LogService.h"

namespace tessaly {

namespace {

const Int kSuccess = rawValue(DeleteStatus::DeleteSuccess);
const Int kError = rawValue(DeleteStatus::DeleteError);

using Entries = std::vector<std::shared_ptr<FileInformation>>;

struct Slots {
    std::mutex mutex;  // guards updates
    std::map<CleanServiceType, HelperCleanService::PostCleanUpdate> updates;
};

Slots& slots() {
    static Slots s;
    return s;
}

HelperCleanService::PostCleanResult fromTuple(std::tuple<Int64, Entries, std::string> result) {
    HelperCleanService::PostCleanResult r;
    r.size = std::get<0>(result);
    r.errorFiles = std::move(std::get<1>(result));
    r.desc = std::move(std::get<2>(result));
    return r;
}

// The updates of the scanners whose trees are cleaned by the helper.
HelperCleanService::PostCleanUpdate builtInUpdate(CleanServiceType type) {
    switch (type) {
        case CleanServiceType::LargeAndOldFile:
            return [](HelperCleanService& run) {
                return fromTuple(LargeAndOldFileService::sortCategory(run.cleanCategorys.front()));
            };
        case CleanServiceType::Duplicate:
            return [](HelperCleanService& run) {
                if (run.cleanCategorys.front())
                    keep_rule::nameFailedMembersByPath(*run.cleanCategorys.front());
                return fromTuple(DuplicateScanService::sortCategory(run.cleanCategorys.front()));
            };
        case CleanServiceType::AnalysisDisk:
            return [](HelperCleanService& run) {
                return fromTuple(DiskAnalysisService::sortCategory(run.cleanCategorys.front(),
                                                                   &run.emptiedFolderOutcomes));
            };
        case CleanServiceType::Uninstall:
            return [](HelperCleanService& run) {
                auto [size, failed, desc, categorys] =
                    UninstallScanService::sortCategory(run.featureInformation);
                auto r = fromTuple({size, std::move(failed), std::move(desc)});
                r.categorys = std::move(categorys);
                return r;
            };
        case CleanServiceType::Similar:
            return [](HelperCleanService& run) {
                if (run.cleanCategorys.front())
                    keep_rule::nameFailedMembersByPath(*run.cleanCategorys.front());
                return fromTuple(SimilarScanService::sortCategory(run.cleanCategorys.front()));
            };
        default:
            return nullptr;
    }
}

// The leaves of a subtree that were not removed make every folder above them (inside the
// subtree) fail too, as the in-process pass does.
bool markFailedNodes(FileInformation& file) {
    if (file.childrens.empty()) return file.deleteStatus != kSuccess;
    bool failed = false;
    for (const auto& child : file.childrens)
        if (child && markFailedNodes(*child)) failed = true;
    if (failed) file.deleteStatus = kError;
    return failed;
}

// The junk-category pruning. A leaf counts as removed only at DeleteSuccess; a leaf the run
// was meant to remove that is anywhere else failed.
class Pruner {
  public:
    // A subtree that was selected whole.
    Int nodeStatus(const std::shared_ptr<FileInformation>& file) {
        if (!file) return 0;
        if (!file->childrens.empty()) {
            Int n = 0;
            for (const auto& child : file->childrens) n += nodeStatus(child);
            return n;
        }
        if (file->deleteStatus == kSuccess) return 0;
        if (seen_.insert(file).second) failed_.push_back(file);
        text_ += file->deleteErrorDesc;
        text_ += ",";
        return 1;
    }

    // A mixed entry: only its checked branches were meant for removal.
    Int mixedStatus(const std::shared_ptr<FileInformation>& file) {
        if (!file || checkState(*file) != CheckState::mixed) return 0;
        Int n = 0;
        for (const auto& child : file->childrens) {
            if (!child) continue;
            if (checkState(*child) == CheckState::checked)
                n += nodeStatus(child);
            else if (checkState(*child) == CheckState::mixed)
                n += mixedStatus(child);
        }
        return n;
    }

    Entries takeFailed() { return std::move(failed_); }
    std::string takeText() { return std::move(text_); }

  private:
    FileInformationSet seen_;
    Entries failed_;
    std::string text_;
};

void updateSubInfo(FileInformation& file) {
    std::vector<size_t> noted;
    for (size_t i = 0; i < file.childrens.size(); ++i) {
        const auto& child = file.childrens[i];
        if (!child) continue;
        if (checkState(*child) == CheckState::mixed)
            updateSubInfo(*child);
        else if (checkState(*child) == CheckState::checked && child->deleteStatus == kSuccess)
            noted.push_back(i);
    }
    for (auto it = noted.rbegin(); it != noted.rend(); ++it)
        file.childrens.erase(file.childrens.begin() + static_cast<std::ptrdiff_t>(*it));
    setCheckState(file, CheckState::unchecked);
}

Int64 updateChildrenInfo(const Entries& files, Int parentFinderID) {
    Int64 total = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        const auto& x = files[i];
        if (!x) continue;
        setCheckState(*x, CheckState::unchecked);
        x->parentFinderID = parentFinderID;
        x->setFinderID(static_cast<Int>(i));
        if (!x->childrens.empty()) {
            updateSubInfo(*x);
            x->size = updateChildrenInfo(x->childrens, x->finderID());
        }
        total += x->size;
    }
    return total;
}

// Why a run of this shape cannot be completed, if it cannot.
std::optional<std::string> unworkableReason(const HelperCleanService& run) {
    if (run.cleanType == CleanServiceType::Common) return std::nullopt;
    if (run.cleanType == CleanServiceType::Uninstall) {
        if (!run.featureInformation) return std::string(HelperCleanService::noFeatureText);
    } else if (run.cleanCategorys.empty() || !run.cleanCategorys.front()) {
        return std::string(HelperCleanService::noCategoryText);
    }
    if (!HelperCleanService::postCleanUpdate(run.cleanType))
        return std::string(HelperCleanService::noUpdateText);
    return std::nullopt;
}

}  // namespace

// --- slots ---

void HelperCleanService::setPostCleanUpdate(CleanServiceType type, PostCleanUpdate update) {
    std::lock_guard<std::mutex> lock(slots().mutex);
    if (update)
        slots().updates[type] = std::move(update);
    else
        slots().updates.erase(type);
}

HelperCleanService::PostCleanUpdate HelperCleanService::postCleanUpdate(CleanServiceType type) {
    if (type == CleanServiceType::Common) return nullptr;
    {
        std::lock_guard<std::mutex> lock(slots().mutex);
        auto it = slots().updates.find(type);
        if (it != slots().updates.end()) return it->second;
    }
    return builtInUpdate(type);
}

// --- the run ---

HelperCleanService::HelperCleanService(
    std::shared_ptr<CleanServiceProtocol> finishService, CleanServiceType cleanType,
    std::vector<std::shared_ptr<CategoryInformation>> cleanCategorys)
    : finishService(std::move(finishService)),
      cleanCategorys(std::move(cleanCategorys)),
      cleanType(cleanType) {}

HelperCleanService::~HelperCleanService() = default;

std::optional<std::string> HelperCleanService::keptFromHelper(const FileInformation& file) const {
    if (cleanType != CleanServiceType::AnalysisDisk && cleanType != CleanServiceType::LargeAndOldFile)
        return std::nullopt;
    std::string home = platform::NSHomeDirectory();
    home.resize(platform::withoutTrailingSlash(home).size());
    const std::string path = file.url.path();
    if (!home.empty() && home != "/" &&
        (path == home || path.compare(0, home.size() + 1, home + "/") == 0))
        return std::nullopt;
    return platform::belongsToTheSystemOrAnotherUserText(file.url.lastPathComponent());
}

bool HelperCleanService::loginMayRemove(const FileInformation& file) {
    if (!deletableNow_) deletableNow_ = std::make_unique<CleanDeletableTest>();
    // The owner the scan saw: an item that changed since fails in-process with that reason.
    return (*deletableNow_)(file.url.path(), file.scanRecord.recorded
                                                 ? std::optional<uid_t>(file.scanRecord.owner)
                                                 : std::nullopt)
               .route != platform::RemovalRoute::helper;
}

void HelperCleanService::finish(const std::vector<std::shared_ptr<CategoryInformation>>& categorys,
                                Int64 size, const Entries& errorFiles, Int status,
                                const std::string& desc) {
    if (finishService) finishService->cleanFinish(categorys, size, errorFiles, status, desc);
}

bool HelperCleanService::refuseUnworkable() {
    auto reason = unworkableReason(*this);
    if (!reason) return false;
    if (finished_.exchange(true)) return true;
    errorStatus = kError;
    errorDesc = *reason;
    finish(cleanCategorys, 0, {}, errorStatus, errorDesc);
    return true;
}

void HelperCleanService::abnormalFinish() {
    if (finished_.exchange(true)) return;
    errorStatus = kError;
    errorDesc = abnormalStatusText;
    finish(cleanCategorys, commonDeleteSize + helperDeleteSize, {}, errorStatus, errorDesc);
}

void HelperCleanService::commonFinish() {
    cleanFinshCount += 1;
    allFinish();
}

std::string HelperCleanService::keptText(const FileInformation& kept) {
    return kept.url.path() + " kept: every copy of its group was ticked";
}

// --- the privileged half ---

void HelperCleanService::addToEventDict(const std::shared_ptr<FileInformation>& file,
                                        HelperRequest& request, const HandedOver* only,
                                        const platform::RemovalLedger* ledger) {
    if (!file) return;
    if (!file->childrens.empty()) {
        for (const auto& child : file->childrens) addToEventDict(child, request, only, ledger);
        return;
    }
    // Sending a removed leaf again would make the helper report it failed (it is gone).
    if (file->deleteStatus == kSuccess) return;
    if (only && !only->count(file.get())) return;
    const std::string path = file->url.path();
    // A leaf the scan kept no record of is never handed over: nothing could tell the helper
    // whether what lies at its path now is what the user saw.
    // The record as this clean's own removals left the item (another name of a hard-linked file).
    auto scanned =
        ScannedItemRequest::make(path, ledger ? ledger->asLeft(file->scanRecord) : file->scanRecord);
    if (!scanned) {
        file->deleteStatus = kError;
        file->deleteErrorDesc = noScanRecordText(path);
        return;
    }
    const Int64 index = static_cast<Int64>(request.indexTable.size());
    request.indexTable.push_back(file);
    platform::PlistValue* entry = request.eventDict.find(path);
    if (!entry || !entry->isDict()) {
        // Two leaves of one path stand for one item: the first one's record is sent.
        platform::PlistDict item = scanned->entry();
        // A duplicate folder goes entry by entry as the scan read it, in the helper too.
        if (const auto* listing = keep_rule::folderListingOf(*file)) {
            item.set(platform::kFolderListingKey, platform::folderListingToPlist(**listing));
            request.listsFolders = true;
        }
        request.eventDict.set(path, std::move(item));
        entry = request.eventDict.find(path);
    }
    platform::PlistDict* pathEntry = entry->asDict();
    const size_t indexKeys =
        pathEntry->size() - (pathEntry->find(platform::kScanRecordKey) ? 1 : 0);
    pathEntry->set(std::to_string(indexKeys), platform::PlistValue(index));
}

bool HelperCleanService::addEmptiedFolders(const std::shared_ptr<FileInformation>& file,
                                           HelperRequest& request,
                                           const std::unordered_set<const FileInformation*>& sent) {
    if (!file) return true;
    if (file->childrens.empty()) return file->deleteStatus == kSuccess || sent.count(file.get());
    bool emptied = true;
    for (const auto& child : file->childrens)
        if (!addEmptiedFolders(child, request, sent)) emptied = false;
    const platform::ScanRecord& record = file->scanRecord;
    if (!emptied || !record.contentsListed || record.type != platform::FileStatus::Type::folder ||
        loginMayRemove(*file) || keptFromHelper(*file))
        return emptied;
    auto scanned = ScannedItemRequest::make(file->url.path(), record);
    if (!scanned) return emptied;
    const Int64 index = static_cast<Int64>(request.indexTable.size());
    request.indexTable.push_back(file);
    platform::PlistDict item = scanned->entry();
    item.set("0", platform::PlistValue(index));
    request.eventDict.set(scanned->path(), std::move(item));
    return emptied;
}

void HelperCleanService::noteOutcome(FileInformation& sent, bool removed, const std::string& desc) {
    if (!sent.childrens.empty()) {
        // A folder sent after its contents: the pruning takes it out when it went.
        if (removed)
            emptiedFolderOutcomes[&sent] = std::nullopt;
        else
            emptiedFolderOutcomes[&sent] = desc;
        return;
    }
    if (removed) {
        sent.deleteStatus = kSuccess;
        helperDeleteSize += sent.size;
    } else {
        sent.deleteStatus = kError;
        sent.deleteErrorDesc = desc;
    }
}

void HelperCleanService::deleteHelperFile() {
    if (helperStarted_.exchange(true)) return;
    auto request = std::make_shared<HelperRequest>();
    for (const auto& entry : commonDeleteAbnormal)
        addToEventDict(entry, *request, &handedOver_, ledger_.get());
    for (const auto& entry : helperDelete) addToEventDict(entry, *request, nullptr, ledger_.get());
    if (cleanType == CleanServiceType::AnalysisDisk) {
        // The folders whose listed contents all go and that the login may not remove follow
        // them, each after every folder inside it: the helper removes one only while empty.
        std::unordered_set<const FileInformation*> sent;
        for (const auto& leaf : request->indexTable) sent.insert(leaf.get());
        for (const auto& entry : commonDeleteAbnormal) addEmptiedFolders(entry, *request, sent);
        for (const auto& entry : helperDelete) addEmptiedFolders(entry, *request, sent);
    }
    request_ = request;
    if (request->indexTable.empty()) {
        cleanFinshCount += 1;
        allFinish();
        return;
    }

    if (!privilegeHelper) {
        if (auto identifier = platform::Bundle::main().bundleIdentifier()) {
            auto [tool, message] = PrivilegeHelper::shard()->getHelperTool(
                *identifier + "Helper", platform::kSMDomainSystemLaunchd);
            if (!tool) {
                updateErrorInfo(kError, message);
                return;
            }
            privilegeHelper = std::move(tool);
        }
    }
    if (!privilegeHelper) {
        updateErrorInfo(kError, std::string(noHelperText));
        return;
    }

    // Scanned items go only to a helper that checks their records: an older one still running
    // would remove whatever lies at a path.
    auto self = weak_from_this().lock();
    whenHelperChecksRecords(
        privilegeHelper,
        [self, this, request] {
            sendPart(request, splitRequest(request->eventDict, requestPartLimit()), 0);
        },
        [self, this, request](const std::string& why) {
            LogService::shard().log(LogService::LogLevel::Info, "Helper Delete Fail: " + why);
            request->answered = true;
            errorStatus = kError;
            errorDesc = why;
            failRequest(*request, why);
            helperHalfDone();
        },
        request->listsFolders ? folderListingHelperVersion : recordCheckingHelperVersion);
}

namespace {

std::atomic<size_t>& partLimitSlot() {
    static std::atomic<size_t> limit{HelperCleanService::defaultRequestPartLimit};
    return limit;
}

}  // namespace

size_t HelperCleanService::requestPartLimit() {
    return partLimitSlot().load(std::memory_order_relaxed);
}

void HelperCleanService::setRequestPartLimitForTesting(size_t items) {
    partLimitSlot().store(items ? items : defaultRequestPartLimit, std::memory_order_relaxed);
}

std::shared_ptr<std::vector<HelperCleanService::RequestPart>> HelperCleanService::splitRequest(
    const platform::PlistDict& eventDict, size_t limit) {
    auto parts = std::make_shared<std::vector<RequestPart>>();
    size_t items = 0;  // of the last part
    for (const auto& [path, value] : eventDict) {
        const platform::PlistDict* entry = value.asDict();
        const size_t weight = itemsOf(value);
        if (parts->empty() || (items > 0 && items + weight > limit)) {
            parts->emplace_back();
            items = 0;
        }
        RequestPart& part = parts->back();
        items += weight;
        if (entry)
            for (const auto& [key, index] : *entry)
                if (const Int64* i = index.asInteger();
                    i && *i >= 0 && key != platform::kScanRecordKey)
                    part.leaves.push_back(static_cast<size_t>(*i));
        part.eventDict.set(path, value);
    }
    return parts;
}

size_t HelperCleanService::itemsOf(const platform::PlistValue& entry) {
    // A folder's listed entries count as items too.
    const platform::PlistDict* d = entry.asDict();
    const platform::PlistValue* listing = d ? d->find(platform::kFolderListingKey) : nullptr;
    return 1 + (listing && listing->asArray() ? listing->asArray()->size() : 0);
}

bool HelperCleanService::halvePart(std::vector<RequestPart>& parts, size_t at) {
    const platform::PlistDict& eventDict = parts[at].eventDict;
    if (eventDict.size() < 2) return false;
    size_t items = 0;
    for (const auto& [path, value] : eventDict) items += itemsOf(value);
    auto halves = splitRequest(eventDict, (items + 1) / 2);
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at));
    parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(at),
                 std::make_move_iterator(halves->begin()), std::make_move_iterator(halves->end()));
    return true;
}

void HelperCleanService::sendPart(const std::shared_ptr<HelperRequest>& request,
                                  const std::shared_ptr<std::vector<RequestPart>>& parts,
                                  size_t at) {
    // The reply and the failure may come on the connection's queue after the run's task is
    // gone: both hold the run (when a shared pointer owns it); whichever comes first ends the
    // part. The helper takes one bounded frame at a time, so a large clean goes in parts, one
    // after the other; the half ends with the last answer or the first failure.
    auto self = weak_from_this().lock();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // Kept until answered: a part the connection will not send as one frame goes again in
    // halves (how far a request's values expand once decoded depends on how alike they are).
    platform::PlistDict eventDict = (*parts)[at].eventDict;
    privilegeHelper->handleEventWithFailure(
        static_cast<Int32>(rawValue(HelperHanldeEventID::Delete)), std::move(eventDict),
        [self, this, request, parts, at, answered](bool, Int32,
                                                   std::optional<platform::PlistDict> result) {
            if (answered->exchange(true)) return;
            (*parts)[at].eventDict = platform::PlistDict();
            applyReply(*request, result);
            if (at + 1 < parts->size()) {
                sendPart(request, parts, at + 1);
                return;
            }
            request->answered = true;
            helperHalfDone();
        },
        [self, this, request, parts, at, answered](const platform::Error& error) {
            if (answered->exchange(true)) return;
            // Refused before it was sent, for its size: nothing of it reached the helper.
            if (error.code == platform::NSCoderInvalidValueError && halvePart(*parts, at)) {
                sendPart(request, parts, at);
                return;
            }
            request->answered = true;
            LogService::shard().log(LogService::LogLevel::Info,
                                    "Helper Delete Fail: " + error.localizedDescription);
            errorStatus = kError;
            errorDesc = error.localizedDescription;
            // What earlier parts removed stays counted; the leaves not answered fail.
            helperFailure_ = errorDesc;
            for (size_t p = at; p < parts->size(); ++p)
                for (size_t index : (*parts)[p].leaves)
                    if (index < request->indexTable.size())
                        noteOutcome(*request->indexTable[index], false, errorDesc);
            helperHalfDone();
        });
}

void HelperCleanService::updateErrorInfo(Int status, const std::optional<std::string>& desc) {
    errorStatus = status;
    errorDesc = desc.value_or(installFailText);
    if (request_) failRequest(*request_, errorDesc);
    helperHalfDone();
}

void HelperCleanService::failRequest(HelperRequest& request, const std::string& desc) {
    helperFailure_ = desc;
    for (const auto& leaf : request.indexTable) noteOutcome(*leaf, false, desc);
}

std::string HelperCleanService::withHelperFailureOnce(const std::string& desc) const {
    if (helperFailure_.empty()) return desc;
    // Each update joins the texts of its failures with its own separator; what remains are the
    // texts of leaves that failed for reasons of their own.
    std::string rest;
    for (size_t at = 0; at < desc.size();) {
        if (desc.compare(at, helperFailure_.size(), helperFailure_) == 0) {
            at += helperFailure_.size();
            if (at < desc.size() && (desc[at] == ',' || desc[at] == '\n')) ++at;
            continue;
        }
        rest.push_back(desc[at++]);
    }
    if (rest.find_first_not_of(",\n") == std::string::npos) return helperFailure_;
    return helperFailure_ + "\n" + rest;
}

namespace {

// A key that reads as a decimal integer: an optional sign and digits, nothing else.
std::optional<Int64> decimalKey(const std::string& key) {
    size_t i = (!key.empty() && (key[0] == '-' || key[0] == '+')) ? 1 : 0;
    // Up to 18 digits: no index of a table comes near, and nothing overflows.
    if (i == key.size() || key.size() - i > 18) return std::nullopt;
    Int64 n = 0;
    for (; i < key.size(); ++i) {
        if (key[i] < '0' || key[i] > '9') return std::nullopt;
        n = n * 10 + (key[i] - '0');
    }
    return key[0] == '-' ? -n : n;
}

std::optional<Int64> number(const platform::PlistValue& v) {
    if (const Int64* i = v.asInteger()) return *i;
    if (const double* d = v.asReal()) {
        if (!(*d >= -9.2e18 && *d <= 9.2e18)) return std::nullopt;
        return static_cast<Int64>(*d);
    }
    return std::nullopt;
}

}  // namespace

void HelperCleanService::eventReply(HelperRequest& request,
                                    const std::optional<platform::PlistDict>& result) {
    applyReply(request, result);
    helperHalfDone();
}

void HelperCleanService::applyReply(HelperRequest& request,
                                    const std::optional<platform::PlistDict>& result) {
    // The last item naming a leaf holds, so a leaf echoed twice is counted once.
    struct Outcome {
        bool removed;
        std::string desc;
    };
    std::map<size_t, Outcome> outcomes;
    if (result) {
        for (const auto& [path, value] : *result) {
            (void)path;
            const platform::PlistDict* item = value.asDict();
            if (!item) continue;
            const platform::PlistValue* statusValue = item->find("DeleteStatus");
            auto status = statusValue ? number(*statusValue) : std::nullopt;
            if (!status) continue;
            const bool removed = *status == rawValue(HelperEventErrorID::Success);
            std::string desc;
            if (!removed)
                if (const platform::PlistValue* d = item->find("DeleteDesc"))
                    if (const std::string* text = d->asString()) desc = *text;
            for (const auto& [key, indexValue] : *item) {
                if (!decimalKey(key)) continue;
                auto index = number(indexValue);
                if (!index || *index < 0 ||
                    static_cast<std::uint64_t>(*index) >= request.indexTable.size())
                    continue;
                outcomes[static_cast<size_t>(*index)] = {removed, desc};
            }
        }
    }
    for (const auto& [index, outcome] : outcomes)
        noteOutcome(*request.indexTable[index], outcome.removed, outcome.desc);
}

void HelperCleanService::helperHalfDone() {
    for (const auto& entry : commonDeleteAbnormal)
        if (entry) markFailedNodes(*entry);
    for (const auto& entry : helperDelete)
        if (entry) markFailedNodes(*entry);
    cleanFinshCount += 1;
    allFinish();
}

void HelperCleanService::allFinish() {
    if (cleanFinshCount != 2) return;
    if (finished_.exchange(true)) return;
    if (finishService) finishService->cleanProgress(0.75f);

    if (cleanType == CleanServiceType::Common) {
        auto [failed, text] = sortCategory(*this);
        errorDesc = withHelperFailureOnce(text);
        // Leaves left behind make the run a failure, whether or not a helper was reached.
        if (!failed.empty()) errorStatus = kError;
        finish(cleanCategorys, commonDeleteSize + helperDeleteSize, failed, errorStatus, errorDesc);
        return;
    }

    PostCleanUpdate update;
    if (!unworkableReason(*this)) update = postCleanUpdate(cleanType);
    if (!update) {
        // Only a run made outside the entry points gets here.
        errorStatus = kError;
        errorDesc = unworkableReason(*this).value_or(noUpdateText);
        finish(cleanCategorys, commonDeleteSize + helperDeleteSize, {}, errorStatus, errorDesc);
        return;
    }
    PostCleanResult result = update(*this);
    if (result.categorys) cleanCategorys = std::move(*result.categorys);
    if (!result.errorFiles.empty()) {
        errorStatus = kError;
        errorDesc = withHelperFailureOnce(result.desc);
    }
    for (const auto& kept : keptCopies)
        if (kept) errorDesc += keptText(*kept) + "\n";
    finish(cleanCategorys, result.size, result.errorFiles, errorStatus, errorDesc);
}

std::pair<Entries, std::string> HelperCleanService::sortCategory(
    HelperCleanService& helpToolCleanService) {
    auto& categorys = helpToolCleanService.cleanCategorys;
    Pruner pruner;

    // Mark: entries fully selected whose leaves are all gone.
    std::map<size_t, std::vector<size_t>> removal;
    for (size_t c = 0; c < categorys.size(); ++c) {
        const auto& category = categorys[c];
        if (!category || checkState(*category) == CheckState::unchecked) continue;
        auto& list = removal[c];
        for (size_t e = 0; e < category->childrens.size(); ++e) {
            const auto& entry = category->childrens[e];
            if (!entry) continue;
            const Int failed = (checkState(*category) == CheckState::checked ||
                                checkState(*entry) == CheckState::checked)
                                   ? pruner.nodeStatus(entry)
                                   : pruner.mixedStatus(entry);
            if (failed == 0 && checkState(*entry) == CheckState::checked) list.push_back(e);
        }
    }

    // Remove, from the back so the indexes still to go stay valid.
    for (auto it = removal.rbegin(); it != removal.rend(); ++it) {
        const size_t c = it->first;
        auto& category = categorys[c];
        auto& childrens = category->childrens;
        for (auto e = it->second.rbegin(); e != it->second.rend(); ++e)
            childrens.erase(childrens.begin() + static_cast<std::ptrdiff_t>(*e));
        if (category->needRemoveCategory && childrens.empty())
            categorys.erase(categorys.begin() + static_cast<std::ptrdiff_t>(c));
    }

    // Renumber the categories when the first asks to be removed once empty.
    if (!categorys.empty() && categorys.front() && categorys.front()->needRemoveCategory) {
        for (size_t i = 0; i < categorys.size(); ++i)
            if (categorys[i]) categorys[i]->setFinderID(static_cast<Int>(i));
    }

    for (size_t i = 0; i < categorys.size(); ++i) {
        const auto& category = categorys[i];
        if (!category) continue;
        category->size = updateChildrenInfo(category->childrens, static_cast<Int>(i));
        setCheckState(*category, CheckState::unchecked);
    }
    return {pruner.takeFailed(), pruner.takeText()};
}

}  // namespace tessaly
