// Safari's traces: visits, downloads, the last session, form values, site data and cookies, one
// kind item each. The stores are read on the calling thread, local-storage entries are measured
// on the global queue, and the kind items are appended by steps on a runner of the scan's own,
// which calls finish after the sixth.
#include <cerrno>
#include <utility>

#include "Platform/Base/PathParts.h"
#include "Platform/Corvane/SerialGCDService.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Encoding/PropertyList.h"
#include "Platform/FileSystem/FileSystemRoot.h"
#include "Platform/FileSystem/StoreFile.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/Image.h"
#include "Platform/Foundation/ResourceValues.h"
#include "Platform/Foundation/SafeRemove.h"
#include "Platform/System/UserIdentity.h"
#include "Platform/Text/Text.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/CheckState.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FileInformation.h"
#include "Tessaly/Scan/Privacy/BrowserKinds.h"
#include "Tessaly/Scan/Privacy/BrowserTraces.h"
#include "Tessaly/Scan/Privacy/PrivacyScanService.h"
#include "Tessaly/Units/LogService.h"
#include "Tessaly/Units/SqliteTool.h"

namespace tessaly {
namespace {

using Kind = PrivacyScanService::BrowserOperationStatus;
using CategoryPtr = PrivacyScanService::CategoryPtr;
using FilePtr = std::shared_ptr<FileInformation>;
using Rows = std::vector<FilePtr>;
using platform::JThreadSatefy;

constexpr Int kSafariPrivacyKind = rawValue(FilesKind::Privacy);
constexpr Int kFileKind = rawValue(FilesKind::File);

// What is fixed for a kind. fileKind belongs to the kind item only; its rows can have another, as
// the last session's row does.
struct KindSpec {
    const char* title;
    const char* image;
    Kind kind;
    Int fileKind;
};
// The table's order gives each kind item its finderID, whatever order they complete in.
constexpr KindSpec kKinds[] = {
    {"Visit History", "VisitHistory", Kind::Visit, kSafariPrivacyKind},
    {"Download History", "DownloadsHistory", Kind::Download, kSafariPrivacyKind},
    {"Last Tabs", "LastTabs", Kind::LastTab, kFileKind},
    {"Auto Fills Value", "AutoFill", Kind::AutoValue, kFileKind},
    {"LocalStorage", "LocalStorage", Kind::LocalStorage, kFileKind},
    {"Cookies", "Cookies", Kind::Cookies, kFileKind},
};
// The names index kKinds, so both must keep the same order. The index also goes into the item's
// finderID.
enum KindIndex : size_t { kVisit, kDownload, kLastTab, kAutoValue, kLocalStorage, kCookies };
// Also the number of scanDone() steps that finish waits for: a kind added to the table without a
// scan that completes it would keep finish from ever being called.
constexpr Int kKindCount = static_cast<Int>(std::size(kKinds));

const platform::PlistValue* member(const platform::PlistDict& dict, const char* key) {
    return dict.find(key);
}

// The stores are read on the calling thread, while finished items go through the serial runner,
// which alone touches the counters and the category's children. Queued work holds a shared pointer
// to the scan, so the object has to be created by make_shared.
class SafariScan : public std::enable_shared_from_this<SafariScan> {
  public:
    // base_ is read through category_ because the parameter has been moved from by then; this
    // relies on category_ being declared before base_. The base makes the new finderIDs follow the
    // children already there: with two of them, Cookies gets 2 + 5 = 7.
    SafariScan(CategoryPtr category, PrivacyScanService::Finish finish)
        : category_(std::move(category)),
          finish_(std::move(finish)),
          runner_(std::make_shared<platform::SerialGCDService>(platform::GCDQOS::DEFAULT)),
          base_(static_cast<Int>(category_->childrens.size())),
          home_("/Users/" + platform::NSUserName()) {}

    // Each of the six kinds has to reach scanDone() exactly once, with or without rows. Local
    // storage may do so only after run() has returned.
    void run() {
        scanVisits();
        scanDownloads();
        scanSingleFile(kLastTab, safari("/LastSession.plist"), "LastSession", kSafariPrivacyKind,
                       3);
        scanSingleFile(kAutoValue, safari("/Form Values"), "Form Values", kFileKind, 1);
        scanLocalStorage();
        scanSingleFile(kCookies, home_ + "/Library/Cookies/Cookies.binarycookies", "Cookies",
                       kFileKind, 1);
    }

  private:
    std::string safari(const char* store) const { return home_ + "/Library/Safari" + store; }

