// The helper stand-in's idle exit: at the boundary, every request is still served, by the
// instance on its way out or, for a client whose connect it refused, by the next one.
#include <gtest/gtest.h>
#include <barrier>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "Host/PrivilegedEventHelper/EventHelperService.h"
#include "Host/PrivilegedEventHelper/EventProtocol.h"
#include "Platform/Encoding/PropertyList.h"
#include "Platform/Launchd/Launchd.h"
#include "Platform/XPC/XPCListener.h"
#include "tests/Platform/XPC/XPCTestSupport.h"
#include "tests/support/RawXPC.h"
#include "tests/support/Signal.h"
#include "tests/support/TempRoot.h"

namespace {

// Instances of the service with their listeners; one that goes idle stops listening and, as
// launchd would on the next connect, the next one starts at once.
struct Instances : std::enable_shared_from_this<Instances> {
    struct Instance {
        Instance() : listener(eventhelper::kDefaultServiceName) {}
        platform::XPCListener listener;
        std::shared_ptr<eventhelper::EventHelperService> service;
    };

    std::chrono::milliseconds idle{50};
    std::mutex m;  // also held while an instance starts
    bool stopped = false;
    std::vector<std::shared_ptr<Instance>> all;

    void start() {
        auto instance = std::make_shared<Instance>();
        eventhelper::ServiceSettings settings;
        settings.clientCheck = [](const platform::XPCConnection&, std::string*) { return true; };
        settings.idleExit = idle;
        std::weak_ptr<Instances> weak = weak_from_this();
        std::weak_ptr<Instance> self = instance;
        settings.onIdle = [weak, self] {
            auto instances = weak.lock();
            auto instance = self.lock();
            if (!instances || !instance) return true;
            if (!instance->listener.invalidateIfIdle()) return false;
            std::lock_guard<std::mutex> lock(instances->m);
            if (!instances->stopped) instances->start();
            return true;
        };
        instance->service = std::make_shared<eventhelper::EventHelperService>(std::move(settings));
        std::weak_ptr<eventhelper::EventHelperService> service = instance->service;
        instance->listener.setDelegate(
            [service](platform::XPCListener&, std::shared_ptr<platform::XPCConnection> c) {
                auto s = service.lock();
                return s && s->accept(c);
            });
        ASSERT_TRUE(instance->listener.resume());
        all.push_back(instance);
        instance->service->startIdleTimer();
    }
    int started() {
        std::lock_guard<std::mutex> lock(m);
        return static_cast<int>(all.size());
    }
    void stop() {
        std::vector<std::shared_ptr<Instance>> each;
        {
            std::lock_guard<std::mutex> lock(m);
            stopped = true;
            each = all;
        }
        for (auto& i : each) i->listener.invalidateAndWait();
    }
};

TEST(HelperIdleExitTest, RequestsAtTheIdleBoundaryAreAllServed) {
    testsupport::TempRoot root;
    // What launchd starts for a client that finds nobody listening: here a stand-in that runs
    // for the whole test while the instances come and go in this process, so a client waits
    // for the next one as for a job that does not listen yet, however long a loaded machine
    // takes to bring it up.
    root.writeTool("/usr/libexec/next-instance", "exec sleep 600\n");
    struct EndJob {
        ~EndJob() { platform::launchd::stopJob("next-instance"); }
    } endJob;
    platform::PlistDict job, services;
    services.set(eventhelper::kDefaultServiceName, true);
    job.set("Label", std::string("next-instance"));
    job.set("Program", std::string("/usr/libexec/next-instance"));
    job.set("MachServices", services);
    root.mkdir("/Library/LaunchDaemons");
    ASSERT_TRUE(platform::writePlistFile("/Library/LaunchDaemons/next-instance.plist",
                                         platform::PlistValue(job)));
    // The check of each client, and of each request, has a deadline of its own: on a machine
    // loaded enough it runs out, and the client is told it could not be checked, which is not
    // what this test is about. Here it is as generous as the test's own waits.
    platform::setXPCPeerProbeDeadlineForTesting(std::chrono::seconds(60));
    struct DefaultDeadline {
        ~DefaultDeadline() { platform::setXPCPeerProbeDeadlineForTesting({}); }
    } defaultDeadline;
    constexpr int kClients = 10, kRequestsEach = 100;
    auto instances = std::make_shared<Instances>();
    {
        std::lock_guard<std::mutex> lock(instances->m);
        instances->start();
    }
    std::atomic<int> served{0}, failed{0};
    // Halfway, every client waits for the others and all keep quiet well past the idle time, so
    // the boundary is crossed however slowly the connections come otherwise.
    std::barrier halfway(kClients);
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t)
        clients.emplace_back([&, t] {
            std::minstd_rand pause(static_cast<unsigned>(t + 1));
            for (int i = 0; i < kRequestsEach; ++i) {
                if (i == kRequestsEach / 2) {
                    halfway.arrive_and_wait();
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                }
                // Pauses around the idle time, so connections come as instances go.
                std::this_thread::sleep_for(std::chrono::milliseconds(pause() % 80));
                platform::XPCConnection c(eventhelper::kDefaultServiceName);
                c.setRemoteObjectInterface(eventhelper::exportedInterface());
                c.resume();
                testsupport::Signal s;
                int answer = 0;  // 1 served, 2 failed
                c.remoteObjectProxyWithErrorHandler([&](const platform::Error&) {
                     s.update([&] { answer = answer ? answer : 2; });
                 })
                    ->send(eventhelper::kGetHelperVersionSelector, {},
                           [&](const platform::PlistArray&) { s.update([&] { answer = 1; }); });
                s.waitFor([&] { return answer != 0; });
                {
                    std::lock_guard<std::mutex> lock(s.mutex());
                    ++(answer == 1 ? served : failed);
                }
                platform::xpctest::invalidateAndDrain(c);
            }
        });
    for (auto& c : clients) c.join();
    EXPECT_EQ(served.load(), kClients * kRequestsEach);
    EXPECT_EQ(failed.load(), 0);
    // The boundary was crossed: instances went idle and others took over.
    EXPECT_GT(instances->started(), 1);
    instances->stop();
}

