/*
 * Runs the service side of the helper: it fills in the configuration's hooks, admits or refuses
 * clients, and turns each message into a call on a Helper. A connection passes the account and
 * code checks in acceptConnection, which installs handlers that lead each request through dispatch
 * to the matching method. The state all of them share lives in Impl, which the handlers hold
 * weakly. Two counters under one mutex, open connections and running requests, decide when the
 * process ends: when a connection or a request finishes and both are zero.
 */
#include "Quorvex/Helper.h"

#include <syslog.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "Platform/Dispatch/RunLoop.h"
#include "Platform/Foundation/ProtectedLocations.h"
#include "Platform/Foundation/SafeRemove.h"
#include "Platform/Security/Administrators.h"
#include "Platform/Security/CodeSigning.h"
#include "Platform/Security/PeerRuntime.h"
#include "Platform/System/ProcessMemory.h"
#include "Quorvex/HelperImpl.h"
#include "Quorvex/HelperProtocol.h"

namespace quorvex {

namespace {

// _Exit runs no atexit handlers or static destructors and need not flush stdio, so buffered output
// has to be flushed first or it could be lost.
void defaultExit(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

void defaultSystemLog(const std::string& line) {
    // A function-local static is initialised once even when several threads log their first line
    // together, so openlog runs a single time.
    static const bool opened = [] {
        ::openlog("Quorvex", LOG_PID, LOG_DAEMON);
        return true;
    }();
    (void)opened;
    ::syslog(LOG_NOTICE, "%s", line.c_str());
}

void defaultStandardOutput(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

[[noreturn]] void defaultFatal(const std::string& message) {
    std::fprintf(stderr, "Quorvex: fatal error: %s\n", message.c_str());
    std::abort();
}

}  // namespace

std::optional<platform::PlistDict> ownEmbeddedPlist(platform::EmbeddedPlistKind kind) {
    auto found = platform::runningProgramPlist(kind);
    if (!found) return std::nullopt;
    return std::move(*found);
}

// Without an embedded list the dictionary stays empty, and the Helper constructor then reports the
// missing "CFBundleIdentifier" through fatalError.
HelperConfiguration HelperConfiguration::standard() {
    HelperConfiguration c;
    if (auto info = ownEmbeddedPlist(platform::EmbeddedPlistKind::info))
        c.infoDictionary = std::move(*info);
    return c;
}

// ---- ConnectionCountdowns ----

void ConnectionCountdowns::add(const std::shared_ptr<TimeCountdown>& countdown) {
    // The sweep is tied to the moment push_back would have to reallocate, so most calls cost one
    // append. With size and capacity both 64, the next add first drops the expired entries and
    // grows the vector only if none had expired.
    std::lock_guard lock(mutex_);
    // Those that ran out are dropped now and then, so the list stays as long as the live ones.
    if (countdowns_.size() >= 64 && countdowns_.size() == countdowns_.capacity())
        std::erase_if(countdowns_, [](const auto& c) { return c.expired(); });
    countdowns_.push_back(countdown);
}

void ConnectionCountdowns::cancelAll() {
    // The list is swapped out under the lock and cancelled after its release, so no countdown's
    // cancel runs while mutex_ is held. Entries whose countdown is already gone fail to lock and
    // are skipped.
    std::vector<std::weak_ptr<TimeCountdown>> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(countdowns_);
    }
    for (auto& weak : all)
        if (auto countdown = weak.lock()) countdown->cancel();
}

// ---- Impl ----

Helper::Impl::Impl(HelperConfiguration configuration) : config(std::move(configuration)) {
    // Each hook left empty gets its default here, because the rest of the service calls them
    // without testing and an empty std::function would throw.
    if (!config.exitProcess) config.exitProcess = defaultExit;
    if (!config.systemLog) config.systemLog = defaultSystemLog;
    if (!config.standardOutput) config.standardOutput = defaultStandardOutput;
    if (!config.fatalError) config.fatalError = defaultFatal;
    if (!config.fileManager) config.fileManager = platform::FileManager::defaultManager();
    if (!config.clientCheck)
        config.clientCheck = [](const platform::XPCConnection& connection,
                                const std::string& requirement) {
            return platform::peerSatisfiesRequirement(connection, requirement);
        };
    if (!config.requestCheck)
        config.requestCheck = [](const platform::XPCConnection& connection) {
            return platform::peerRuntimeIsSealed(connection);
        };
    // The settings file is captured by value, so the check keeps its own copy and does not refer
    // back into the configuration that stores it.
    if (!config.userCheck)
        config.userCheck = [settingsFile = config.systemOperations.settingsFile](
                               const platform::XPCConnection& connection, std::string* why) {
            return platform::peerIsAdministrator(connection, settingsFile, why);
        };
    // Built from the member, since the constructor's parameter has already been moved from.
    systemOps = SystemOperations(config.systemOperations);
}

std::string Helper::Impl::infoString(const std::string& key) const {
    const platform::PlistValue* value = config.infoDictionary.find(key);
    if (value && value->asString()) return *value->asString();
    config.fatalError("the information list has no string \"" + key + "\"");
    // A fatal-error hook that returns (tests) gets an empty value.
    return {};
}

void Helper::Impl::connectionEnded() {
    // The decision is made under the lock and acted on after it, so the exit hook never runs with
    // lifeMutex held. With two clients, the first to leave brings the count to 1 and nothing ends.
    // If the only client leaves during its request, the counters are 0 and 1, and requestEnded
    // ends the process later.
    bool last;
    {
        std::lock_guard lock(lifeMutex);
        --openConnections;
        last = openConnections == 0 && runningRequests == 0;
    }
    if (last) exitProcess(1);
    // What the client's requests and replies took goes back to the system.
    platform::returnFreedMemory();
}

void Helper::Impl::requestBegan() {
    std::lock_guard lock(lifeMutex);
    ++runningRequests;
}

void Helper::Impl::requestEnded() {
    bool last;
    {
        std::lock_guard lock(lifeMutex);
        --runningRequests;
        // Only a request that outlived its connection can leave nobody behind.
        last = openConnections == 0 && runningRequests == 0;
    }
    if (last) exitProcess(1);
}

void Helper::Impl::dispatch(const std::shared_ptr<Impl>& self, const std::string& selector,
                            const platform::PlistArray& arguments, platform::XPCReplyBlock reply,
                            const ClientContext& client) {
    // The facade is a non-owning view, so its destructor at the end of this call leaves the
    // listener running.
    Helper facade(self);
    if (selector == kConnectWithEndpointSelector) {
        // Capturing by reference works because the method calls the callback before it returns;
        // the same holds for the version request below.
        facade.connectWithEndpointReply([&](platform::PlistValue endpoint) {
            if (reply) reply({std::move(endpoint)});
        });
    } else if (selector == kGetVersionSelector) {
        facade.getVersionWithReply([&](std::string version) {
            if (reply) reply({platform::PlistValue(std::move(version))});
        });
    } else if (selector == kUninstallSelector) {
        facade.uninstall();
    } else if (selector == kExitWithCodeSelector) {
        if (!arguments.empty() && arguments[0].asInteger())
            facade.exitWithCode(*arguments[0].asInteger());
    } else if (selector == kOperationSelector) {
        // The message must be exactly a dictionary and two integers; any other shape is dropped
        // without a reply.
        if (arguments.size() != 3 || !arguments[0].asDict() || !arguments[1].asInteger() ||
            !arguments[2].asInteger())
            return;
        const Int type = *arguments[1].asInteger();
        const Int moduleIndex = *arguments[2].asInteger();
        OperationFolders folders;
        bool wellFormed = true;
        for (const auto& [key, value] : *arguments[0].asDict()) {
            // The entry is created even when its value is not an array, and non-integers are left
            // out of the numbers. So [1, "x", 3] becomes {1, 3}, with 3 in the wrong position,
            // which is why wellFormed must be tested before the numbers are used.
            auto& numbers = folders[key];
            const auto* array = value.asArray();
            if (!array) wellFormed = false;
            if (array)
                for (const auto& n : *array) {
                    if (!n.asInteger()) wellFormed = false;
                    if (n.asInteger()) numbers.push_back(*n.asInteger());
                }
        }
        // With a malformed dictionary, code 1 (delete_) gets a failure reply, code 128
        // (addFileToNTFS) is dropped silently, and code 32 (dns) still runs because it reads no
        // folders.
        if (!wellFormed && Helper::readsFolders(type)) {
            // Refused as a whole; only the codes that reply at all hear of it.
            if (reply && Helper::repliesTo(type))
                reply({platform::PlistValue(makeOperationReply(false, {}, moduleIndex))});
            return;
        }
        // A code that never reads the dictionary acts whatever it holds.
        if (!wellFormed) folders.clear();
        // Operations call their reply without testing it, so a message sent without a reply block
        // gets a function that discards the result.
        OperationReply operationReply;
        if (reply)
            operationReply = [reply](platform::PlistDict dict) {
                reply({platform::PlistValue(std::move(dict))});
            };
        else
            operationReply = [](platform::PlistDict) {};
        facade.operation(folders, operationReply, type, moduleIndex, client);
    }
}

// ---- Helper ----

namespace {

// The product this helper serves, whose items no request removes: the application its
// client requirement names (`identifier "..."`), that application's helper, and this one.
void setServedProduct(const platform::PlistDict& info, const std::string& label) {
    // Only the first requirement with a complete quoted identifier counts. In `identifier "ab"`
    // the key is found at 0 and is 12 characters long, so the name starts at 12, the closing quote
    // is at 14, and the 2 characters between them are taken.
    platform::ProductIdentity product;
    if (const auto* clients = info.find("SMAuthorizedClients"); clients && clients->asArray())
        for (const auto& requirement : *clients->asArray()) {
            const std::string* text = requirement.asString();
            const std::string key = "identifier \"";
            size_t at = text ? text->find(key) : std::string::npos;
            if (at == std::string::npos) continue;
            at += key.size();
            const size_t end = text->find('"', at);
            if (end == std::string::npos) continue;
            product.identifier = text->substr(at, end - at);
            break;
        }
    // An identifier "ab" adds the label "abHelper". Without an identifier, only this helper's own
    // label is registered.
    if (!product.identifier.empty()) product.helperLabels.push_back(product.identifier + "Helper");
    product.helperLabels.push_back(label);
    platform::setProductIdentity(product);
}

}  // namespace

// Used for the views that dispatch makes. They share the service's Impl, and owner_ being false
// keeps their destructor from stopping the listener.
Helper::Helper(std::shared_ptr<Impl> impl) : impl_(std::move(impl)), owner_(false) {}

Helper::Helper(HelperConfiguration configuration)
    : impl_(std::make_shared<Impl>(std::move(configuration))) {
    // The identifier comes first because it is both the protected label and the listener's name.
    // The product identity is set before the listener exists, so no request can run without it.
    impl_->identifier = impl_->infoString("CFBundleIdentifier");
    setServedProduct(impl_->config.infoDictionary, impl_->identifier);
    impl_->listener = std::make_unique<platform::XPCListener>(impl_->identifier);
    // The administrators' connections never wait behind the slots another account holds.
    impl_->listener->setPrivilegedAccounts(
        [settingsFile = impl_->config.systemOperations.settingsFile](uid_t uid) {
            return platform::accountIsAdministrator(uid, settingsFile);
        });
    // Capturing a shared_ptr instead would make a cycle from Impl to its listener to the closure
    // and back, and the service would never be freed.
    Impl* impl = impl_.get();
    // The account before any probe of the peer's process: a refused account costs none.
    impl_->listener->setAccountCheck(
        [impl](const platform::XPCConnection& connection, std::string* refusal) {
            // The detailed reason goes to the log only; the peer is told a fixed text. A peer
            // without an identity is logged as pid 0.
            std::string why;
            if (impl->config.userCheck(connection, &why)) return true;
            auto peer = connection.peerIdentity();
            impl->log("refused a client (pid " + std::to_string(peer ? peer->pid : 0) + "): " + why);
            *refusal = platform::kNotAnAdministratorRefusal;
            return false;
        });
    // The listener belongs to impl and is invalidated with it, so a raw pointer will do.
    impl_->listener->setDelegate(
        [impl](platform::XPCListener&, std::shared_ptr<platform::XPCConnection> connection) {
            return acceptConnection(impl, connection);
        });
}

Helper::~Helper() {
    // Requests and handlers of connections may hold the service past its owner; its listener's
    // threads end with the owner, not with the last of them.
    if (owner_) impl_->listener->invalidateAndWait();
}

bool Helper::acceptConnection(Impl* impl,
                              const std::shared_ptr<platform::XPCConnection>& connection) {
    if (!connection) return false;
    auto refuse = [&](const std::string& why, const std::string& told) {
        auto peer = connection->peerIdentity();
        impl->log("refused a client (pid " + std::to_string(peer ? peer->pid : 0) + "): " + why);
        connection->refuse(told);
        return false;
    };
    // The account first: it is cheap to check, and a refused account costs no code check.
    std::string why;
    // The listener's account check does not cover every way in: shouldAcceptNewConnection comes
    // here directly, so the account is tested here too.
    if (!impl->config.userCheck(*connection, &why))
        return refuse(why, platform::kNotAnAdministratorRefusal);
    // One satisfied requirement is enough. A missing or empty list, or one holding no strings,
    // satisfies nothing, so the client is refused.
    const platform::PlistValue* clients = impl->config.infoDictionary.find("SMAuthorizedClients");
    bool satisfied = false;
    if (clients && clients->asArray())
        for (const auto& requirement : *clients->asArray())
            if (requirement.asString() &&
                impl->config.clientCheck(*connection, *requirement.asString())) {
                satisfied = true;
                break;
            }
    if (!satisfied)
        return refuse("its code identity does not satisfy the requirement",
                      platform::codeCheckRefusal(*connection));

    // The identity is read once at acceptance and copied into the exported object, so each request
    // of this connection carries the same uid, gid and pid.
    ClientContext client;
    if (auto peer = connection->peerIdentity()) {
        client.uid = peer->uid;
        client.gid = peer->gid;
        client.pid = peer->pid;
    }
    // shared_from_this needs an Impl owned by a shared_ptr, which the public constructor provides
    // through make_shared.
    std::shared_ptr<Impl> self = impl->shared_from_this();
    {
        // Counted before the invalidation handler is installed, so the decrement in
        // connectionEnded can never come ahead of its increment.
        std::lock_guard lock(impl->lifeMutex);
        ++impl->openConnections;
    }
    std::weak_ptr<Impl> weak = self;
    auto countdowns = std::make_shared<ConnectionCountdowns>();
    // Countdowns are cancelled first, since connectionEnded may end the process. They are
    // cancelled even when the service itself is already gone.
    connection->setInvalidationHandler([weak, countdowns] {
        countdowns->cancelAll();
        if (auto s = weak.lock()) s->connectionEnded();
    });
    // Both checks are repeated here because a client's state can change after acceptance. A
    // service that no longer exists answers false.
    connection->setMessageCheck([weak](const platform::XPCConnection& c) {
        auto s = weak.lock();
        return s && s->config.requestCheck(c) && s->config.userCheck(c, nullptr);
    });
    connection->setExportedInterface(helperProtocolInterface());
    connection->setExportedObject([weak, client, countdowns](const std::string& selector,
                                                             const platform::PlistArray& arguments,
                                                             platform::XPCReplyBlock reply) {
        // This strong pointer keeps the service alive until the request has ended, even if its
        // owner lets go meanwhile.
        auto s = weak.lock();
        if (!s) return;
        s->requestBegan();
        // Lets runRequest find this connection's countdowns without passing them through every
        // call. The pointer is raw and belongs to the thread, so it is cleared after dispatch;
        // otherwise later work on the same thread could register with the wrong connection.
        tRequestCountdowns = countdowns.get();
        s->dispatch(s, selector, arguments, std::move(reply), client);
        tRequestCountdowns = nullptr;
        s->requestEnded();
    });
    // Comes last, once the message check, the handlers and the exported object are all in place.
    connection->resume();
    return true;
}

bool Helper::shouldAcceptNewConnection(const std::shared_ptr<platform::XPCConnection>& connection) {
    return acceptConnection(impl_.get(), connection);
}

void Helper::run() {
    platform::Error error;
    if (!resumeListener(&error)) {
        // Nobody could ever reach this instance; launchd starts a fresh one on demand.
        impl_->log("cannot listen on " + impl_->identifier + ": " + error.localizedDescription);
        // An exit hook that returns, as one in a test may, falls through to the endless loop
        // below, so run still never returns.
        impl_->exitProcess(1);
    }
    while (true) platform::RunLoop::main().run();
}

bool Helper::resumeListener(platform::Error* error) {
    return impl_->listener->resume(error);
}

const std::string& Helper::bundleIdentifier() const {
    return impl_->identifier;
}

std::string Helper::version() const {
    // Looked up on each call, unlike the identifier, so a missing version is reported only when
    // somebody asks for it.
    return impl_->infoString("CFBundleVersion");
}

platform::PlistValue Helper::endpoint() const {
    return impl_->listener->endpoint();
}

void Helper::connectWithEndpointReply(
    const std::function<void(platform::PlistValue)>& reply) const {
    reply(endpoint());
}

void Helper::getVersionWithReply(const std::function<void(std::string)>& reply) const {
    reply(version());
}

void Helper::uninstall() {
    const std::string identifier = impl_->infoString("CFBundleIdentifier");
    // Every failing step prints this line once and ends the uninstall; items removed before it are
    // not put back.
    auto fail = [&] { impl_->config.standardOutput("error in uninstalling helper tool"); };
    // The job as launchd knows it: the tool first, then its list. They are the product's own,
    // which no clean removes; this is the product taking its installation away.
    if (!platform::safeRemoveOwnItem("/Library/PrivilegedHelperTools/" + identifier).ok()) {
        fail();
        return;
    }
    if (!platform::safeRemoveOwnItem("/Library/LaunchDaemons/" + identifier + ".plist").ok()) {
        fail();
        return;
    }
    // Older names of the same job, removed where they exist.
    for (const std::string& extra :
         {"/Library/PrivilegedHelperTools/" + identifier + ".HelperTool",
          "/Library/LaunchDaemons/" + identifier + ".HelperTool.plist"}) {
        // A failed stat counts as absent, so an older name that does not exist is skipped and is
        // no error.
        bool present = platform::statNoFollow(extra).ok();
        if (present && !platform::safeRemoveOwnItem(extra).ok()) {
            fail();
            return;
        }
    }
}

// The range test comes before the cast because 4294967296 would typically narrow to 0 and look
// like success; here it becomes 1.
void Helper::exitWithCode(Int code) {
    impl_->log("exit with code " + std::to_string(code));
    // An exit status is an int; a code outside its range ends the process as a failure.
    int status = code >= INT_MIN && code <= INT_MAX ? static_cast<int>(code) : 1;
    impl_->exitProcess(status);
}

void Helper::timeout() {
    impl_->log("timeout when wating for the new request");
    exitWithCode(0);
}

bool Helper::isStopped() const {
    // The flag belongs to the whole service, not to one connection: operation code -1 sets it, -2
    // clears it, and running delete and shred loops read it before each entry.
    return impl_->stop.load();
}

SystemOperations& Helper::systemOperations() {
    return impl_->systemOps;
}

int Helper::openConnections() const {
    // The counters are plain integers changed by other threads, so reading them needs the lock.
    // Calling this and runningRequests in turn does not give a snapshot of one moment.
    std::lock_guard lock(impl_->lifeMutex);
    return impl_->openConnections;
}

int Helper::runningRequests() const {
    std::lock_guard lock(impl_->lifeMutex);
    return impl_->runningRequests;
}

}  // namespace quorvex
