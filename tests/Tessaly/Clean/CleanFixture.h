#pragma once
// Shared pieces of the clean tests: a receiver that records what a run reports and on which
// thread, a fake privileged helper in place of the shared helper client, tree builders, and a
// fixture that puts every slot back afterwards.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/ScanRecord.h"
#include "Platform/System/UserIdentity.h"
#include "Tessaly/Clean/CleanService.h"
#include "Tessaly/Clean/HelperCleanService.h"
#include "Tessaly/Helper/HelperProtocol.h"
#include "Tessaly/Helper/PrivilegeHelper.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "tests/support/FakeHelper.h"
#include "tests/support/FakePrivilegeHelper.h"
#include "tests/support/TempRoot.h"

namespace cleantest {

using tessaly::CategoryInformation;
using tessaly::CleanService;
using tessaly::CleanServiceType;
using tessaly::DeleteStatus;
using tessaly::FeatureInformation;
using tessaly::FileInformation;
using tessaly::HelperCleanService;
using tessaly::Int;
using tessaly::Int64;
using tessaly::URL;
using Entries = std::vector<std::shared_ptr<FileInformation>>;
using Categories = std::vector<std::shared_ptr<CategoryInformation>>;

constexpr Int kNone = 0, kDeleting = 1, kSuccess = 2, kError = 3;

class Receiver : public tessaly::CleanServiceProtocol {
  public:
    struct Finish {
        Categories categorys;
        Int64 size = 0;
        Entries errorFiles;
        Int status = -1;
        std::string desc;
        std::thread::id thread;
    };
    struct Progress {
        float fraction;
        std::thread::id thread;
    };

    void cleanFinish(const Categories& categorys, Int64 size, const Entries& errorFiles, Int status,
                     const std::string& desc) override {
        std::lock_guard<std::mutex> lock(mutex_);
        finishes_.push_back(
            {categorys, size, errorFiles, status, desc, std::this_thread::get_id()});
        cv_.notify_all();
    }
    void cleanProgress(float fraction) override {
        std::lock_guard<std::mutex> lock(mutex_);
        progress_.push_back({fraction, std::this_thread::get_id()});
    }

    // Waits for the first finish (a guard against a hang, not a timing check).
    bool waitFinish() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(60), [this] { return !finishes_.empty(); });
    }

    std::vector<Finish> finishes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return finishes_;
    }
    // The one finish of a run; an empty record (status -1) when there was none.
    Finish finish() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return finishes_.empty() ? Finish{} : finishes_.front();
    }
    std::vector<Progress> progress() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return progress_;
    }
    std::vector<float> fractions() const {
        std::vector<float> f;
        for (auto& p : progress()) f.push_back(p.fraction);
        return f;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Finish> finishes_;
    std::vector<Progress> progress_;
};

// Every entry a fixture made, by path, so a fake helper can tell which leaves a request names.
// Tests make entries while earlier runs are being answered, so the table is locked.
class EntriesByPath {
  public:
    static EntriesByPath& shared() {
        static EntriesByPath table;
        return table;
    }
    void remember(const std::shared_ptr<FileInformation>& e) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_[e->url.path()] = e;
    }
    std::shared_ptr<FileInformation> find(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(path);
        return it == entries_.end() ? nullptr : it->second.lock();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.clear();
    }

  private:
    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<FileInformation>> entries_;
};

// What the fake helper makes of the leaves it was sent, by index in the request.
struct HelperDeletionResult {
    // False: no helper can be had, `failure` is the reason getHelperTool gives.
    bool helperReached = false;
    std::optional<std::string> failure;
    // One reply item per outcome, in this order; an index may come more than once.
    struct Outcome {
        size_t index = 0;
        bool removed = false;
        std::string errorDesc;  // when not removed
    };
    std::vector<Outcome> outcomes;
};

using testsupport::FakePrivilegeHelper;
using testsupport::FunctionHelperProxy;

// The host application's bundle, whose identifier names the helper's service, and one without
// an identifier (the fixture's default, where no helper can be asked for).
inline constexpr const char* kHostBundle = "/Applications/Klarevo.app";
inline constexpr const char* kBundleWithoutIdentifier = "/Applications/Anonymous.app";

inline void writeBundles(testsupport::TempRoot& root) {
    auto info = [](const std::string& identifier) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" +
               identifier + "<key>CFBundleVersion</key><string>2.1.0</string></dict></plist>\n";
    };
    root.writeFile(std::string(kHostBundle) + "/Contents/Info.plist",
                   info("<key>CFBundleIdentifier</key><string>com.velmora.Klarevo</string>"));
    root.writeFile(std::string(kBundleWithoutIdentifier) + "/Contents/Info.plist", info(""));
}

// Stands in for the privileged helper behind the shared client: records the leaves each Delete
// request names and answers as set. By default it removes each leaf with the file manager, as
// root would, and answers per leaf; a leaf whose item is already gone fails, as the helper's
// own removal does.
class FakeHelper {
  public:
    using Answer = std::function<HelperDeletionResult(const Entries& leaves)>;