    // Builds the item of one kind with no rows yet. withKind decides whether the item carries its
    // Kind value or an empty std::any; scanVisits() uses the empty form when it has no visits to
    // offer.
    FilePtr kindItem(size_t index, const platform::URL& store, bool withKind) {
        const KindSpec& spec = kKinds[index];
        std::any kind;
        if (withKind) kind = spec.kind;
        return std::make_shared<FileInformation>(
            rawValue(CheckState::unchecked), base_ + static_cast<Int>(index), category_->finderID(),
            spec.title, platform::Image::named(spec.image).value_or(platform::Image()), 0,
            platform::Date::now(), store, "", true, false, std::move(kind), Rows{}, category_,
            spec.fileKind, 0, nullptr);
    }

    // Builds a row but does not attach it: the caller puts it into the item's childrens.
    FilePtr row(Int position, std::string title, platform::Date date, platform::URL url,
                std::any key, Int fileKind, Int level, const FilePtr& item) {
        return std::make_shared<FileInformation>(rawValue(CheckState::unchecked), position, 0,
                                                 std::move(title), platform::Image(), 0, date,
                                                 std::move(url), "", true, false, std::move(key),
                                                 Rows{}, category_, fileKind, level, item);
    }

    // Completes one kind: its item goes into the category in a step of the runner.
    void scanDone(const FilePtr& fileInfo) {
        // Calls come from the calling thread and from the runner itself. Queuing the work on the
        // serial runner makes the steps run one at a time, so the count and the list need no lock.
        auto self = shared_from_this();
        platform::asyncRunRetrying(runner_, [self, fileInfo] {
            ++self->finishedKinds_;
            // What was cut or held is said in the category's description too.
            if (!fileInfo->deleteErrorDesc.empty()) {
                // Notes are gathered one to a line, each led by its kind's title, such as
                // "Download History: " and the reason. An existing description is kept and
                // continued on a new line.
                std::string& description = self->category_->description;
                if (!description.empty()) description += "\n";
                description +=
                    std::string(fileInfo->title) + ": " + std::string(fileInfo->deleteErrorDesc);
            }
            // Items are added in the order they complete, which need not be the table's; the
            // finderID still tells the table's order.
            self->category_->childrens.push_back(fileInfo);
            // The test comes after the push, so finish sees all six items. It is called on the
            // runner, not on the thread that started the scan.
            if (self->finishedKinds_ == kKindCount && self->finish_) self->finish_();
        });
    }

    void scanVisits() {
        // Under its name on disk: the clean opens exactly the store read here.
        const std::string path = browser::storePathOnDisk(safari("/History.db"));
        const platform::URL store = platform::URL::fileURLWithPath(path, false);
        // The item is made before the read because each visit row needs it as its parent.
        FilePtr item = kindItem(kVisit, store, true);
        const browser::KindReader& reader = browser::safari::visits();
        browser::PageURLs pages;
        browser::Shown shown;
        const platform::Date now = platform::Date::now();
        // Streamed: each result row becomes its visit at once, 100 000 visits are not held in
        // two forms.
        const browser::StoreRead read = browser::streamStore(
            path, reader.columns, reader.listed, browser::storeBudgets().visits,
            [&](const SqlColumns& r) -> size_t {
                // shown is reused for all rows, so what the previous visit left in it is cleared
                // first.
                shown.text.clear();
                shown.title = {};
                reader.show(r, now, &pages, shown);
                // The callback reports the length of the title to streamStore() as this row's
                // size; the URL and key are not counted in it.
                const size_t bytes = shown.title.size();
                std::any key;
                // A null column leaves the key without a value, which differs from a key holding
                // an empty text.
                if (!r.isNull(0)) key = std::string(r.bytes(0));
                visitRows_.push_back(row(static_cast<Int>(visitRows_.size()),
                                         std::string(shown.title), shown.date,
                                         std::move(shown.url), std::move(key), kSafariPrivacyKind,
                                         1, item));
                return bytes;
            });
        browser::noteStoreRead(*category_, Kind::Visit, read);
        const std::string note = browser::storeNote(read, path);
        // Rows may already have been collected when the read fails or the store turns out to be in
        // use. They are discarded, so a part of the history isn't shown as if it were the whole.
        if (read.outcome == browser::StoreRead::Outcome::NotRead ||
            read.outcome == browser::StoreRead::Outcome::InUse || visitRows_.empty()) {
            visitRows_.clear();
            // The empty result gets a fresh item without its kind, in place of the one the
            // discarded rows named as parent. The note, if there is one, goes along.
            FilePtr unread = kindItem(kVisit, store, false);
            unread->deleteErrorDesc = note;
            scanDone(unread);
            return;
        }
        item->childrens = std::move(visitRows_);
        // A moved-from vector is valid but its content is not specified; clear() makes it
        // definitely empty.
        visitRows_.clear();
        // A note can stand beside rows as well, so it is set on this path too.
        item->deleteErrorDesc = note;
        scanDone(item);
    }

