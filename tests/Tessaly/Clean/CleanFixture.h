#pragma once
// Shared pieces of the clean tests: a receiver that records what a run reports and on which
// thread, a fake privileged helper for the helper-deletion slot, tree builders, and a fixture
// that puts every slot back afterwards.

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
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/UserIdentity.h"
#include "Tessaly/Clean/CleanService.h"
#include "Tessaly/Clean/HelperCleanService.h"
#include "Tessaly/Model/CategoryInformation.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Model/FeatureInformation.h"
#include "Tessaly/Model/FileInformation.h"
#include "tests/support/TempRoot.h"

namespace cleantest {

using tessaly::CategoryInformation;
using tessaly::CleanService;
using tessaly::CleanServiceType;
using tessaly::DeleteStatus;
using tessaly::FeatureInformation;
using tessaly::FileInformation;
using tessaly::HelperCleanService;
using tessaly::HelperDeletionResult;
using tessaly::Int;
using tessaly::Int64;
using tessaly::URL;
using Entries = std::vector<std::shared_ptr<FileInformation>>;
using Categories = std::vector<std::shared_ptr<CategoryInformation>>;

constexpr Int kNone = 0, kDeleteing = 1, kSuccess = 2, kError = 3;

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

// Stands in for the privileged helper: records the leaves it is handed and answers as set.
// By default it removes each leaf with the file manager, as root would, and answers per leaf;
// a leaf whose item is already gone fails, as the helper's own removal does.
class FakeHelper {
  public:
    using Answer = std::function<HelperDeletionResult(const Entries& leaves)>;

    static HelperDeletionResult removeAll(const Entries& leaves) {
        HelperDeletionResult r;
        r.helperReached = true;
        for (size_t i = 0; i < leaves.size(); ++i) {
            platform::Error error;
            bool removed =
                platform::FileManager::defaultManager()->removeItem(leaves[i]->url, &error);
            r.outcomes.push_back({i, removed, removed ? "" : error.localizedDescription});
        }
        return r;
    }
    static Answer unreachable(std::optional<std::string> why) {
        return [why](const Entries&) {
            HelperDeletionResult r;
            r.failure = why;
            return r;
        };
    }

    // Installs itself in the slot. On another thread the answer comes from a thread of its own,
    // as a reply queue would give it.
    void install(Answer answer = removeAll, bool otherThread = false) {
        answer_ = std::move(answer);
        HelperCleanService::setHelperDeletion(
            [this, otherThread](const std::shared_ptr<HelperCleanService>&, const Entries& leaves,
                                HelperCleanService::HelperDeletionDone done) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    calls_.push_back(leaves);
                    std::vector<Seen> seen;
                    for (auto& l : leaves)
                        seen.push_back({l->title, l->deleteStatus, l->deleteErrorDesc});
                    seen_.push_back(std::move(seen));
                }
                if (!otherThread) {
                    done(answer_(leaves));
                    return;
                }
                std::thread([this, leaves, done] {
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        answerThread_ = std::this_thread::get_id();
                    }
                    done(answer_(leaves));
                }).detach();
            });
    }

    std::vector<Entries> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // Each leaf as it was when handed over.
    struct Seen {
        std::string title;
        Int deleteStatus;
        std::string deleteErrorDesc;
    };
    std::vector<std::vector<Seen>> seen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    std::thread::id answerThread() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return answerThread_;
    }

  private:
    Answer answer_;
    mutable std::mutex mutex_;
    std::vector<Entries> calls_;
    std::vector<std::vector<Seen>> seen_;
    std::thread::id answerThread_;
};

inline std::vector<std::string> titles(const Entries& entries) {
    std::vector<std::string> t;
    for (auto& e : entries) t.push_back(e ? e->title : "<null>");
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
        resetSlots();
        base_ = home() + "/clean";
        mkdir(base_);
    }
    void TearDown() override {
        resetSlots();
        TempRootTest::TearDown();
    }

    static void resetSlots() {
        HelperCleanService::setHelperDeletion(nullptr);
        for (Int t = 1; t <= 5; ++t)
            HelperCleanService::setPostCleanUpdate(static_cast<CleanServiceType>(t), nullptr);
        CleanService::setFileManager(nullptr);
    }

    std::string path(const std::string& name) const { return base_ + "/" + name; }

    // An entry for the item `name` below the test folder; its title is the name. Children get
    // their positions as finderIDs.
    std::shared_ptr<FileInformation> entry(const std::string& name, Int state, Int64 size = 1,
                                           Entries children = {}, bool canDelete = true) {
        auto e = std::make_shared<FileInformation>(
            state, 0, 0, name, platform::Image(), size, platform::Date::now(),
            URL::fileURLWithPath(path(name)), "", canDelete, false, std::any(), Entries{}, nullptr,
            tessaly::rawValue(tessaly::FilesKind::File), 0, nullptr);
        for (size_t i = 0; i < children.size(); ++i) {
            children[i]->parentFinderID = e->finderID();
            children[i]->setFinderID(static_cast<Int>(i));
            children[i]->setParentFileInfo(e);
        }
        e->childrens = std::move(children);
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
};

}  // namespace cleantest