    static HelperDeletionResult removeAll(const Entries& leaves) {
        HelperDeletionResult r;
        r.helperReached = true;
        for (size_t i = 0; i < leaves.size(); ++i) {
            platform::Error error;
            bool removed = leaves[i] && platform::FileManager::defaultManager()->removeItem(
                                            leaves[i]->url, &error);
            r.outcomes.push_back({i, removed, removed ? "" : error.localizedDescription});
        }
        return r;
    }

    // Each leaf as it was when handed over.
    struct Seen {
        std::string title;
        Int deleteStatus;
        std::string deleteErrorDesc;
    };

    ~FakeHelper() { tessaly::PrivilegeHelper::setShardForTesting(nullptr); }

    // Puts itself in place of the shared client. On another thread the reply comes from a
    // thread of its own, as a reply queue would give it.
    void install(Answer answer = removeAll, bool otherThread = false) {
        auto state = state_;
        state->answer = std::move(answer);
        auto proxy = std::make_shared<FunctionHelperProxy>(
            [state, otherThread](tessaly::Int32 event, platform::PlistDict eventDict,
                                 tessaly::HelperEventReply reply, tessaly::HelperEventFailure) {
                EXPECT_EQ(event, 1);
                Entries leaves = state->record(eventDict);
                auto respond = [state, leaves, reply] {
                    HelperDeletionResult r = state->answer(leaves);
                    reply(true, 0, toReply(r));
                };
                if (!otherThread) {
                    respond();
                    return;
                }
                std::thread([state, respond] {
                    {
                        std::lock_guard<std::mutex> lock(state->mutex);
                        state->answerThread = std::this_thread::get_id();
                    }
                    respond();
                }).detach();
            });
        use(std::make_shared<FakePrivilegeHelper>(proxy, std::nullopt));
    }
    // No helper can be had; getHelperTool gives this reason (or none).
    void installUnreachable(std::optional<std::string> why) {
        use(std::make_shared<FakePrivilegeHelper>(nullptr, std::move(why)));
    }
    // The test plays the helper itself.
    void installHandler(FunctionHelperProxy::Handler handler) {
        auto proxy = std::make_shared<FunctionHelperProxy>(std::move(handler));
        proxy->setVersion(version_);
        use(std::make_shared<FakePrivilegeHelper>(proxy, std::nullopt));
    }
    // The version the helper of the next install says it has.
    void setVersion(std::string version) { version_ = std::move(version); }

    std::vector<Entries> calls() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->calls;
    }
    // Each request as sent.
    std::vector<platform::PlistDict> requests() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->requests;
    }
    std::vector<std::vector<Seen>> seen() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->seen;
    }
    std::thread::id answerThread() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->answerThread;
    }
    std::shared_ptr<FakePrivilegeHelper> client() const { return client_; }

    // The reply of a Delete request for these outcomes: one item each, naming its index.
    static platform::PlistDict toReply(const HelperDeletionResult& r) {
        platform::PlistDict result;
        for (size_t i = 0; i < r.outcomes.size(); ++i) {
            const auto& o = r.outcomes[i];
            platform::PlistDict item;
            item.set("DeleteStatus", o.removed ? 1 : 3);
            if (!o.removed) item.set("DeleteDesc", o.errorDesc);
            item.set("0", static_cast<Int64>(o.index));
            result.set("item" + std::to_string(i), item);
        }
        return result;
    }

  private:
    struct State {
        Answer answer;
        std::mutex mutex;
        std::vector<Entries> calls;
        std::vector<std::vector<Seen>> seen;
        std::vector<platform::PlistDict> requests;
        std::thread::id answerThread;

        // The leaves a request names, in index order.
        Entries record(const platform::PlistDict& eventDict) {
            std::map<Int64, std::shared_ptr<FileInformation>> byIndex;
            for (const auto& [path, value] : eventDict) {
                auto leaf = EntriesByPath::shared().find(path);
                EXPECT_TRUE(leaf) << "not an entry of the test: " << path;
                if (const platform::PlistDict* keys = value.asDict())
                    for (const auto& [key, index] : *keys)
                        if (index.asInteger()) byIndex[*index.asInteger()] = leaf;
            }
            Entries leaves;
            std::vector<Seen> seenNow;
            for (const auto& [index, leaf] : byIndex) {
                EXPECT_EQ(index, static_cast<Int64>(leaves.size())) << "indexes run 0, 1, 2, ...";
                leaves.push_back(leaf);
                if (leaf)
                    seenNow.push_back({leaf->title, leaf->deleteStatus, leaf->deleteErrorDesc});
            }
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back(leaves);
            seen.push_back(std::move(seenNow));
            requests.push_back(eventDict);
            return leaves;
        }
    };

    void use(std::shared_ptr<FakePrivilegeHelper> client) {
        platform::Bundle::setMain(kHostBundle);
        client_ = client;
        tessaly::PrivilegeHelper::setShardForTesting(std::move(client));
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<FakePrivilegeHelper> client_;
    std::string version_ = tessaly::birthTimeHelperVersion;
};

