/*
 * Checks whether the privileged helper is installed, installs it through SMJobBless when it is
 * not, and hands senders one cached proxy over one privileged XPC connection. getHelperTool is the
 * main path: checkHelper, installPrivilege if needed, then the cached proxy, or a new connection
 * and a proxy built on it. Connection and proxy are cached and dropped together under lock_, so a
 * break or a fresh install makes the next getHelperTool call connect again. Where both locks are
 * needed, installLock_ is taken first and lock_ inside it. Failures travel as text, and an empty
 * text means success.
 */
#include "Tessaly/Helper/PrivilegeHelper.h"

#include <utility>

#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Security/Authorization.h"
#include "Platform/ServiceManagement/ServiceManagement.h"
#include "Tessaly/Model/Enumerations.h"
#include "Tessaly/Units/LogService.h"

namespace tessaly {

namespace {

struct ShardSlot {
    std::mutex mutex;  // guards helper
    std::shared_ptr<PrivilegeHelper> helper;
};

// Never destroyed: senders may still use the instance while the process exits.
ShardSlot& shardSlot() {
    // A function-local static is initialized once even when several threads arrive together, so
    // the slot's own mutex has to guard only the pointer in it.
    static ShardSlot* slot = new ShardSlot;
    return *slot;
}

}  // namespace

// --- PrivilegeInstallResult ---

std::string PrivilegeInstallResult::content() const {
    // Only blessError leaves this switch without returning; its code then picks the text below.
    // Code 5 gives "blessError: kSMErrorToolNotValid", while a code without a case, such as 8,
    // gives "bless unknown error:8". The empty text is reserved for success, since
    // installPrivilege and getHelperTool tell the outcomes apart by it.
    switch (kind_) {
        case Kind::success:
            return "";
        case Kind::authorizationFail:
            return "Create authorization fail!";
        case Kind::getAdmainFail:
            return "Get admain authorization fail!";
        case Kind::blessError:
            break;
    }
    switch (code_) {
        case 2:
            return "blessError: kSMErrorInternalFailure";
        case 3:
            return "blessError: kSMErrorInvalidSignature";
        case 4:
            return "blessError: kSMErrorAuthorizationFailure";
        case 5:
            return "blessError: kSMErrorToolNotValid";
        case 6:
            return "blessError: kSMErrorJobNotFound";
        case 7:
            return "blessError: kSMErrorServiceUnavailable";
        case 9:
            return "Privilege Helper is disabled by other process. The command has been copied to "
                   "your pasteboard";
        case 10:
            return "blessError: kSMErrorInvalidPlist";
        default:
            return "bless unknown error:" + std::to_string(code_);
    }
}

// --- the shared instance ---

std::shared_ptr<PrivilegeHelper> PrivilegeHelper::shard() {
    auto& slot = shardSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    // Also runs after setShardForTesting(nullptr), which leaves the slot empty for the next caller
    // to fill.
    if (!slot.helper) slot.helper = std::make_shared<PrivilegeHelper>();
    return slot.helper;
}

void PrivilegeHelper::setShardForTesting(std::shared_ptr<PrivilegeHelper> helper) {
    std::shared_ptr<PrivilegeHelper> old;
    {
        auto& slot = shardSlot();
        std::lock_guard<std::mutex> lock(slot.mutex);
        old = std::move(slot.helper);
        slot.helper = std::move(helper);
    }
    // `old` goes here, outside the lock: its destructor ends its connection.
}

// By now weak_from_this no longer locks, so handlers that fire during invalidate() find no helper
// and return without touching the members being destroyed.
PrivilegeHelper::~PrivilegeHelper() {
    std::shared_ptr<platform::XPCConnection> connection;
    {
        std::lock_guard<std::mutex> lock(lock_);
        connection = std::move(helpConnect_);
        helpTool_.reset();
    }
    if (connection) connection->invalidate();
}

// --- the cache ---

std::shared_ptr<platform::XPCConnection> PrivilegeHelper::helpConnect() const {
    std::lock_guard<std::mutex> lock(lock_);
    // The copy is made under the lock, so the caller's connection stays alive even if another
    // thread empties the cache right afterwards.
    return helpConnect_;
}

// Replaces the pointer only: the previous connection is released but not invalidated here, unlike
// in clearCache.
void PrivilegeHelper::setHelpConnect(std::shared_ptr<platform::XPCConnection> connection) {
    std::lock_guard<std::mutex> lock(lock_);
    helpConnect_ = std::move(connection);
}

std::shared_ptr<HelperProtocol> PrivilegeHelper::helpTool() const {
    std::lock_guard<std::mutex> lock(lock_);
    return helpTool_;
}

void PrivilegeHelper::setHelpTool(std::shared_ptr<HelperProtocol> tool) {
    std::lock_guard<std::mutex> lock(lock_);
    helpTool_ = std::move(tool);
}

// Reached from the invalidation handler and from the proxies' error handler, so one break may
// report more than once. The first call empties the cache; later ones find a different or null
// helpConnect_ and return. The same check stops a repeat set off by the invalidate() below, which
// runs after lock_ is released because a handler takes lock_ again.
void PrivilegeHelper::dropConnection(const std::weak_ptr<platform::XPCConnection>& broken) {
    auto connection = broken.lock();
    if (!connection) return;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // A handler of an older connection must not drop the one that replaced it.
        if (helpConnect_ != connection) return;
        helpConnect_.reset();
        helpTool_.reset();
    }
    // An interrupted connection would otherwise stay alive, and reconnect, for ever.
    connection->invalidate();
}