    // The list is read through Safari's folder, whose identity the clean checks: Safari
    // replaces the file itself when it saves it.
    void scanDownloads() {
        const std::string path = platform::onDiskSpelling(safari("/Downloads.plist"));
        FilePtr item = kindItem(kDownload, platform::URL::fileURLWithPath(path, false), true);
        Rows downloads;
        std::optional<platform::PlistValue> list;
        std::string why;  // why the list that is there gives no downloads
        if (auto folder = platform::openStoreFolder(std::string(platform::parentFolder(path)))) {
            // The folder's identity is noted before the file is read, so it is recorded even when
            // there is no list in it.
            browser::noteScannedStore(*category_, Kind::Download, folder->identity);
            auto bytes =
                platform::readStoreFileIn(*folder, std::string(platform::lastComponent(path)),
                                          platform::PlistLimits{}.maxSourceBytes);
            if (bytes) {
                // A failed parse leaves list empty; the check for a missing list of downloads then
                // doesn't apply and this reason stays.
                list = platform::parsePlist(*bytes);
                if (!list) why = path + " is not a property list";
            } else if (bytes.errorNumber() != ENOENT) {
                why = bytes.error().text;
            }
        }
        // history points into list, which must stay alive and unchanged until the rows are built.
        const platform::PlistValue* history =
            list && list->isDict() ? member(*list->asDict(), "DownloadHistory") : nullptr;
        // Covers a root that is no dictionary, a missing member and one that is no array. An empty
        // array is a valid list: no rows and no message.
        if (list && (!history || !history->isArray())) why = path + " holds no list of downloads";
        if (!why.empty()) {
            LogService::shard().log(LogService::LogLevel::Info, "Browser data file not read: " + why);
            item->deleteErrorDesc = why;
        }
        if (history && history->isArray()) {
            for (const platform::PlistValue& element : *history->asArray()) {
                const platform::PlistDict* entry = element.asDict();
                if (!entry) continue;
                const platform::PlistValue* where = member(*entry, "DownloadEntryPath");
                // An entry without a text path is kept and gets an empty title.
                std::string title = where && where->isString() ? *where->asString() : "";
                const platform::PlistValue* finished =
                    member(*entry, "DownloadEntryDateFinishedKey");
                // An entry without a finishing date is shown with the time of the scan.
                platform::Date date = finished && finished->isDate() ? *finished->asDate()
                                                                     : platform::Date::now();
                // The key as stored: a text, another value (which no removal matches), or
                // nothing.
                std::any key;
                if (const platform::PlistValue* id = member(*entry, "DownloadEntryIdentifier"))
                    key = id->isString() ? std::any(*id->asString()) : std::any(*id);
                // The URL has to be built before the next statement moves the title away.
                platform::URL url = platform::URL::fileURLWithPath(title);
                downloads.push_back(row(static_cast<Int>(downloads.size()), std::move(title),
                                        date, std::move(url), std::move(key),
                                        kSafariPrivacyKind, 3, item));
            }
        }
        // Reached on failures too: the item is then without rows but still counts as one of the
        // six.
        item->childrens = std::move(downloads);
        scanDone(item);
    }

    // Here the file as a whole is the trace: it isn't opened for its entries but offered as a
    // single row at position 0. Kind and level are those of the row, the item's own kind comes
    // from kKinds.
    void scanSingleFile(size_t index, const std::string& path, const char* title, Int fileKind,
                        Int level) {
        const platform::URL store = platform::URL::fileURLWithPath(path, false);
        FilePtr item = kindItem(index, store, true);
        // A missing file leaves the item without a row; the kind is completed all the same.
        if (tessaly::fileManager()->fileExists(path)) {
            // Under its name on disk, which the removal takes exactly.
            const std::string onDisk = platform::onDiskSpelling(path);
            FilePtr file = row(0, title, platform::Date::now(),
                               platform::URL::fileURLWithPath(onDisk, false), std::any(), fileKind,
                               level, item);
            // What the clean must still find there.
            if (auto seen = platform::scanRecordAt(onDisk)) file->scanRecord = *seen;
            item->childrens.push_back(std::move(file));
        }
        scanDone(item);
    }

