// The optimisation task list and the tasks that run in the library itself: purgeable space,
// memory and Mail.
#include <cerrno>
#include <climits>
#include <map>
#include <set>
#include <utility>

#include "Platform/Base/PathParts.h"
#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/FileSystem/TerminationCleanup.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/Image.h"
#include "Platform/Foundation/SearchPaths.h"
#include "Platform/Foundation/SystemLog.h"
#include "Platform/System/UserIdentity.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/CheckState.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/ScanEntry.h"
#include "Tessaly/ToolKits/OptimizationService.h"
#include "Tessaly/Units/FreeUpRam.h"
#include "Tessaly/Units/TerminalUtils.h"

namespace tessaly {
namespace {

using Sting = OptimizationService::OptimizationSting;
using platform::Error;
using platform::FileManager;

std::shared_ptr<CategoryInformation> taskCategory(
    const std::shared_ptr<FeatureInformation>& feature, const char* title,
    CategoryInfomationKind kind, Sting key, const std::map<Sting, std::string>& cateDesc) {
    auto description = cateDesc.find(key);
    return std::make_shared<CategoryInformation>(
        rawValue(CheckState::checked), static_cast<Int>(feature->categoryInfo.size()), title,
        platform::Image(), 0, description == cateDesc.end() ? "" : description->second,
        rawValue(kind), std::vector<URL>{}, std::vector<std::shared_ptr<FileInformation>>{},
        feature, std::any(), 0, false);
}

constexpr const char* kNoStatistics = "the memory statistics cannot be read";
constexpr const char* kNothingToRelease =
    "the memory figures show no memory that a release could take back";

// The size of a file as its resource value; none when it cannot be read.
std::optional<Int64> readableSize(const URL& url) {
    auto values = url.resourceValues({platform::NSURLFileSizeKey});
    if (!values) return std::nullopt;
    return values->fileSize;
}

void release(const URL& url, Int64 size, bool logging, OptimizationService::RamFinish finish) {
    platform::DispatchQueue::global().async([url, size, logging, finish = std::move(finish)] {
        FreeUpRamService service;
        // Without the statistics there is neither a block size nor a figure to give.
        const std::optional<float> before = service.memoryInUse();
        if (!before) {
            platform::DispatchQueue::main().async(
                [finish] { finish(false, 0, std::string(kNoStatistics)); });
            return;
        }
        // A release that would touch nothing frees nothing: that is no success.
        if (service.releaseBlockSize() == 0) {
            platform::DispatchQueue::main().async(
                [finish] { finish(false, 0, std::string(kNothingToRelease)); });
            return;
        }
        if (logging) platform::NSLog("Start1");
        const bool ok =
            service.freeUpRam(url, size > INT32_MAX ? INT32_MAX : static_cast<Int32>(size));
        if (logging) platform::NSLog("Start2");
        const std::optional<float> after = service.memoryInUse();
        platform::DispatchQueue::main().async([finish, ok, before, after] {
            if (!after) return finish(false, 0, std::string(kNoStatistics));
            finish(ok, *before - *after,
                   ok ? std::string() : std::string("the memory block could not be had"));
        });
    });
}

// Why dd did not write its count ("" when it did): it could not be started, or it ended with an
// error status or by a signal (its own message has gone to standard error).
std::string ddFailure(const TerminalUtils::Outcome& outcome) {
    if (!outcome.launched) return "/bin/dd could not be started";
    if (outcome.status != 0)
        return "/bin/dd failed (status " + std::to_string(outcome.status) +
               "): the volume was not filled";
    return "";
}

// The names of a folder as the Mail speed-up lists them: one level, hidden entries skipped.
std::vector<URL> shallowListing(const std::string& folder) {
    std::vector<URL> items;
    auto walk = tessaly::fileManager()->enumerator(URL::fileURLWithPath(folder, true), {},
                                                            platform::skipsSubdirectoryDescendants |
                                                                platform::skipsPackageDescendants |
                                                                platform::skipsHiddenFiles);
    if (!walk) return items;
    while (auto item = walk->nextObject()) items.push_back(*item);
    return items;
}

bool isRealFolder(const std::string& path) {
    auto attributes = tessaly::fileManager()->attributesOfItem(path);
    return attributes && attributes->type == platform::FileType::directory;
}

}  // namespace

std::string OptimizationService::supportFolder() {
    return platform::NSHomeDirectory() + "/Library/Application Support/" +
           platform::Bundle::main().bundleIdentifier().value_or("com.cleanpurgeable");
}

void OptimizationService::scanOptimization(const std::shared_ptr<FeatureInformation>& featureInfo,
                                           const std::map<OptimizationSting, std::string>& cateDesc,
                                           ProgressCallback, PercentCallback showPercent,
                                           SingleDoneCallback, FeatureDoneCallback done,
                                           const std::shared_ptr<platform::SerialGCDService>&) {
    if (!featureInfo) return;
    featureInfo->categoryInfo = {};
    if (showPercent) showPercent(0.3f);
    const std::pair<const char*, std::pair<CategoryInfomationKind, Sting>> tasks[] = {
        {"Free Up RAM", {CategoryInfomationKind::FreeUpRAM, Sting::FreeUpRAM}},
        {"Free Up Purgeable Space",
         {CategoryInfomationKind::FreeUpPurgeableSpace, Sting::FreeUpPurgeable}},
        {"Speed Up Mail", {CategoryInfomationKind::SpeedUpMail, Sting::SpeedUpMail}},
        {"Clean DNS Cache", {CategoryInfomationKind::CleanDNS, Sting::CleanDNS}},
    };
    for (const auto& [title, kind] : tasks)
        featureInfo->categoryInfo.push_back(
            taskCategory(featureInfo, title, kind.first, kind.second, cateDesc));
    if (showPercent) showPercent(0.7f);
    auto loginItems = taskCategory(featureInfo, "Login Item", CategoryInfomationKind::LoginItem,
                                   Sting::LoginItem, cateDesc);
    shard()->scanLoginItem(loginItems, [showPercent, featureInfo, loginItems, done] {
        platform::DispatchQueue::main().async([showPercent, featureInfo, loginItems, done] {
            if (showPercent) showPercent(1.0f);
            featureInfo->categoryInfo.push_back(loginItems);
            if (done) done(featureInfo, 0);
        });
    });
}

Int64 OptimizationService::purgeableBlockCount(std::uint64_t availableBytes) {
    if (availableBytes <= purgeableReserveBytes) return 0;
    return static_cast<Int64>((availableBytes - purgeableReserveBytes) / purgeableBlockBytes);
}

void OptimizationService::cleanPurgeable(PurgeableFinish finish) {
    platform::DispatchQueue::global().async([finish = std::move(finish)] {
        auto files = tessaly::fileManager();
        const std::string folder = supportFolder();
        Error error;
        if (!files->fileExists(folder) && !files->createDirectory(folder, false, &error)) {
            finish(false, error.localizedDescription);
            return;
        }
        const std::string filler = folder + "/largefile";
        // Whatever lies under the name goes first: a filler an interrupted run left behind, a
        // link (dd opens its output following links) or a file with other names, whose bytes
        // dd would zero.
        if (files->attributesOfItem(filler) && !files->removeOwnItem(filler, &error)) {
            finish(false, error.localizedDescription);
            return;
        }
        auto available = platform::volumeAvailableBytes(folder);
        if (!available) {
            finish(
                false,
                Error::posix(EIO, "cannot read the free space of " + folder).localizedDescription);
            return;
        }
        // Should the program be ended meanwhile, dd goes with it and so does the filler.
        const int mark = platform::removeOnTermination(filler);
        auto runner = std::make_shared<platform::SerialGCDService>(platform::GCDQOS::DEFAULT);
        TerminalUtils::realTimeRunTerminal(
            "/bin/dd",
            {"if=/dev/zero", "of=" + filler, "bs=512m",
             "count=" + std::to_string(purgeableBlockCount(*available))},
            runner,
            [filler, finish, mark](const TerminalUtils::Outcome& outcome) {
                auto files = tessaly::fileManager();
                // A dd that failed freed nothing it was asked to, whatever it wrote first: its
                // failure is the result, and what it wrote goes all the same.
                std::string failed = ddFailure(outcome);
                // A dd that ended well but made no file filled nothing: that is what it did.
                if (failed.empty() && !files->attributesOfItem(filler))
                    failed = "/bin/dd ended with status 0 but wrote no " + filler +
                             ": the volume was not filled";
                Error removal;
                const bool removed = (!failed.empty() && !files->attributesOfItem(filler)) ||
                                     files->removeOwnItem(filler, &removal);
                platform::keepOnTermination(mark);
                if (!failed.empty())
                    finish(false, removed ? failed
                                          : failed + "; " + removal.localizedDescription);
                else if (removed)
                    finish(true, std::nullopt);
                else
                    finish(false, removal.localizedDescription);
            },
            // dd ends by itself after its count; filling a large volume takes longer than a
            // query tool's deadline.
            TerminalUtils::Deadline::none);
    });
}

void OptimizationService::freeUpRam(RamFinish finish) {
    auto files = tessaly::fileManager();
    if (files->fileExists(emojiFontPath)) {
        const URL font = URL::fileURLWithPath(emojiFontPath, false);
        auto size = readableSize(font);
        if (!size) return;
        release(font, *size, true, std::move(finish));
        return;
    }
    auto frameworks = platform::Bundle::main().privateFrameworksURL();
    if (!frameworks) return;
    const URL library =
        URL::fileURLWithPath(platform::joinedPath(frameworks->path(), runtimeLibraryName), false);
    auto size = readableSize(library);
    if (!size) return;
    release(library, *size, false, std::move(finish));
}

std::pair<bool, std::string> OptimizationService::speedUpMail() {
    auto files = tessaly::fileManager();
    // Each envelope as the listing saw it: it is moved only while it is still that file.
    std::map<std::string, platform::ScanRecord> envelopes;
    for (const URL& account : shallowListing("/Users/" + platform::NSUserName() + "/Library/Mail"))
        for (const URL& item : shallowListing(account.path() + "/MailData"))
            if (item.lastPathComponent().rfind("Envelope", 0) == 0)
                envelopes.emplace(item.path(), scanRecordOfListed(item));
    if (envelopes.empty()) return {false, "Empty"};

    const std::string target = supportFolder() + "/SpeeUp";
    Error error;
    if (!files->fileExists(target)) {
        if (!files->createDirectory(target, false, &error))
            return {false, "Create Directory Fail:" + error.localizedDescription};
    } else if (!isRealFolder(target)) {
        // Emptying a link would empty whatever it points to.
        return {false,
                "Create Directory Fail:" + Error::posix(ENOTDIR, target).localizedDescription};
    }
    for (const URL& old : shallowListing(target))
        if (!files->removeOwnItem(old.path(), &error))
            return {false, "Delete Cache File Fail:" + error.localizedDescription};
    for (const auto& [path, record] : envelopes) {
        const std::string name = URL::fileURLWithPath(path, false).lastPathComponent();
        if (!files->moveItem(path, platform::joinedPath(target, name), record, &error))
            return {false, "Create Directory Fail:" + error.localizedDescription};
    }
    return {true, ""};
}

}  // namespace tessaly