// Unlike dropConnection, it empties the cache whichever connection is in it. The pointer is moved
// out under the lock and invalidated after it, so a handler that comes back into dropConnection
// can take lock_.
void PrivilegeHelper::clearCache() {
    std::shared_ptr<platform::XPCConnection> connection;
    {
        std::lock_guard<std::mutex> lock(lock_);
        connection = std::move(helpConnect_);
        helpConnect_.reset();
        helpTool_.reset();
    }
    if (connection) connection->invalidate();
}

// --- installation state ---

std::string PrivilegeHelper::launchdPlistPath(const std::string& machServiceName) {
    return "/Library/LaunchDaemons/" + machServiceName + ".plist";
}

std::string PrivilegeHelper::toolPath(const std::string& machServiceName) {
    return "/Library/PrivilegedHelperTools/" + machServiceName;
}

std::string PrivilegeHelper::installedVersionKey(const std::string& machServiceName) {
    return machServiceName + "-Install";
}

std::string PrivilegeHelper::applicationVersion() {
    const platform::PlistValue* v =
        platform::Bundle::main().objectForInfoDictionaryKey("CFBundleVersion");
    if (v && v->asString()) return *v->asString();
    return "1.0.0";
}

// Both the launchd list and the tool must exist. Unless the bundle sets "ReInstallHelper" to true,
// that is enough. With it set, the version stored at the last successful install must equal the
// application's: stored "41" against a running "42" gives false, and so does a missing value,
// which makes getHelperTool install again.
bool PrivilegeHelper::checkHelper(const std::string& machServiceName) {
    const std::string version = applicationVersion();
    // The name becomes part of two paths: one that could leave their folders is never looked up.
    if (!platform::isValidMachServiceName(machServiceName)) return false;
    auto fm = platform::FileManager::defaultManager();
    if (!fm->fileExists(launchdPlistPath(machServiceName))) return false;
    if (!fm->fileExists(toolPath(machServiceName))) return false;
    const platform::PlistValue* reinstall =
        platform::Bundle::main().objectForInfoDictionaryKey("ReInstallHelper");
    if (!reinstall || !reinstall->asBool() || !*reinstall->asBool()) return true;
    auto installed =
        platform::UserDefaults::standard().objectForKey(installedVersionKey(machServiceName));
    return installed && installed->asString() && *installed->asString() == version;
}

// Works in two stages: a plain authorization without rights, then a second one that asks for the
// privilegeType right and may prompt the user. SMJobBless gets the second. The call blocks until
// that is settled, and getHelperTool holds installLock_ meanwhile, so other senders wait there.
std::string PrivilegeHelper::installPrivilege(const std::string& privilegeType,
                                              const std::string& machServiceName) {
    std::string outcome;
    platform::AuthorizationRef plain = nullptr;
    if (platform::AuthorizationCreate(nullptr, nullptr, platform::kAuthorizationFlagDefaults,
                                      &plain) != platform::errAuthorizationSuccess) {
        outcome = PrivilegeInstallResult::authorizationFail().content();
    } else {
        platform::AuthorizationItem item;
        // Borrows the characters of privilegeType, which must stay alive until AuthorizationCreate
        // has read the rights.
        item.name = privilegeType.c_str();
        platform::AuthorizationRights rights{1, &item};
        const platform::AuthorizationFlags flags = platform::kAuthorizationFlagInteractionAllowed |
                                                   platform::kAuthorizationFlagExtendRights |
                                                   platform::kAuthorizationFlagPreAuthorize;
        platform::AuthorizationRef admin = nullptr;
        if (platform::AuthorizationCreate(&rights, nullptr, flags, &admin) !=
            platform::errAuthorizationSuccess) {
            outcome = PrivilegeInstallResult::getAdmainFail().content();
        } else {
            platform::Error error;
            if (!platform::SMJobBless(privilegeType, machServiceName, admin, &error)) {
                outcome = PrivilegeInstallResult::blessError(error.code).content();
            } else {
                auto& defaults = platform::UserDefaults::standard();
                // Written only after SMJobBless succeeded, so a failed install keeps the old value
                // and checkHelper does not take the helper for current because of it.
                defaults.set(installedVersionKey(machServiceName), applicationVersion());
                defaults.synchronize();
                outcome = PrivilegeInstallResult::success().content();
            }
        }
        // Freed on the success path and the failing ones alike, and only after SMJobBless has used
        // it.
        if (admin) platform::AuthorizationFree(admin, platform::kAuthorizationFlagDefaults);
        platform::AuthorizationFree(plain, platform::kAuthorizationFlagDefaults);
    }
    LogService::shard().log(LogService::LogLevel::Info, outcome.empty()
                                                            ? "Helper Install Success"
                                                            : "Helper Install Fail: " + outcome);
    // The next use opens a connection to what is installed now.
    clearCache();
    return outcome;
}