inline std::vector<std::string> titles(const Entries& entries) {
    std::vector<std::string> t;
    for (auto& e : entries) t.push_back(e ? e->title.str() : "<null>");
    return t;
}

inline std::vector<std::string> sortedTitles(const tessaly::FileInformationSet& set) {
    std::vector<std::string> t;
    for (auto& e : set) t.push_back(e->title);
    std::sort(t.begin(), t.end());
    return t;
}

class CleanFixture : public testsupport::TempRootTest {
  protected:
    // The process's own account, so the items a test makes belong to the cleaning user.
    std::string fixtureUserName() const override {
        return platform::accountName(::geteuid()).value_or("alice");
    }

    void SetUp() override {
        TempRootTest::SetUp();
        mainBundle_ = platform::Bundle::mainBundle();
        writeBundles(root());
        platform::Bundle::setMain(kBundleWithoutIdentifier);
        EntriesByPath::shared().clear();
        resetSlots();
        base_ = home() + "/clean";
        mkdir(base_);
    }
    void TearDown() override {
        resetSlots();
        platform::Bundle::setMain(mainBundle_);
        EntriesByPath::shared().clear();
        TempRootTest::TearDown();
    }

    static void resetSlots() {
        tessaly::PrivilegeHelper::setShardForTesting(nullptr);
        for (Int t = 1; t <= 5; ++t)
            HelperCleanService::setPostCleanUpdate(static_cast<CleanServiceType>(t), nullptr);
        tessaly::setFileManager(nullptr);
    }

    std::string path(const std::string& name) const { return base_ + "/" + name; }

    // An entry for the item `name` below the test folder; its title is the name. Children get
    // their positions as finderIDs. Like every scanner's entry it carries a record: of the item
    // as it is now, or a made-up one where the test lays out no item (the fake helper does not
    // compare it; in process such an item "is gone").
    std::shared_ptr<FileInformation> entry(const std::string& name, Int state, Int64 size = 1,
                                           Entries children = {}, bool canDelete = true) {
        auto e = std::make_shared<FileInformation>(
            state, 0, 0, name, platform::Image(), size, platform::Date::now(),
            URL::fileURLWithPath(path(name)), "", canDelete, false, std::any(), Entries{}, nullptr,
            tessaly::rawValue(tessaly::FilesKind::File), 0, nullptr);
        if (auto record = platform::scanRecordAt(path(name)))
            e->scanRecord = *record;
        else
            e->scanRecord.recorded = true;
        for (size_t i = 0; i < children.size(); ++i) {
            children[i]->parentFinderID = e->finderID();
            children[i]->setFinderID(static_cast<Int>(i));
            children[i]->setParentFileInfo(e);
        }
        e->childrens = std::move(children);
        EntriesByPath::shared().remember(e);
        return e;
    }
    // The same with the scan's record of the item as it is now.
    std::shared_ptr<FileInformation> scanned(const std::string& name, Int state, Int64 size = 1,
                                             Entries children = {}) {
        auto e = entry(name, state, size, std::move(children));
        auto record = platform::scanRecordAt(path(name));
        EXPECT_TRUE(record) << name;
        if (record) e->scanRecord = *record;
        return e;
    }
    // The same, for an entry the user may not delete.
    std::shared_ptr<FileInformation> locked(const std::string& name, Int state, Int64 size = 1,
                                            Entries children = {}) {
        return entry(name, state, size, std::move(children), false);
    }

    std::shared_ptr<CategoryInformation> category(Int state, Entries entries,
                                                  bool needRemoveCategory = false,
                                                  Int finderID = 0) {
        auto c = std::make_shared<CategoryInformation>(
            state, finderID, "Category", platform::Image(), 0, "",
            tessaly::rawValue(tessaly::CategoryInfomationKind::Common), std::vector<URL>{},
            Entries{}, nullptr, std::any(), 0, needRemoveCategory);
        for (size_t i = 0; i < entries.size(); ++i) {
            entries[i]->parentFinderID = finderID;
            entries[i]->setFinderID(static_cast<Int>(i));
            entries[i]->setParentCategoryInfo(c);
        }
        c->childrens = std::move(entries);
        return c;
    }

    std::shared_ptr<HelperCleanService> makeRun(CleanServiceType type, Categories categorys) {
        return std::make_shared<HelperCleanService>(receiver_, type, std::move(categorys));
    }

    std::shared_ptr<Receiver> receiver_ = std::make_shared<Receiver>();
    std::string base_;
    std::shared_ptr<const platform::Bundle> mainBundle_;
};

}  // namespace cleantest
