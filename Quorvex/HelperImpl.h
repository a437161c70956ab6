#pragma once
// Internal state of Helper, shared by its parts and by the handlers of its connections.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/XPC/XPCListener.h"
#include "Quorvex/Helper.h"

namespace quorvex {

// The countdowns of one connection's requests: ended when the client goes, since nobody is left
// to answer, and a countdown outlives a quick request by up to 20 ticks.
class ConnectionCountdowns {
  public:
    void add(const std::shared_ptr<TimeCountdown>& countdown);
    void cancelAll();

  private:
    std::mutex mutex_;  // guards countdowns_
    std::vector<std::weak_ptr<TimeCountdown>> countdowns_;
};

// The countdowns of the connection whose request runs on this thread (null outside one).
inline thread_local ConnectionCountdowns* tRequestCountdowns = nullptr;

struct Helper::Impl : std::enable_shared_from_this<Helper::Impl> {
    explicit Impl(HelperConfiguration configuration);

    HelperConfiguration config;  // every function filled in
    std::string identifier;
    std::unique_ptr<platform::XPCListener> listener;
    std::atomic<bool> stop{false};
    SystemOperations systemOps;

    // Connections accepted and not yet invalidated, and requests running on them.
    mutable std::mutex lifeMutex;  // guards openConnections and runningRequests
    int openConnections = 0;
    int runningRequests = 0;

    void log(const std::string& line) const { config.systemLog(line); }
    void exitProcess(int status) const { config.exitProcess(status); }
    platform::FileManager& fileManager() const { return *config.fileManager; }
    std::string infoString(const std::string& key) const;  // fatal when missing

    // An accepted connection went away: the process ends (status 1) once nobody else is
    // connected and no request runs, so one client leaving never cuts another one off.
    void connectionEnded();
    void requestBegan();
    void requestEnded();

    void dispatch(const std::shared_ptr<Impl>& self, const std::string& selector,
                  const platform::PlistArray& arguments, platform::XPCReplyBlock reply,
                  const ClientContext& client);
};

}  // namespace quorvex