// --- connection ---

std::shared_ptr<platform::XPCConnection> PrivilegeHelper::getConnect(
    const std::string& machServiceName) {
    // Held across the test and the creation, so senders arriving together share one connection
    // instead of each opening their own.
    std::lock_guard<std::mutex> lock(lock_);
    if (!helpConnect_) {
        auto connection = std::make_shared<platform::XPCConnection>(
            machServiceName, platform::XPCConnection::Options::privileged);
        connection->setRemoteObjectInterface(helperProtocolInterface());
        std::weak_ptr<PrivilegeHelper> weakSelf = weak_from_this();
        // The connection keeps its handler, so a strong pointer to itself in there would form a
        // cycle and it would never be freed.
        std::weak_ptr<platform::XPCConnection> weakConnection = connection;
        connection->setInvalidationHandler([weakSelf, weakConnection] {
            if (auto self = weakSelf.lock()) self->dropConnection(weakConnection);
        });
        // An XPC connection starts suspended; the interface and handler are set before messages
        // can flow.
        connection->resume();
        helpConnect_ = std::move(connection);
    }
    return helpConnect_;
}

std::pair<std::shared_ptr<HelperProtocol>, std::optional<std::string>>
PrivilegeHelper::getHelperTool(const std::string& machServiceName,
                               const std::string& privilegeType) {
    {
        // Check and install form one step under this lock: a second sender waits, then finds the
        // helper installed and skips the install. It is released before connecting, which needs
        // only lock_.
        std::lock_guard<std::mutex> installing(installLock_);
        if (!checkHelper(machServiceName)) {
            std::string text = installPrivilege(privilegeType, machServiceName);
            if (text != PrivilegeInstallResult::success().content()) return {nullptr, text};
        }
    }
    if (auto tool = helpTool()) return {tool, std::nullopt};

    auto connection = getConnect(machServiceName);
    if (!connection) return {nullptr, std::string(noProxyText)};

    std::weak_ptr<PrivilegeHelper> weakSelf = weak_from_this();
    std::weak_ptr<platform::XPCConnection> weakConnection = connection;
    auto onError = [weakSelf, weakConnection](const platform::Error& error) {
        // A message refused before sending says nothing about the connection.
        if (error.code == platform::NSCoderInvalidValueError) return;
        if (auto self = weakSelf.lock()) self->dropConnection(weakConnection);
    };
    // Obtained only to test that the interface is available. The tool made below takes the
    // connection instead, so every message has its own proxy and a break can be matched to its
    // message.
    auto proxy = connection->remoteObjectProxyWithErrorHandler(onError);
    if (!proxy || !proxy->conformsToProtocol(helperProtocolName))
        return {nullptr, std::string(noProxyText)};
    auto tool = makeHelperProxy(connection, onError);

    std::lock_guard<std::mutex> lock(lock_);
    // Stored only while its connection is still the cached one; read again either way, so a
    // break in between gives (null, nullopt).
    if (helpConnect_ == connection && !helpTool_) helpTool_ = tool;
    return {helpTool_, std::nullopt};
}

// Uses the cached proxy rather than getHelperTool, so closing never installs or connects to a
// helper just to stop it. The reply is ignored.
void PrivilegeHelper::closeHelper() {
    if (auto tool = helpTool())
        tool->handleEvent(static_cast<Int32>(rawValue(HelperHanldeEventID::CloseHelper)),
                          platform::PlistDict(),
                          [](bool, Int32, std::optional<platform::PlistDict>) {});
}

void ClosePrivilegeTool::CloseHelper() {
    PrivilegeHelper::shard()->closeHelper();
}

}  // namespace tessaly
