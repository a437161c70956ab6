#include "Tessaly/Clean/CleanService.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include "Platform/Base/Error.h"
#include "Platform/Base/PathParts.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/ProtectedLocations.h"
#include "Platform/Foundation/SafeRemove.h"
#include "Platform/Text/Text.h"
#include "Tessaly/Clean/HelperCleanService.h"
#include "Tessaly/Clean/KeepRule.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/CheckState.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"

namespace tessaly {

namespace {

// A photo library's database refers to the files inside it: a similar picture found there is
// listed, but removing it would corrupt the library, so it fails with a reason instead and is
// queued nowhere (not for the helper either).
bool refusedInPhotoLibrary(const std::shared_ptr<FileInformation>& member,
                           const HelperCleanService& run) {
    if (run.cleanType != CleanServiceType::Similar) return false;
    if (platform::text::lowercased(member->url.path()).find(".photoslibrary/") == std::string::npos)
        return false;
    member->deleteStatus = rawValue(DeleteStatus::DeleteError);
    member->deleteErrorDesc = "inside a photo library";
    return true;
}

void markLeaves(const FileInformation& file, Int status) {
    for (const auto& child : file.childrens) {
        if (!child) continue;
        if (child->childrens.empty())
            child->deleteStatus = status;
        else
            markLeaves(*child, status);
    }
}

void progress(const HelperCleanService& run, float fraction) {
    if (run.finishService) run.finishService->cleanProgress(fraction);
}

// Bytes of the leaves below an entry that the in-process pass did remove.
Int64 removedLeafBytes(const FileInformation& file) {
    Int64 total = 0;
    for (const auto& child : file.childrens) {
        if (!child) continue;
        if (!child->childrens.empty())
            total += removedLeafBytes(*child);
        else if (child->deleteStatus == rawValue(DeleteStatus::DeleteSuccess))
            total += child->size;
    }
    return total;
}

}  // namespace

// --- entry points ---

void CleanService::startRun(std::shared_ptr<HelperCleanService> run,
                            std::shared_ptr<FeatureInformation> featureInfo, bool setsFeature,
                            std::function<void(HelperCleanService&)> select) {
    platform::DispatchQueue::global(platform::QoSClass::Default)
        .async([run = std::move(run), featureInfo = std::move(featureInfo), setsFeature,
                select = std::move(select)] {
            if (setsFeature) run->featureInformation = featureInfo;
            if (run->refuseUnworkable()) return;
            select(*run);
            CleanService::deleteFiles(run);
        });
}

void CleanService::cleanCategorys(
    const std::vector<std::shared_ptr<CategoryInformation>>& cleanCategorys,
    CleanServiceType cleanType, std::shared_ptr<CleanServiceProtocol> finishService,
    const std::shared_ptr<FeatureInformation>& featureInfo) {
    auto run =
        std::make_shared<HelperCleanService>(std::move(finishService), cleanType, cleanCategorys);
    startRun(run, featureInfo, true,
             [](HelperCleanService& r) { selectCategorys(r.cleanCategorys, r); });
}

void CleanService::cleanDiskAnalysis(const std::shared_ptr<CategoryInformation>& allCategory,
                                     CleanServiceType cleanType,
                                     std::shared_ptr<CleanServiceProtocol> finishService,
                                     const std::shared_ptr<FeatureInformation>&) {
    auto run = std::make_shared<HelperCleanService>(
        std::move(finishService), cleanType,
        std::vector<std::shared_ptr<CategoryInformation>>{allCategory});
    startRun(run, nullptr, false,
             [allCategory](HelperCleanService& r) { selectDiskAnalysis(allCategory, r); });
}

void CleanService::cleanDuplicateAndSimilarCategorys(
    const std::shared_ptr<CategoryInformation>& allCategory, CleanServiceType cleanType,
    std::shared_ptr<CleanServiceProtocol> finishService) {
    auto run = std::make_shared<HelperCleanService>(
        std::move(finishService), cleanType,
        std::vector<std::shared_ptr<CategoryInformation>>{allCategory});
    startRun(run, nullptr, false, [allCategory](HelperCleanService& r) {
        selectDuplicateAndSimilarCategorys(allCategory, r);
    });
}

void CleanService::cleanLargeAndOldCategorys(
    const std::shared_ptr<CategoryInformation>& allCategory, CleanServiceType cleanType,
    std::shared_ptr<CleanServiceProtocol> finishService) {
    auto run = std::make_shared<HelperCleanService>(
        std::move(finishService), cleanType,
        std::vector<std::shared_ptr<CategoryInformation>>{allCategory});
    startRun(run, nullptr, false,
             [allCategory](HelperCleanService& r) { selectLargeAndOldCategorys(allCategory, r); });
}

// --- selection ---

void CleanService::selectCategorys(
    const std::vector<std::shared_ptr<CategoryInformation>>& categorys,
    HelperCleanService& helperService) {
    const Int deleting = rawValue(DeleteStatus::Deleteing);
    for (const auto& category : categorys) {
        if (!category || checkState(*category) == CheckState::unchecked) continue;
        for (const auto& entry : category->childrens) {
            if (!entry) continue;
            if (checkState(*category) == CheckState::checked ||
                checkState(*entry) == CheckState::checked)
                updateDeleteStatus(entry, deleting, helperService);
            else if (checkState(*entry) != CheckState::unchecked)
                handleMixStatus(entry, helperService);
        }
    }
}

void CleanService::selectDiskAnalysis(const std::shared_ptr<CategoryInformation>& allCategory,
                                      HelperCleanService& helperService) {
    if (!allCategory || allCategory->childrens.empty()) return;
    const auto& root = allCategory->childrens.front();
    if (!root) return;
    // The measured folder itself never goes: checked, it stands for everything inside it.
    if (checkState(*root) == CheckState::checked) {
        for (const auto& child : root->childrens)
            if (child) setCheckState(*child, CheckState::checked);
    }
    if (checkState(*root) == CheckState::checked || checkState(*root) == CheckState::mixed)
        for (const auto& child : root->childrens) selectDiskEntry(child, helperService);
}

void CleanService::selectDuplicateAndSimilarCategorys(
    const std::shared_ptr<CategoryInformation>& allCategory, HelperCleanService& helperService) {
    if (!allCategory) return;
    const Int deleting = rawValue(DeleteStatus::Deleteing);
    const CleanServiceType type = helperService.cleanType;
    auto fail = [](const std::shared_ptr<FileInformation>& m, const std::string& why) {
        m->deleteStatus = rawValue(DeleteStatus::DeleteError);
        m->deleteErrorDesc = why;
    };
    for (const auto& group : allCategory->childrens) {
        if (!group || checkState(*group) == CheckState::unchecked) continue;
        std::vector<std::shared_ptr<FileInformation>> whole, ticked;
        bool partLeft = false;
        for (const auto& member : group->childrens) {
            if (!member) continue;
            if ((checkState(*group) == CheckState::checked ||
                 checkState(*member) != CheckState::unchecked) &&
                refusedInPhotoLibrary(member, helperService))
                continue;
            if (checkState(*group) == CheckState::checked ||
                checkState(*member) == CheckState::checked)
                whole.push_back(member);
            else
                partLeft = true;
        }
        // Never the last copy: when every member is ticked, the best copy stays, unticked,
        // and the finish names it.
        std::shared_ptr<FileInformation> kept;
        if (!partLeft && !whole.empty()) {
            kept = keep_rule::bestCopy(whole);
            whole.erase(std::find(whole.begin(), whole.end(), kept));
            setCheckState(*group, whole.empty() ? CheckState::unchecked : CheckState::mixed);
            for (const auto& m : whole) setCheckState(*m, CheckState::checked);
            setCheckState(*kept, CheckState::unchecked);
        }
        ticked = whole;
        std::erase_if(whole, [&](const std::shared_ptr<FileInformation>& m) {
            auto why = keep_rule::changedCopy(*group, *m, type);
            if (why) fail(m, *why);
            return why.has_value();
        });
        if (!whole.empty()) {
            if (auto why = keep_rule::noKeptCopy(*group, ticked, type)) {
                for (const auto& m : whole) fail(m, *why);
                whole.clear();
            } else if (kept) {
                helperService.keptCopies.push_back(kept);
            }
        }
        for (const auto& member : group->childrens) {
            if (!member) continue;
            if (std::find(whole.begin(), whole.end(), member) != whole.end())
                updateDeleteStatus(member, deleting, helperService);
            else if (checkState(*member) != CheckState::unchecked)
                handleMixStatus(member, helperService);
        }
    }
}

void CleanService::selectLargeAndOldCategorys(
    const std::shared_ptr<CategoryInformation>& allCategory, HelperCleanService& helperService) {
    if (!allCategory) return;
    for (const auto& entry : allCategory->childrens)
        if (entry && checkState(*entry) == CheckState::checked)
            updateDeleteStatus(entry, rawValue(DeleteStatus::Deleteing), helperService);
}

void CleanService::updateDeleteStatus(const std::shared_ptr<FileInformation>& file, Int status,
                                      HelperCleanService& helperService) {
    if (!file) return;
    file->deleteStatus = status;
    // The leaves go with their entry; marking them now keeps a leaf that no pass reaches from
    // looking untouched (None) at the end.
    markLeaves(*file, status);
    // Whatever the scanner decided, what the login user may not remove now goes to the helper
    // from the start: this process may run as root for another login, and root is never
    // refused.
    if (file->canDelete && helperService.loginMayRemove(*file)) {
        helperService.commonDelete.insert(file);
    } else if (auto kept = helperService.keptFromHelper(*file)) {
        // Left in the tree, failed: the update after the clean reports it with the reason.
        file->deleteStatus = rawValue(DeleteStatus::DeleteError);
        file->deleteErrorDesc = *kept;
        markLeaves(*file, rawValue(DeleteStatus::DeleteError));
    } else {
        helperService.helperDelete.insert(file);
    }
}

void CleanService::selectDiskEntry(const std::shared_ptr<FileInformation>& entry,
                                   HelperCleanService& helperService) {
    if (!entry) return;
    if (checkState(*entry) == CheckState::checked) {
        // Left in the tree, checked: the update after the clean reports it with the reason.
        if (auto why = keep_rule::neverRemoved(*entry)) {
            entry->deleteStatus = rawValue(DeleteStatus::DeleteError);
            entry->deleteErrorDesc = *why;
            return;
        }
        updateDeleteStatus(entry, rawValue(DeleteStatus::Deleteing), helperService);
    } else if (checkState(*entry) == CheckState::mixed) {
        for (const auto& child : entry->childrens) selectDiskEntry(child, helperService);
    }
}

void CleanService::handleMixStatus(const std::shared_ptr<FileInformation>& childrens,
                                   HelperCleanService& helperService) {
    if (!childrens || checkState(*childrens) != CheckState::mixed) return;
    for (const auto& child : childrens->childrens) {
        if (!child) continue;
        if (checkState(*child) == CheckState::checked)
            updateDeleteStatus(child, rawValue(DeleteStatus::Deleteing), helperService);
        else if (checkState(*child) == CheckState::mixed)
            handleMixStatus(child, helperService);
    }
}

// --- removal ---

Int CleanService::deleteFile(const std::shared_ptr<FileInformation>& file, Int64* partialBytes) {
    return removeInProcess(file, nullptr, false, partialBytes);
}

Int CleanService::removeInProcess(const std::shared_ptr<FileInformation>& file,
                                  HelperCleanService* run, bool listed, Int64* partialBytes) {
    if (!file) return 0;
    if (!file->childrens.empty()) {
        Int failed = 0;
        for (const auto& child : file->childrens)
            failed += removeInProcess(child, run, true, partialBytes);
        if (failed != 0) file->deleteStatus = rawValue(DeleteStatus::DeleteError);
        return failed;
    }
    // A listed leaf the login user may not remove is left to the helper untouched (the queued
    // entry itself was sorted when it was queued).
    if (run && listed && !run->loginMayRemove(*file)) {
        file->deleteStatus = rawValue(DeleteStatus::DeleteError);
        if (auto kept = run->keptFromHelper(*file))
            file->deleteErrorDesc = *kept;
        else
            run->handOver(*file);
        return 1;
    }
    platform::Error error;
    Int64 removed = 0;
    // A duplicate folder goes entry by entry as the scan listed it, never whole.
    const auto* listing = keep_rule::folderListingOf(*file);
    if (listing ? fileManager()->removeListedFolder(file->url, file->scanRecord, **listing, &error,
                                                    &removed)
                : fileManager()->removeItem(file->url, file->scanRecord, &error, &removed)) {
        file->deleteStatus = rawValue(DeleteStatus::DeleteSuccess);
        return 0;
    }
    file->deleteStatus = rawValue(DeleteStatus::DeleteError);
    file->deleteErrorDesc = error.localizedDescription;
    if (partialBytes) *partialBytes += removed;
    // Only a refusal of the user's rights goes on to the helper. An item that changed, is gone,
    // lies behind a link or on another file system keeps its reason: the helper would act on
    // whatever lies at the path now.
    if (run && (error.code == EACCES || error.code == EPERM)) {
        if (auto kept = run->keptFromHelper(*file))
            file->deleteErrorDesc = *kept;
        else
            run->handOver(*file);
    }
    return 1;
}

void CleanService::deleteFiles(const std::shared_ptr<HelperCleanService>& helpToolCleanService) {
    if (!helpToolCleanService) return;
    HelperCleanService& run = *helpToolCleanService;
    // One view of the protected locations for the in-process pass.
    platform::ProtectedLocationsBatch protectedLocations;
    progress(run, 0.25f);
    // Names of one hard-linked file: the first removal changes the file for the others.
    if (!run.ledger_) run.ledger_ = std::make_unique<platform::RemovalLedger>();
    platform::RemovalLedger::Scope ownChanges(*run.ledger_);
    // The folders on the way to the last item stay open for the next item of the same folder.
    platform::KeptParentFolders keptFolders;
    std::vector<std::shared_ptr<FileInformation>> entries(run.commonDelete.begin(),
                                                          run.commonDelete.end());
    // Folder by folder (the set has no order): grouped by a hash of the folder, so that no
    // path is kept per entry.
    std::vector<std::pair<std::size_t, std::shared_ptr<FileInformation>>> byFolder;
    byFolder.reserve(entries.size());
    for (auto& entry : entries) {
        const std::string path = entry ? entry->url.path() : std::string();
        byFolder.emplace_back(std::hash<std::string_view>{}(platform::parentFolder(path)),
                              std::move(entry));
    }
    std::stable_sort(byFolder.begin(), byFolder.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < byFolder.size(); ++i) entries[i] = std::move(byFolder[i].second);
    for (const auto& entry : entries) {
        Int64 partial = 0;
        if (removeInProcess(entry, &run, false, &partial) == 0) {
            run.commonDeleteSize += entry->size;
            run.commonDeleteFinishCount += 1;
        } else {
            run.commonDeleteAbnormalCount += 1;
            run.commonDelete.erase(entry);
            run.commonDeleteAbnormal.insert(entry);
            // Its removed leaves are not sent again, so they are counted here, with what went of
            // the leaves that did not go whole.
            run.commonDeleteSize += removedLeafBytes(*entry) + partial;
        }
    }
    progress(run, 0.5f);
    const auto counted = run.commonDeleteAbnormalCount + run.commonDeleteFinishCount;
    const auto held = static_cast<Int>(run.commonDelete.size() + run.commonDeleteAbnormal.size());
    if (counted != held) {
        run.abnormalFinish();
        return;
    }
    run.commonFinish();
    run.deleteHelperFile();
}

}  // namespace tessaly