    // Lists the entries here, measures each in a job on the global queue and collects the results
    // on the runner through addToDict(). With nothing to measure it completes the kind at once, as
    // no job would do it later.
    void scanLocalStorage() {
        const std::string path = safari("/LocalStorage");
        FilePtr item = kindItem(kLocalStorage, platform::URL::fileURLWithPath(path, true), true);
        auto fileManager = tessaly::fileManager();
        if (!fileManager->fileExists(path)) return scanDone(item);
        // The top level only, hidden entries left out.
        const platform::URL folder = platform::URL::fileURLWithPath(path, true);
        // All entries are collected before the first job starts, because addToDict() compares its
        // count with this vector's size. If the vector grew meanwhile, an early count could match
        // and close the kind too soon.
        for (const std::string& name : fileManager->contentsOfDirectory(path))
            if (!name.empty() && name.front() != '.')
                localEntries_.push_back(folder.appendingPathComponent(name));
        if (localEntries_.empty()) return scanDone(item);
        // Set before any job is queued, since the jobs and the last runner step read it.
        localItem_ = item;
        auto global = platform::DispatchQueue::global(platform::QoSClass::Default);
        for (const platform::URL& entry : localEntries_) {
            auto self = shared_from_this();
            // The entry is captured by value and the scan by shared pointer, so a job depends on
            // nothing that ends with this call.
            global.async([self, entry] {
                // Built once, by the first job to get here, and only read after that; C++ makes
                // this initialization safe between threads.
                static const SuperScanService::ResourceKeys keys = {
                    platform::NSURLLocalizedNameKey, platform::NSURLFileSizeKey,
                    platform::NSURLEffectiveIconKey, platform::NSURLIsDirectoryKey,
                    platform::NSURLIsPackageKey};
                FilePtr fileInfo = SuperScanService::getFileInformationFromUrl(entry, keys);
                if (fileInfo) {
                    if (auto seen = platform::scanRecordAt(entry.path()))
                        fileInfo->scanRecord = *seen;
                    fileInfo->parentFinderID = self->localItem_->finderID();
                    fileInfo->levelInt = 1;
                    fileInfo->setParentCategoryInfo(self->category_);
                    fileInfo->setParentFileInfo(self->localItem_);
                }
                // Called with a null result too: the count must reach the number of entries, not
                // of rows.
                self->addToDict(fileInfo);
            });
        }
    }

    // One local-storage entry handled, with its row or (when it could not be measured) none;
    // the kind completes once every entry found has been handled.
    void addToDict(const FilePtr& fileInfo) {
        auto self = shared_from_this();
        platform::asyncRunRetrying(runner_, [self, fileInfo] {
            ++self->localHandled_;
            if (fileInfo) {
                // Positions follow the order in which the measurements arrive, so they can differ
                // from one scan to the next but have no gaps.
                fileInfo->setFinderID(static_cast<Int>(self->localRows_.size()));
                self->localRows_.push_back(fileInfo);
            }
            // With three entries, one of them not measurable, the third step passes with
            // localHandled_ at 3 and two rows.
            if (self->localHandled_ != self->localEntries_.size()) return;
            self->localItem_->childrens = std::move(self->localRows_);
            self->localRows_.clear();
            // scanDone() queues a further step on the same runner, so the kind is counted and
            // appended after this step.
            self->scanDone(self->localItem_);
        });
    }

    CategoryPtr category_;
    PrivacyScanService::Finish finish_;
    std::shared_ptr<platform::SerialGCDService> runner_;
    // Number of children the category had when the scan was created; it stays fixed while the
    // runner appends more.
    const Int base_;
    const std::string home_;
    Int finishedKinds_ = 0;  // steps of the runner only
    Rows visitRows_;         // the calling thread only
    // Filled on the calling thread before the jobs are queued and only read from then on, which is
    // why it needs no lock.
    std::vector<platform::URL> localEntries_;
    FilePtr localItem_;
    Rows localRows_;  // steps of the runner only
    size_t localHandled_ = 0;
};

}  // namespace

// Without a category finish is called before this returns. Otherwise it comes from the runner,
// perhaps after the return, and the queued steps keep the scan alive until then.
void PrivacyScanService::scanSafari(const CategoryPtr& safariCategory, Finish finish) {
    if (!safariCategory) {
        if (finish) finish();
        return;
    }
    std::make_shared<SafariScan>(safariCategory, std::move(finish))->run();
}

}  // namespace tessaly
