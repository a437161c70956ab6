#pragma once
// Pieces shared by the service's tests: the built program's embedded lists, a Helper with an
// injected configuration inside a temporary root, and readers of its replies.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Encoding/PropertyList.h"
#include "Platform/ServiceManagement/EmbeddedPlist.h"
#include "Platform/System/UserIdentity.h"
#include "Quorvex/Helper.h"
#include "tests/support/TempRoot.h"
#include "tests/support/BuildPaths.h"

namespace quorvextest {

using platform::Int;

inline std::string builtProgramPath() {
    return testsupport::binaryDir() + "/Quorvex";
}

using testsupport::hostFileBytes;

// A list embedded in the built program.
inline platform::EmbeddedPlistResult builtProgramPlist(platform::EmbeddedPlistKind kind) {
    std::string path = builtProgramPath();
    return platform::embeddedPlist(hostFileBytes(path), path, kind);
}

// What the service did that ends or leaves the process: exits, log and output lines.
struct Observed {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> exits;
    std::vector<std::string> log;
    std::vector<std::string> output;

    template <typename F>
    void update(F change) {
        std::lock_guard lock(mutex);
        change();
        changed.notify_all();
    }
    // Waits for another thread (real time, generous limit: a hang fails instead of blocking).
    template <typename P>
    bool waitFor(P done, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, done);
    }
    std::vector<int> exitStatuses() {
        std::lock_guard lock(mutex);
        return exits;
    }
    bool logged(const std::string& line) {
        std::lock_guard lock(mutex);
        for (const auto& l : log)
            if (l == line) return true;
        return false;
    }
};

// The configuration of the built program, with every exit and line captured. The countdown is
// long by default so no test meets it by accident; time-out tests shorten it.
inline quorvex::HelperConfiguration capturedConfiguration(const std::shared_ptr<Observed>& seen) {
    quorvex::HelperConfiguration c;
    static const auto info = builtProgramPlist(platform::EmbeddedPlistKind::info);
    EXPECT_TRUE(info.ok()) << "no information list in " << builtProgramPath();
    if (info) c.infoDictionary = *info;
    c.tickSeconds = 5.0;
    c.outTime = 20;
    c.exitProcess = [seen](int status) { seen->update([&] { seen->exits.push_back(status); }); };
    c.systemLog = [seen](const std::string& line) {
        seen->update([&] { seen->log.push_back(line); });
    };
    c.standardOutput = [seen](const std::string& line) {
        seen->update([&] { seen->output.push_back(line); });
    };
    return c;
}

// One reply as the convention has it: {"result": [ok, resultMap, moduleIndex]}.
struct Reply {
    bool ok = false;
    platform::PlistDict resultMap;
    Int moduleIndex = 0;
    bool wellFormed = false;

    // The integers under a key; empty when the key is missing or holds something else.
    std::vector<Int> entry(const std::string& key) const {
        std::vector<Int> out;
        const platform::PlistValue* value = resultMap.find(key);
        if (!value || !value->asArray()) return out;
        for (const auto& n : *value->asArray())
            if (n.asInteger()) out.push_back(*n.asInteger());
        return out;
    }
};

inline Reply readReply(const platform::PlistDict& dict) {
    Reply r;
    const platform::PlistValue* result = dict.find("result");
    if (dict.size() != 1 || !result || !result->asArray() || result->asArray()->size() != 3)
        return r;
    const auto& a = *result->asArray();
    if (!a[0].asBool() || !a[1].asDict() || !a[2].asInteger()) return r;
    r.ok = *a[0].asBool();
    r.resultMap = *a[1].asDict();
    r.moduleIndex = *a[2].asInteger();
    r.wellFormed = true;
    return r;
}

// Collects every reply a request sends, from whatever thread.
struct Replies {
    std::shared_ptr<Observed> signal = std::make_shared<Observed>();
    std::shared_ptr<std::vector<platform::PlistDict>> all =
        std::make_shared<std::vector<platform::PlistDict>>();

    quorvex::OperationReply block() const {
        auto s = signal;
        auto a = all;
        return [s, a](platform::PlistDict reply) {
            s->update([&] { a->push_back(std::move(reply)); });
        };
    }
    size_t count() const {
        std::lock_guard lock(signal->mutex);
        return all->size();
    }
    bool waitForCount(size_t n) const {
        auto a = all;
        return signal->waitFor([&] { return a->size() >= n; });
    }
    Reply only() const {
        std::lock_guard lock(signal->mutex);
        EXPECT_EQ(all->size(), 1u);
        if (all->empty()) return {};
        Reply r = readReply(all->front());
        EXPECT_TRUE(r.wellFormed);
        return r;
    }
};

// A Helper of the built program's configuration inside a temporary root.
class HelperTest : public testsupport::TempRootTest {
  protected:
    void SetUp() override {
        TempRootTest::SetUp();
        // The helper is a daemon of root: its file manager decides for its own account.
        platform::setUserName("");
        seen = std::make_shared<Observed>();
    }
    void TearDown() override {
        helper_.reset();
        TempRootTest::TearDown();
    }

    quorvex::Helper& helper() {
        if (!helper_)
            helper_ = std::make_unique<quorvex::Helper>(configure(capturedConfiguration(seen)));
        return *helper_;
    }
    // Derived fixtures change the configuration here.
    virtual quorvex::HelperConfiguration configure(quorvex::HelperConfiguration c) { return c; }

    Reply run(Int type, const quorvex::OperationFolders& folders, Int moduleIndex = 9) {
        Replies replies;
        helper().operation(folders, replies.block(), type, moduleIndex);
        EXPECT_EQ(replies.count(), 1u) << "operation " << type;
        return replies.count() == 1 ? replies.only() : Reply{};
    }

    std::shared_ptr<Observed> seen;

  private:
    std::unique_ptr<quorvex::Helper> helper_;
};

}  // namespace quorvextest
