#pragma once
// Fake proxies of the privileged helper for the library's tests (the helper client is
// FakePrivilegeHelper.h): a proxy that records each request and answers as set (at once, from a
// thread of its own as a reply queue would, later, or never), and a proxy whose messages go to a
// function.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Base/Error.h"
#include "Platform/Encoding/PropertyList.h"
#include "Tessaly/Helper/HelperProtocol.h"
#include "Tessaly/Helper/PrivilegeHelper.h"
#include "tests/support/FakePrivilegeHelper.h"

namespace testsupport {

// A proxy whose messages go to a function (the test plays the helper).
class FunctionHelperProxy : public tessaly::HelperProtocol {
  public:
    using Handler =
        std::function<void(tessaly::Int32 event, platform::PlistDict eventDict,
                           tessaly::HelperEventReply reply, tessaly::HelperEventFailure failure)>;
    explicit FunctionHelperProxy(Handler handler) : handler_(std::move(handler)) {}

    // What getHelperVersion answers: the version that checks all records, unless set.
    void setVersion(std::string version) { version_ = std::move(version); }
    void getHelperVersion(std::function<void(std::string)> reply) override { reply(version_); }
    void handleEvent(tessaly::Int32 event, platform::PlistDict eventDict,
                     tessaly::HelperEventReply reply) override {
        handler_(event, std::move(eventDict), std::move(reply), nullptr);
    }
    void handleEventWithFailure(tessaly::Int32 event, platform::PlistDict eventDict,
                                tessaly::HelperEventReply reply,
                                tessaly::HelperEventFailure failure) override {
        handler_(event, std::move(eventDict), std::move(reply), std::move(failure));
    }
    void uninstall(std::function<void(bool, std::string)> reply) override { reply(true, ""); }

  private:
    Handler handler_;
    std::string version_ = tessaly::birthTimeHelperVersion;
};

// Records every request. `answer` replies inside the call; `answerFromThread` replies from a
// thread of its own; `hold` keeps the reply block for release() or breakHeld(); `drop` lets
// the block go unanswered, as a proxy does when the message fails on a broken connection;
// `fail` calls the message's failure handler instead (when it has one).
class RecordingHelperProxy : public tessaly::HelperProtocol {
  public:
    enum class Mode { answer, answerFromThread, hold, drop, fail };
    struct Request {
        tessaly::Int32 event;
        platform::PlistDict eventDict;
    };

    ~RecordingHelperProxy() override {
        for (auto& t : threads_) t.join();
    }

    void setMode(Mode mode) {
        std::lock_guard<std::mutex> lock(m_);
        mode_ = mode;
    }
    // Runs before an answer, with the request (e.g. to do what a helper would).
    void setOnRequest(std::function<void(const platform::PlistDict&)> f) {
        std::lock_guard<std::mutex> lock(m_);
        onRequest_ = std::move(f);
    }
    void setAnswer(bool ok, std::optional<platform::PlistDict> result, tessaly::Int32 code = 0) {
        std::lock_guard<std::mutex> lock(m_);
        ok_ = ok;
        code_ = code;
        result_ = std::move(result);
    }

    // What getHelperVersion answers; the version that checks all records, unless set.
    void setVersion(std::string version) {
        std::lock_guard<std::mutex> lock(m_);
        version_ = std::move(version);
    }
    void getHelperVersion(std::function<void(std::string)> reply) override {
        std::string version;
        {
            std::lock_guard<std::mutex> lock(m_);
            version = version_;
        }
        reply(version);
    }
    void uninstall(std::function<void(bool, std::string)> reply) override { reply(true, ""); }
    void handleEvent(tessaly::Int32 event, platform::PlistDict eventDict,
                     tessaly::HelperEventReply reply) override {
        handleEventWithFailure(event, std::move(eventDict), std::move(reply), nullptr);
    }
    void handleEventWithFailure(tessaly::Int32 event, platform::PlistDict eventDict,
                                tessaly::HelperEventReply reply,
                                tessaly::HelperEventFailure failure) override {
        std::unique_lock<std::mutex> lock(m_);
        requests_.push_back({event, std::move(eventDict)});
        cv_.notify_all();
        switch (mode_) {
            case Mode::hold:
                held_.push_back(std::move(reply));
                return;
            case Mode::drop:
                return;  // the block goes when this returns
            case Mode::fail:
                lock.unlock();
                if (failure) failure(platform::Error::posix(EPIPE, "connection"));
                return;
            default:
                break;
        }
        auto respond = [ok = ok_, code = code_, result = result_, onRequest = onRequest_,
                        request = requests_.back().eventDict, reply = std::move(reply)] {
            if (onRequest) onRequest(request);
            reply(ok, code, result);
        };
        if (mode_ == Mode::answerFromThread) {
            threads_.emplace_back([this, respond = std::move(respond)] {
                {
                    std::lock_guard<std::mutex> l(m_);
                    answerThread_ = std::this_thread::get_id();
                }
                respond();
            });
            return;
        }
        lock.unlock();
        respond();
    }

    // Answers every held reply from another thread and waits for that thread.
    void release(bool ok, std::optional<platform::PlistDict> result, tessaly::Int32 code = 0) {
        std::vector<tessaly::HelperEventReply> held;
        {
            std::lock_guard<std::mutex> lock(m_);
            held.swap(held_);
        }
        std::thread([&] {
            for (auto& r : held) r(ok, code, result);
            held.clear();
        }).join();
    }

    // Drops every held reply unanswered, from another thread: the connection broke.
    void breakHeld() {
        std::vector<tessaly::HelperEventReply> held;
        {
            std::lock_guard<std::mutex> lock(m_);
            held.swap(held_);
        }
        std::thread([&] { held.clear(); }).join();
    }

    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> lock(m_);
        return requests_;
    }
    // Waits (real time, generous) until n requests came in.
    bool waitForRequests(size_t n) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_.size() >= n; });
    }
    // The thread of the last answer given from a thread of its own.
    std::thread::id answerThread() const {
        std::lock_guard<std::mutex> lock(m_);
        return answerThread_;
    }

  private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    Mode mode_ = Mode::answer;
    std::string version_ = tessaly::birthTimeHelperVersion;
    bool ok_ = true;
    tessaly::Int32 code_ = 0;
    std::optional<platform::PlistDict> result_;
    std::function<void(const platform::PlistDict&)> onRequest_;
    std::vector<Request> requests_;
    std::vector<tessaly::HelperEventReply> held_;
    std::vector<std::thread> threads_;
    std::thread::id answerThread_;
};

}  // namespace testsupport
