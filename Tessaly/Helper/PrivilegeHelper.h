#pragma once
// The library's one client of the privileged helper: installation check, installation through
// SMJobBless, and the cached privileged connection and proxy every sender shares.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "Platform/XPC/XPCConnection.h"
#include "Tessaly/Helper/HelperProtocol.h"
#include "Tessaly/Model/Common.h"

namespace tessaly {

class PrivilegeInstallResult {
  public:
    enum class Kind { blessError, success, authorizationFail, getAdmainFail };

    static PrivilegeInstallResult blessError(Int code) { return {Kind::blessError, code}; }
    static PrivilegeInstallResult success() { return {Kind::success, 0}; }
    static PrivilegeInstallResult authorizationFail() { return {Kind::authorizationFail, 0}; }
    static PrivilegeInstallResult getAdmainFail() { return {Kind::getAdmainFail, 0}; }

    Kind kind() const { return kind_; }
    Int code() const { return code_; }
    // The outcome text callers see; empty for success.
    std::string content() const;

  private:
    PrivilegeInstallResult(Kind kind, Int code) : kind_(kind), code_(code) {}
    Kind kind_;
    Int code_;
};

class PrivilegeHelper : public std::enable_shared_from_this<PrivilegeHelper> {
  public:
    // The one shared instance, created on first use.
    static std::shared_ptr<PrivilegeHelper> shard();
    // Tests put a fake in its place; null puts back a fresh real one.
    static void setShardForTesting(std::shared_ptr<PrivilegeHelper> helper);

    // Ends the cached connection (only a replaced test instance is ever destroyed).
    virtual ~PrivilegeHelper();

    // When no proxy of the helper's interface can be had.
    static constexpr const char* noProxyText = "HelperTool as? HelperProtocol";
    // Installation state of the helper N: its launchd list, its tool, and the user default
    // holding the application version installed last.
    static std::string launchdPlistPath(const std::string& machServiceName);
    static std::string toolPath(const std::string& machServiceName);
    static std::string installedVersionKey(const std::string& machServiceName);
    // The application's "CFBundleVersion", "1.0.0" when absent or not a text.
    static std::string applicationVersion();

    // The cached connection and proxy; reads and writes are locked against each other.
    std::shared_ptr<platform::XPCConnection> helpConnect() const;
    void setHelpConnect(std::shared_ptr<platform::XPCConnection> connection);
    std::shared_ptr<HelperProtocol> helpTool() const;
    void setHelpTool(std::shared_ptr<HelperProtocol> tool);

    // Asks a connected helper to close (CloseHelper); nothing when no proxy is cached.
    virtual void closeHelper();
    // Installs the helper; the content() of the outcome.
    virtual std::string installPrivilege(const std::string& privilegeType,
                                         const std::string& machServiceName);
    // True when the installed helper may be used without installing it again.
    bool isInstalledAndCurrent(const std::string& machServiceName) {
        return checkHelper(machServiceName);
    }
    // (proxy, nullopt) on success, (null, text) on failure, rarely (null, nullopt).
    virtual std::pair<std::shared_ptr<HelperProtocol>, std::optional<std::string>> getHelperTool(
        const std::string& machServiceName, const std::string& privilegeType);

  private:
    virtual std::shared_ptr<platform::XPCConnection> getConnect(const std::string& machServiceName);
    virtual bool checkHelper(const std::string& machServiceName);

    // Drops the cache when it still holds this connection, and ends the connection.
    void dropConnection(const std::weak_ptr<platform::XPCConnection>& broken);
    // Empties the cache and ends the connection it held.
    void clearCache();

    // Senders that find the helper missing at the same time install it once, one after another.
    std::mutex installLock_;   // guards installing the helper (held across the install)
    mutable std::mutex lock_;  // guards helpConnect_ and helpTool_
    std::shared_ptr<platform::XPCConnection> helpConnect_;
    std::shared_ptr<HelperProtocol> helpTool_;
};

class ClosePrivilegeTool {
  public:
    static void CloseHelper();
};

}  // namespace tessaly