// Idle means no admitted connection: a client the service refuses, still in its check (as one
// of a flood of refused connects always is), does not keep the instance. It stops taking
// connections, and that client is still checked and told why.
TEST(HelperIdleExitTest, AClientBeingRefusedDoesNotKeepTheInstance) {
    testsupport::TempRoot root;
    platform::setXPCPeerProbeDeadlineForTesting(std::chrono::seconds(60));
    struct DefaultDeadline {
        ~DefaultDeadline() { platform::setXPCPeerProbeDeadlineForTesting({}); }
    } defaultDeadline;
    testsupport::Signal s;
    bool checking = false, release = false;
    std::optional<bool> idled;
    platform::XPCListener listener(eventhelper::kDefaultServiceName);
    eventhelper::ServiceSettings settings;
    settings.clientCheck = [&](const platform::XPCConnection&, std::string* why) {
        s.update([&] { checking = true; });
        s.waitFor([&] { return release; });
        *why = "not the application";
        return false;
    };
    settings.idleExit = std::chrono::milliseconds(50);
    settings.onIdle = [&] {
        const bool stopped = listener.invalidateIfIdle();
        s.update([&] { idled = stopped; });
        return stopped;
    };
    auto service = std::make_shared<eventhelper::EventHelperService>(std::move(settings));
    listener.setDelegate([&](platform::XPCListener&, std::shared_ptr<platform::XPCConnection> c) {
        return service->accept(c);
    });
    ASSERT_TRUE(listener.resume());
    service->startIdleTimer();
    const int fd = testsupport::connectToService(root.hostRoot(), eventhelper::kDefaultServiceName);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(s.waitFor([&] { return checking; }));
    // The name goes while the refused client is still in its check.
    const std::string socketPath = root.host(std::string("/var/run/xpc/") +
                                             eventhelper::kDefaultServiceName);
    EXPECT_TRUE(testsupport::eventually([&] {
        struct stat st;
        return ::lstat(socketPath.c_str(), &st) != 0 && errno == ENOENT;
    }, std::chrono::seconds(10))) << "the instance stayed for a client it was refusing";
    s.update([&] { release = true; });
    auto told = testsupport::readFrame(fd);
    ASSERT_TRUE(told.has_value());
    EXPECT_EQ(told->type, platform::xpcwire::Frame::Type::refusal);
    ::close(fd);
    EXPECT_TRUE(s.waitFor([&] { return idled.has_value(); }));
    std::lock_guard<std::mutex> lock(s.mutex());
    EXPECT_EQ(idled, std::optional<bool>(true));
}

}  // namespace
