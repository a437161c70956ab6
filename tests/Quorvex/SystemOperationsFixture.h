#pragma once
// A temporary root with fake tools that write down their arguments, a fake mount table, a
// recording unmount/mount stand-in and a captured system log, for the service's system
// operations.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/DiskArbitration/DiskArbitration.h"
#include "Quorvex/SystemOperations.h"
#include "tests/support/TempRoot.h"

namespace quorvextest {

struct Mount {
    std::string mountPoint;
    std::string device;
    std::string type;
};

// What one operation answered.
struct Answer {
    int calls = 0;
    bool ok = false;
    platform::PlistDict map;
    std::int64_t moduleIndex = -1;

    std::vector<std::string> keys() const { return map.keys(); }
    // The integers under key; nullopt when the key is absent or not an array of integers.
    std::optional<std::vector<std::int64_t>> numbers(const std::string& key) const {
        const platform::PlistValue* v = map.find(key);
        if (!v || !v->isArray()) return std::nullopt;
        std::vector<std::int64_t> out;
        for (const auto& e : *v->asArray()) {
            if (!e.isInteger()) return std::nullopt;
            out.push_back(*e.asInteger());
        }
        return out;
    }
};

class SystemOperationsTest : public testsupport::TempRootTest {
  protected:
    // The connecting user of most tests: an account that does not exist, so only the owner,
    // group and mode bits of the test's own files decide what it may read.
    static constexpr uid_t kClientUID = 4321;
    static constexpr gid_t kClientGID = 4321;

    void SetUp() override {
        TempRootTest::SetUp();
        disks = std::make_shared<platform::RecordingDiskArbitration>();
        settings.diskArbitration = disks;
        settings.systemLog = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(logMutex_);
            logLines_.push_back(line);
        };
        client.uid = kClientUID;
        client.gid = kClientGID;
        client.pid = 77;
        mkdir("/records");
    }

    void TearDown() override {
        platform::setMountTableOverride(std::nullopt);
        TempRootTest::TearDown();
    }

    // A tool at `path` that writes its arguments, one a line, to recordFile(path), prints
    // `output` and exits with `status`.
    void fakeTool(const std::string& path, const std::string& output = "", int status = 0) {
        std::string name = path.substr(path.rfind('/') + 1);
        writeFile("/records/" + name + ".out", output);
        std::string record = host("/records/" + name + ".args");
        std::string out = host("/records/" + name + ".out");
        writeTool(path, ": > '" + record + "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                            record + "'; done\ncat '" + out + "'\nexit " + std::to_string(status) +
                            "\n");
    }

    // The arguments the tool at `path` was started with; nullopt when it never ran.
    std::optional<std::vector<std::string>> argumentsOf(const std::string& path) {
        std::string name = path.substr(path.rfind('/') + 1);
        std::string logical = "/records/" + name + ".args";
        if (!exists(logical)) return std::nullopt;
        std::vector<std::string> args;
        std::string text = read(logical);
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            args.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return args;
    }

    // Writes the mount table as /proc/self/mountinfo under the root.
    void mountTable(const std::vector<Mount>& mounts) {
        auto escape = [](const std::string& s) {
            std::string out;
            for (char c : s) {
                if (c == ' ')
                    out += "\\040";
                else if (c == '\t')
                    out += "\\011";
                else if (c == '\\')
                    out += "\\134";
                else
                    out += c;
            }
            return out;
        };
        std::string text;
        int id = 20;
        for (const auto& m : mounts) {
            text += std::to_string(id) + " 1 8:" + std::to_string(id) + " / " +
                    escape(m.mountPoint) + " rw,relatime shared:1 - " + m.type + " " +
                    escape(m.device) + " rw\n";
            ++id;
        }
        writeFile("/proc/self/mountinfo", text);
    }

    quorvex::OperationReply capture(Answer& answer) {
        return [&answer](platform::PlistDict reply) {
            ++answer.calls;
            const platform::PlistValue* result = reply.find("result");
            ASSERT_TRUE(result && result->isArray());
            const auto& a = *result->asArray();
            ASSERT_EQ(a.size(), 3u);
            ASSERT_TRUE(a[0].isBool() && a[1].isDict() && a[2].isInteger());
            answer.ok = *a[0].asBool();
            answer.map = *a[1].asDict();
            answer.moduleIndex = *a[2].asInteger();
        };
    }

    void clearLog() {
        std::lock_guard<std::mutex> lock(logMutex_);
        logLines_.clear();
    }

    std::vector<std::string> logLines() {
        std::lock_guard<std::mutex> lock(logMutex_);
        return logLines_;
    }

    quorvex::SystemOperationSettings settings;
    std::shared_ptr<platform::RecordingDiskArbitration> disks;
    quorvex::ClientContext client;

  private:
    std::mutex logMutex_;
    std::vector<std::string> logLines_;
};

}  // namespace quorvextest
