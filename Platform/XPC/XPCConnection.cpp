#include "Platform/XPC/XPCConnection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include "Platform/Launchd/Launchd.h"
#include "Platform/Launchd/XPCSocket.h"
#include "Platform/System/ProcessMemory.h"
#include "Platform/XPC/XPCConnectionCore.h"
#include "Platform/XPC/XPCProbe.h"

namespace platform {

struct XPCReplyBlock::State {
    std::weak_ptr<xpc_detail::ConnectionCore> core;
    Int64 id = 0;
    std::vector<XPCType> types;
    std::atomic<bool> used{false};
};

namespace {

std::atomic<bool> gTreatServersAsNonRoot{false};
std::atomic<bool> gPeersInForeignNamespaces{false};
std::atomic<std::size_t> gPartialBytes{0};

struct BudgetCounters {
    std::atomic<std::size_t> framesOverBudget{0};
    std::atomic<std::size_t> largestDecodedFrame{0};
    std::atomic<std::size_t> largestQueuedBytes{0};
    std::atomic<std::size_t> readsPaused{0};
    std::atomic<std::size_t> readsPausedInProcess{0};
    std::atomic<std::size_t> admissionWaits{0};
};
BudgetCounters gCounters;

// Requests not yet run and replies not yet sent over all server connections, and the
// connections that stopped reading at their cap: the first to bring the total below the cap
// wakes them.
std::atomic<std::size_t> gQueuedBytes{0};
std::atomic<std::size_t> gQueuedBytesCap{xpc_detail::ConnectionCore::kMaxQueuedBytesInProcess};
struct PausedAtProcessCap {
    std::mutex m;
    std::vector<std::weak_ptr<xpc_detail::ConnectionCore>> cores;
};
PausedAtProcessCap& pausedAtProcessCap() {
    static auto* paused = new PausedAtProcessCap;
    return *paused;
}
void wakeEventFd(int fd) {
    std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}
void wakePausedAtProcessCap() {
    std::vector<std::shared_ptr<xpc_detail::ConnectionCore>> woken;
    {
        PausedAtProcessCap& paused = pausedAtProcessCap();
        std::lock_guard<std::mutex> lock(paused.m);
        for (auto& weak : paused.cores)
            if (auto core = weak.lock()) woken.push_back(std::move(core));
        paused.cores.clear();
    }
    // Outside the lock: the last reference may go here.
    for (auto& core : woken)
        if (core->wake) wakeEventFd(core->wake.get());
}

void raiseTo(std::atomic<std::size_t>& counter, std::size_t value) {
    std::size_t seen = counter.load();
    while (seen < value && !counter.compare_exchange_weak(seen, value)) {
    }
}
thread_local const xpc_detail::ConnectionCore* tCurrentCore = nullptr;

// How long a client waits for a job it started to listen.
constexpr auto kLaunchWait = std::chrono::seconds(30);

// The error of a message that got no reply; a server's refusal says why in its own words.
Error connectionError(int code, const std::string& name, const std::string& refusal = {}) {
    Error e;
    e.domain = NSCocoaErrorDomain;
    e.code = code;
    if (code == NSXPCConnectionInvalid && !refusal.empty()) {
        e.localizedDescription = refusal;
        return e;
    }
    switch (code) {
        case NSXPCConnectionInterrupted:
            e.localizedDescription =
                "The connection to service named " + name + " was interrupted.";
            break;
        case NSXPCConnectionInvalid:
            e.localizedDescription =
                "The connection to service named " + name + " was invalidated.";
            break;
        default:
            e.localizedDescription =
                "The message to service named " + name + " could not be encoded.";
            break;
    }
    return e;
}

std::mutex& launchMutexFor(const std::string& name) {
    static std::mutex* guard = new std::mutex;
    static auto* table = new std::map<std::string, std::unique_ptr<std::mutex>>;
    std::lock_guard<std::mutex> lock(*guard);
    auto& slot = (*table)[name];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

Result<UniqueFd> attemptConnect(const std::string& name, bool privileged) {
    PLATFORM_TRY(dir, xpc_detail::openServiceDirectory(false));
    if (privileged && !rooted::ownedAndNotWritableByOthers(dir->get(), 0))
        return systemError(EPERM, "the service folder is not root's alone");
    return xpc_detail::connectService(dir->get(), name);
}

// Fresh bytes from the kernel's generator; false when it has none to give.
bool randomBytes(std::string& out, std::size_t count) {
    out.assign(count, '\0');
    std::size_t have = 0;
    while (have < count) {
        ssize_t n = ::getrandom(out.data() + have, count - have, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        have += static_cast<std::size_t>(n);
    }
    return true;
}

bool nobodyListens(int err) {
    return err == ENOENT || err == ECONNREFUSED;
}

// Connects to the service, starting its launchd job when nobody listens.
Result<UniqueFd> connectWithLaunch(const std::string& name, bool privileged) {
    const char* call = "cannot connect to service";
    if (!xpc_detail::isValidServiceName(name)) return systemError(EINVAL, call, name);
    auto fd = attemptConnect(name, privileged);
    if (fd || !nobodyListens(fd.errorNumber())) return fd;

    std::lock_guard<std::mutex> lock(launchMutexFor(name));
    fd = attemptConnect(name, privileged);
    if (fd || !nobodyListens(fd.errorNumber())) return fd;
    auto job = launchd::jobForMachService(name);
    if (!job) return systemError(ECONNREFUSED, call, name);
    // An instance that still runs but no longer listens is on its way out: once it has gone,
    // start a new one.
    int before = launchd::jobStatus(job->label).launchCount;
    if (!launchd::startJob(*job)) return systemError(ECHILD, call, name);
    bool startedHere = launchd::jobStatus(job->label).launchCount != before;
    auto deadline = std::chrono::steady_clock::now() + kLaunchWait;
    auto delay = std::chrono::milliseconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(delay);
        delay = std::min(delay * 2, std::chrono::milliseconds(50));
        bool running = launchd::jobStatus(job->label).running;
        fd = attemptConnect(name, privileged);
        if (fd || !nobodyListens(fd.errorNumber())) return fd;
        if (running) continue;
        if (startedHere) return fd;
        if (!launchd::startJob(*job)) return systemError(ECHILD, call, name);
        startedHere = true;
        delay = std::chrono::milliseconds(2);
    }
    return systemError(ETIMEDOUT, call, name);
}

}  // namespace

bool isValidMachServiceName(const std::string& name) {
    return xpc_detail::isValidServiceName(name);
}

void setXPCTreatServersAsNonRootForTesting(bool enabled) {
    gTreatServersAsNonRoot = enabled;
}

void setXPCPeersInForeignNamespacesForTesting(bool enabled) {
    gPeersInForeignNamespaces = enabled;
}

XPCBudgetCounters xpcBudgetCountersForTesting() {
    XPCBudgetCounters c;
    c.framesOverBudget = gCounters.framesOverBudget.load();
    c.largestDecodedFrame = gCounters.largestDecodedFrame.load();
    c.largestQueuedBytes = gCounters.largestQueuedBytes.load();
    c.readsPaused = gCounters.readsPaused.load();
    c.readsPausedInProcess = gCounters.readsPausedInProcess.load();
    c.admissionWaits = gCounters.admissionWaits.load();
    return c;
}

void resetXPCBudgetCountersForTesting() {
    gCounters.framesOverBudget = 0;
    gCounters.largestDecodedFrame = 0;
    gCounters.largestQueuedBytes = 0;
    gCounters.readsPaused = 0;
    gCounters.readsPausedInProcess = 0;
    gCounters.admissionWaits = 0;
}

void setXPCQueuedBytesInProcessCapForTesting(std::size_t bytes) {
    gQueuedBytesCap = bytes ? bytes : xpc_detail::ConnectionCore::kMaxQueuedBytesInProcess;
    wakePausedAtProcessCap();
}

// ---- reply block and proxy ----

void XPCReplyBlock::operator()(PlistArray arguments) const {
    if (!state_ || state_->used.exchange(true)) return;
    if (auto core = state_->core.lock())
        core->sendReply(state_->id, state_->types, std::move(arguments));
}

XPCRemoteObjectProxy::XPCRemoteObjectProxy(std::shared_ptr<xpc_detail::ConnectionCore> core,
                                           std::shared_ptr<ErrorHandler> errorHandler)
    : core_(std::move(core)), errorHandler_(std::move(errorHandler)) {}

bool XPCRemoteObjectProxy::conformsToProtocol(const std::string& protocolName) const {
    std::lock_guard<std::mutex> lock(core_->m);
    return core_->remoteInterface && core_->remoteInterface->protocolName() == protocolName;
}

void XPCRemoteObjectProxy::send(const std::string& selector, PlistArray arguments,
                                ReplyHandler reply) const {
    core_->send(selector, std::move(arguments), std::move(reply), errorHandler_);
}

// ---- connection handle ----

XPCConnection::XPCConnection(std::string machServiceName, Options options)
    : core_(std::make_shared<xpc_detail::ConnectionCore>(
          std::move(machServiceName),
          (static_cast<unsigned>(options) & static_cast<unsigned>(Options::privileged)) != 0)) {}

XPCConnection::XPCConnection(std::shared_ptr<xpc_detail::ConnectionCore> core)
    : core_(std::move(core)) {}

XPCConnection::~XPCConnection() = default;

const std::string& XPCConnection::serviceName() const {
    return core_->name;
}

void XPCConnection::setRemoteObjectInterface(XPCInterface interface) {
    std::lock_guard<std::mutex> lock(core_->m);
    core_->remoteInterface = std::move(interface);
}

std::optional<XPCInterface> XPCConnection::remoteObjectInterface() const {
    std::lock_guard<std::mutex> lock(core_->m);
    return core_->remoteInterface;
}

void XPCConnection::setExportedInterface(XPCInterface interface) {
    std::lock_guard<std::mutex> lock(core_->m);
    core_->exportedInterface = std::move(interface);
}

void XPCConnection::setExportedObject(XPCExportedObject object) {
    XPCExportedObject old;
    std::lock_guard<std::mutex> lock(core_->m);
    old = std::move(core_->exported);
    if (core_->state != xpc_detail::ConnectionCore::State::invalid)
        core_->exported = std::move(object);
}

std::shared_ptr<XPCRemoteObjectProxy> XPCConnection::remoteObjectProxyWithErrorHandler(
    std::function<void(const Error&)> handler) {
    return std::make_shared<XPCRemoteObjectProxy>(
        core_, std::make_shared<XPCRemoteObjectProxy::ErrorHandler>(std::move(handler)));
}

std::shared_ptr<XPCRemoteObjectProxy> XPCConnection::remoteObjectProxy() {
    return remoteObjectProxyWithErrorHandler(nullptr);
}

void XPCConnection::setInvalidationHandler(std::function<void()> handler) {
    std::function<void()> old;
    {
        std::lock_guard<std::mutex> lock(core_->m);
        old = std::move(core_->onInvalidate);
        if (core_->state != xpc_detail::ConnectionCore::State::invalid) {
            core_->onInvalidate = std::move(handler);
            return;
        }
    }
    // Set after the connection ended (a check that overran its deadline is ended under the
    // delegate's feet): it still runs once, so what the delegate counted is given back.
    if (handler) core_->runAfterInvalidation(std::move(handler));
}

void XPCConnection::setInterruptionHandler(std::function<void()> handler) {
    std::function<void()> old;
    std::lock_guard<std::mutex> lock(core_->m);
    old = std::move(core_->onInterrupt);
    if (core_->state != xpc_detail::ConnectionCore::State::invalid)
        core_->onInterrupt = std::move(handler);
}

void XPCConnection::resume() {
    core_->resume();
}

void XPCConnection::invalidate() {
    core_->invalidate();
}

bool XPCConnection::isValid() const {
    std::lock_guard<std::mutex> lock(core_->m);
    return core_->state != xpc_detail::ConnectionCore::State::invalid;
}

std::optional<XPCPeerIdentity> XPCConnection::peerIdentity() const {
    std::lock_guard<std::mutex> lock(core_->m);
    return core_->peer;
}

int XPCConnection::peerExecutableDescriptor() const {
    std::lock_guard<std::mutex> lock(core_->m);
    return core_->peerExecutable.get();
}

int XPCConnection::peerProcessDescriptor() const {
    std::lock_guard<std::mutex> lock(core_->m);
    return core_->peerPidfd.get();
}

void XPCConnection::setMessageCheck(MessageCheck check) {
    MessageCheck old;
    std::lock_guard<std::mutex> lock(core_->m);
    old = std::move(core_->messageCheck);
    if (core_->state != xpc_detail::ConnectionCore::State::invalid)
        core_->messageCheck = std::move(check);
}

void XPCConnection::refuse(const std::string& reason) {
    core_->refuse(reason);
}

bool XPCConnection::isCurrentQueue() const {
    return core_->isCurrentQueue();
}

// ---- core ----

namespace xpc_detail {

void AdmissionGate::setLimit(std::size_t limit) {
    std::lock_guard<std::mutex> lock(m_);
    limit_ = limit;
}

void AdmissionGate::setWaitingLimit(std::size_t waitingLimit) {
    std::lock_guard<std::mutex> lock(m_);
    waitingLimit_ = waitingLimit;
}

AdmissionGate::Admission AdmissionGate::admit(const std::shared_ptr<ConnectionCore>& core,
                                              uid_t uid) {
    std::lock_guard<std::mutex> lock(m_);
    Account& account = accounts_[uid];
    if (account.admitted < limit_ && account.waiting.empty()) {
        ++account.admitted;
        return Admission::start;
    }
    // Each waiting one holds descriptors: an account may not hold them without bound.
    if (uid != 0 && account.waiting.size() >= waitingLimit_) {
        if (account.admitted == 0 && account.waiting.empty()) accounts_.erase(uid);
        return Admission::refuse;
    }
    account.waiting.push_back(core);
    ++gCounters.admissionWaits;
    return Admission::wait;
}

namespace {
std::atomic<std::size_t> gServerConnections{0};
}

// The turns of the accounts' requests (kRequestsRunningPerAccount): each turn goes to a
// request whose connection has none running (its queue runs one at a time anyway), the oldest
// first. Root's own requests take no turns.
class AccountTurns {
  public:
    static AccountTurns& shared() {
        static auto* turns = new AccountTurns;
        return *turns;
    }
    void submit(uid_t uid, const std::shared_ptr<ConnectionCore>& core, std::function<void()> task) {
        if (uid == 0) return core->post(std::move(task), true);
        {
            std::lock_guard<std::mutex> lock(m_);
            Account& account = accounts_[uid];
            // With a turn free, every one waiting is of a connection that has one running.
            if (account.busy.size() >= kRequestsRunningPerAccount ||
                account.busy.count(core.get())) {
                account.waiting.push_back({core, std::move(task)});
                return;
            }
            account.busy.insert(core.get());
        }
        start(uid, core, std::move(task));
    }

  private:
    struct Item {
        std::shared_ptr<ConnectionCore> core;
        std::function<void()> task;
    };
    struct Account {
        std::set<const ConnectionCore*> busy;  // connections with a request running
        std::deque<Item> waiting;
    };
    void start(uid_t uid, std::shared_ptr<ConnectionCore> core, std::function<void()> task) {
        core->post(
            [this, uid, core, task = std::move(task)] {
                task();
                finished(uid, core.get());
            },
            true);
    }
    void finished(uid_t uid, const ConnectionCore* done) {
        std::vector<Item> next;
        {
            std::lock_guard<std::mutex> lock(m_);
            auto it = accounts_.find(uid);
            if (it == accounts_.end()) return;
            Account& account = it->second;
            account.busy.erase(done);
            for (auto w = account.waiting.begin();
                 w != account.waiting.end() && account.busy.size() < kRequestsRunningPerAccount;) {
                if (account.busy.count(w->core.get())) {
                    ++w;
                    continue;
                }
                account.busy.insert(w->core.get());
                next.push_back(std::move(*w));
                w = account.waiting.erase(w);
            }
            if (account.busy.empty() && account.waiting.empty()) accounts_.erase(it);
        }
        for (auto& item : next) start(uid, std::move(item.core), std::move(item.task));
    }
    std::mutex m_;
    std::map<uid_t, Account> accounts_;
};

std::size_t serverConnectionsAlive() {
    return gServerConnections.load();
}

void AdmissionGate::release(uid_t uid) {
    while (true) {
        std::shared_ptr<ConnectionCore> next;
        {
            std::lock_guard<std::mutex> lock(m_);
            auto it = accounts_.find(uid);
            if (it == accounts_.end()) return;
            Account& account = it->second;
            if (account.waiting.empty() || account.admitted > limit_) {
                if (account.admitted > 0) --account.admitted;
                if (account.admitted == 0 && account.waiting.empty()) accounts_.erase(it);
                return;
            }
            // The slot passes on.
            next = std::move(account.waiting.front());
            account.waiting.pop_front();
        }
        {
            std::lock_guard<std::mutex> lock(next->m);
            next->waitingAdmission = false;
            next->admitted = next->state == ConnectionCore::State::active;
        }
        if (next->admitted) {
            next->startAdmitted();
            return;
        }
        // Ended meanwhile: the slot goes on to the one after it.
    }
}

void AdmissionGate::forget(const ConnectionCore* core, uid_t uid) {
    std::shared_ptr<ConnectionCore> gone;
    std::lock_guard<std::mutex> lock(m_);
    auto it = accounts_.find(uid);
    if (it == accounts_.end()) return;
    auto& waiting = it->second.waiting;
    for (auto w = waiting.begin(); w != waiting.end(); ++w)
        if (w->get() == core) {
            gone = std::move(*w);
            waiting.erase(w);
            break;
        }
    if (it->second.admitted == 0 && waiting.empty()) accounts_.erase(it);
}

ConnectionCore::ConnectionCore(std::string n, bool priv)
    : side(Side::client),
      name(std::move(n)),
      privileged(priv),
      queue("platform.xpc.connection." + name),
      wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ConnectionCore::ConnectionCore(std::string n, UniqueFd s, XPCPeerIdentity identity, UniqueFd pidfd,
                               bool pidfdFromKernel)
    : side(Side::server),
      name(std::move(n)),
      privileged(false),
      queue("platform.xpc.connection." + name),
      socket(std::move(s)),
      wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      peer(identity),
      peerPidfd(std::move(pidfd)),
      peerPidfdFromKernel(pidfdFromKernel) {
    ++gServerConnections;
    // Every byte read is then labelled with the process that wrote it.
    if (socket && !passCredentials(socket.get()).ok()) socket.reset();
}

void ConnectionCore::identifyPeer() {
    XPCPeerIdentity identity;
    int pidfd;
    bool fromKernel;
    {
        std::lock_guard<std::mutex> lock(m);
        if (!peer) return;
        identity = *peer;
        pidfd = peerPidfd.get();
        fromKernel = peerPidfdFromKernel;
    }
    // The core holds the pidfd open for as long as this runs.
    UniqueFd executable;
    identifyExecutable(identity, pidfd, fromKernel, executable);
    // The peer's credentials name its pid in every message; a process in a user namespace of
    // its own could have a child name it too.
    const bool sameNamespaces = !gPeersInForeignNamespaces && peerSharesNamespaces(identity.pid, pidfd);
    std::lock_guard<std::mutex> lock(m);
    peer = identity;
    peerExecutable = std::move(executable);
    peerInOurNamespaces = sameNamespaces;
}

ConnectionCore::~ConnectionCore() {
    if (side == Side::server) --gServerConnections;
    gPartialBytes -= partialCounted_;
    gQueuedBytes -= queuedCounted_;
}

void ConnectionCore::countQueuedLocked() {
    if (side != Side::server) return;
    const std::size_t now = queuedRequestBytes + outBytes;
    if (now >= queuedCounted_) {
        gQueuedBytes += now - queuedCounted_;
        queuedCounted_ = now;
        return;
    }
    const std::size_t total = (gQueuedBytes -= queuedCounted_ - now);
    queuedCounted_ = now;
    if (total < gQueuedBytesCap.load()) wakePausedAtProcessCap();
}

bool ConnectionCore::isCurrentQueue() const {
    return tCurrentCore == this;
}

void ConnectionCore::wakeLocked() {
    if (!wake) return;
    std::uint64_t one = 1;
    ssize_t r;
    do {
        r = ::write(wake.get(), &one, sizeof one);
    } while (r < 0 && errno == EINTR);
}

void ConnectionCore::post(std::function<void()> task, bool counted) {
    auto self = shared_from_this();
    queue.async([self, task = std::move(task), counted] {
        const ConnectionCore* outer = tCurrentCore;
        tCurrentCore = self.get();
        try {
            task();
        } catch (...) {
            // A throwing handler must not take the queue down with it.
        }
        tCurrentCore = outer;
        if (counted) {
            std::lock_guard<std::mutex> lock(self->m);
            const bool full = self->inFlight-- == kMaxInFlight;
            // A server that stopped reading at its caps looks again.
            if (self->side == Side::server ? self->readPaused : full) self->wakeLocked();
        }
    });
}

void ConnectionCore::fail(const std::shared_ptr<ErrorHandler>& onError, int code,
                          const std::string& refusalText) {
    if (!onError || !*onError) return;
    std::string n = name;
    post([onError, code, n, refusalText] { (*onError)(connectionError(code, n, refusalText)); },
         false);
}

void ConnectionCore::notifyBreak(std::map<Int64, Pending> waiting, int code,
                                 std::function<void()> handler, bool releaseAfter) {
    auto self = shared_from_this();
    post(
        [self, waiting = std::move(waiting), code, handler = std::move(handler), releaseAfter] {
            std::string refusal;
            {
                std::lock_guard<std::mutex> lock(self->m);
                refusal = self->refusal;
            }
            Error error = connectionError(code, self->name, refusal);
            for (auto& [id, p] : waiting) {
                if (!p.onError || !*p.onError) continue;
                try {
                    (*p.onError)(error);
                } catch (...) {
                }
            }
            if (handler) handler();
            if (releaseAfter) self->releaseHandlers();
        },
        false);
}

void ConnectionCore::runAfterInvalidation(std::function<void()> handler) {
    post([handler = std::move(handler)] { handler(); }, false);
}

void ConnectionCore::releaseHandlers() {
    XPCExportedObject exportedObject;
    std::function<void()> interruption, invalidation;
    XPCConnection::MessageCheck check;
    std::lock_guard<std::mutex> lock(m);
    check = std::move(messageCheck);
    messageCheck = nullptr;
    exportedObject = std::move(exported);
    interruption = std::move(onInterrupt);
    invalidation = std::move(onInvalidate);
    exported = nullptr;
    onInterrupt = nullptr;
    onInvalidate = nullptr;
}

void ConnectionCore::resume() {
    {
        std::lock_guard<std::mutex> lock(m);
        if (state != State::suspended) return;
        state = State::active;
        if (wake && (side == Side::client ? isValidServiceName(name) : socket.valid())) {
            ioStarted = true;
        }
    }
    if (!ioStarted) {
        invalidate();
        return;
    }
    std::shared_ptr<AdmissionGate> gate;
    uid_t uid = 0;
    {
        std::lock_guard<std::mutex> lock(m);
        gate = admission;
        if (peer) uid = peer->uid;
        if (gate) waitingAdmission = true;
    }
    if (gate) {
        // Past its account's admitted connections it waits, greeted by nobody and with no
        // thread, until one of them ends; past those its account may have waiting, it is
        // told so.
        const auto admission = gate->admit(shared_from_this(), uid);
        if (admission == AdmissionGate::Admission::wait) return;
        std::unique_lock<std::mutex> lock(m);
        waitingAdmission = false;
        if (admission == AdmissionGate::Admission::refuse) {
            if (socket) sendRefusalNow(socket.get(), kXPCTooManyConnectionsRefusal);
            ioStarted = false;
            lock.unlock();
            invalidate();
            return;
        }
        admitted = true;
    }
    startAdmitted();
}

void ConnectionCore::startAdmitted() {
    bool start;
    {
        std::lock_guard<std::mutex> lock(m);
        start = state == State::active;
    }
    if (start && startIOThread()) return;
    {
        std::lock_guard<std::mutex> lock(m);
        ioStarted = false;
        socket.reset();
    }
    invalidate();
    releaseAdmission();
}

bool ConnectionCore::startIOThread() {
    try {
        std::thread([self = shared_from_this()] {
            self->run();
            self->releaseAdmission();
            // What its frames took, served or refused, goes back to the system (the reader's
            // buffer too: the I/O thread, its only user, is done).
            if (self->side == Side::server) {
                self->reader_ = xpcwire::FrameReader();
                returnFreedMemory();
            }
        }).detach();
        return true;
    } catch (...) {
        return false;
    }
}

void ConnectionCore::releaseAdmission() {
    std::shared_ptr<AdmissionGate> gate;
    uid_t uid = 0;
    {
        std::lock_guard<std::mutex> lock(m);
        if (!admitted) return;
        admitted = false;
        gate = admission;
        if (peer) uid = peer->uid;
    }
    if (gate) gate->release(uid);
}

void ConnectionCore::invalidate(int code) {
    std::map<Int64, Pending> waiting;
    std::function<void()> handler;
    std::shared_ptr<AdmissionGate> gate;
    uid_t uid = 0;
    // A waiting connection's last reference may be the gate's.
    auto self = weak_from_this().lock();
    {
        std::lock_guard<std::mutex> lock(m);
        if (state == State::invalid) return;
        state = State::invalid;
        waiting.swap(pending);
        outbox.clear();
        outOffset = 0;
        outBytes = 0;
        countQueuedLocked();
        if (!ioStarted || waitingAdmission) socket.reset();
        if (waitingAdmission) {
            waitingAdmission = false;
            gate = admission;
            if (peer) uid = peer->uid;
        }
        handler = std::move(onInvalidate);
        onInvalidate = nullptr;
        wakeLocked();
    }
    if (gate) gate->forget(this, uid);
    notifyBreak(std::move(waiting), code, std::move(handler), true);
}

void ConnectionCore::interrupt() {
    std::map<Int64, Pending> waiting;
    std::function<void()> handler;
    bool retry = false;
    {
        std::lock_guard<std::mutex> lock(m);
        if (state != State::active) return;
        const bool beforeGreeting = !greeted && refusal.empty();
        socket.reset();
        greeted = false;
        peer.reset();
        peerPidfd.reset();
        peerExecutable.reset();
        if (beforeGreeting && !reconnectedBeforeGreeting) {
            // Closed before it greeted us, as a service on its way out closes what it had not
            // yet taken: nothing was written, so the messages wait for the next connection,
            // once, which starts the job again where nobody listens.
            reconnectedBeforeGreeting = true;
            outOffset = 0;
            wakeLocked();
            retry = true;
        } else {
            outbox.clear();
            outOffset = 0;
            outBytes = 0;
            waiting.swap(pending);
            handler = onInterrupt;
        }
    }
    reader_.reset();
    if (!retry)
        notifyBreak(std::move(waiting), NSXPCConnectionInterrupted, std::move(handler), false);
}

void ConnectionCore::peerGone() {
    if (side == Side::client)
        interrupt();
    else
        invalidate();
}

void ConnectionCore::send(const std::string& selector, PlistArray arguments,
                          XPCRemoteObjectProxy::ReplyHandler reply,
                          std::shared_ptr<ErrorHandler> onError) {
    std::optional<XPCMethod> method;
    {
        std::lock_guard<std::mutex> lock(m);
        if (state == State::invalid) {
            fail(onError, NSXPCConnectionInvalid, refusal);
            return;
        }
        if (remoteInterface)
            if (const XPCMethod* found = remoteInterface->method(selector)) method = *found;
    }
    if (!method || (reply && !method->hasReply())) {
        fail(onError, NSCoderInvalidValueError);
        return;
    }
    auto wire = XPCInterface::encodeArguments(method->arguments, arguments);
    if (!wire) {
        fail(onError, NSCoderInvalidValueError);
        return;
    }
    std::lock_guard<std::mutex> lock(m);
    if (state == State::invalid) {
        fail(onError, NSXPCConnectionInvalid, refusal);
        return;
    }
    xpcwire::Frame frame;
    frame.type = xpcwire::Frame::Type::message;
    frame.selector = selector;
    frame.id = nextId;
    frame.args = std::move(*wire);
    auto bytes = xpcwire::encodeFrame(frame);
    if (!bytes) {
        fail(onError, NSCoderInvalidValueError);
        return;
    }
    ++nextId;
    if (method->hasReply()) {
        Pending& waiting = pending[frame.id];
        waiting.onError = std::move(onError);
        waiting.onReply = std::move(reply);
        waiting.replyTypes = method->replyArguments;
    }
    outbox.push_back(std::move(*bytes));
    wakeLocked();
}

namespace {

std::optional<std::string> replyFrame(xpcwire::Frame::Type type, Int64 id, Int64 index,
                                      const std::vector<std::string>& keys,
                                      const std::vector<XPCType>& types,
                                      const PlistArray& arguments) {
    auto wire = XPCInterface::encodeArguments(types, arguments);
    if (!wire) return std::nullopt;
    xpcwire::Frame frame;
    frame.type = type;
    frame.id = id;
    frame.index = index;
    frame.keys = keys;
    frame.args = std::move(*wire);
    return xpcwire::encodeFrame(frame);
}

// The dictionary of most entries in or below this value, through dictionaries and arrays
// (a reply's map may sit in an array of results), and the keys down to it: an array's
// position goes as its index in decimal.
void largestDictionary(PlistValue& value, std::vector<std::string>& at, PlistDict*& best,
                       std::vector<std::string>& bestKeys, std::size_t depth) {
    if (PlistDict* dict = value.asDict()) {
        if (!best || dict->size() > best->size()) {
            best = dict;
            bestKeys = at;
        }
        if (depth >= xpcwire::kMaxDepth) return;
        for (const auto& entry : *dict) {
            PlistValue* inner = dict->find(entry.first);
            if (!inner || !(inner->asDict() || inner->asArray())) continue;
            at.push_back(entry.first);
            largestDictionary(*inner, at, best, bestKeys, depth + 1);
            at.pop_back();
        }
    } else if (PlistArray* array = value.asArray()) {
        if (depth >= xpcwire::kMaxDepth) return;
        for (std::size_t i = 0; i < array->size(); ++i) {
            PlistValue& inner = (*array)[i];
            if (!inner.asDict() && !inner.asArray()) continue;
            at.push_back(std::to_string(i));
            largestDictionary(inner, at, best, bestKeys, depth + 1);
            at.pop_back();
        }
    }
}

// The value a reply part's keys lead to from an argument: a key names an entry of a
// dictionary, or the position of an array in decimal. Null when they lead nowhere.
PlistValue* valueAtKeys(PlistValue* value, const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        if (!value) return nullptr;
        if (PlistDict* dict = value->asDict()) {
            value = dict->find(key);
        } else if (PlistArray* array = value->asArray()) {
            // Digits only, no leading zero: one spelling per position.
            if (key.empty() || key.size() > 9 || (key.size() > 1 && key[0] == '0') ||
                key.find_first_not_of("0123456789") != std::string::npos)
                return nullptr;
            const std::size_t i = std::stoul(key);
            value = i < array->size() ? &(*array)[i] : nullptr;
        } else {
            return nullptr;
        }
    }
    return value;
}

// A reply past the receiver's budget, in parts: the entries of its largest dictionary in as
// many frames as they take (halving the share of one until it fits), then the reply with that
// dictionary empty. Empty when even that cannot be sent.
std::vector<std::string> replyInParts(Int64 id, const std::vector<XPCType>& types,
                                      PlistArray arguments) {
    PlistDict* best = nullptr;
    std::vector<std::string> keys, at;
    std::size_t index = 0;
    for (std::size_t i = 0; i < arguments.size() && i < types.size(); ++i) {
        PlistDict* before = best;
        largestDictionary(arguments[i], at, best, keys, 0);
        if (best != before) index = i;
    }
    if (!best || best->size() < 2) return {};
    const PlistDict whole = std::move(*best);
    *best = PlistDict();
    std::vector<std::string> frames;
    std::size_t share = (whole.size() + 1) / 2, decoded = 0;
    const auto& entries = whole.entries();
    for (std::size_t from = 0; from < entries.size();) {
        PlistDict part;
        const std::size_t end = std::min(entries.size(), from + share);
        for (std::size_t i = from; i < end; ++i) part.set(entries[i].first, entries[i].second);
        // An argument's own entries are checked as its type; those deeper in as any value.
        auto bytes = replyFrame(xpcwire::Frame::Type::replyPart, id, Int64(index), keys,
                                {keys.empty() ? types[index] : XPCType::any()},
                                {PlistValue(std::move(part))});
        if (!bytes) {
            if (share == 1) return {};
            share = (share + 1) / 2;
            continue;
        }
        // What the receiver takes of one reply's parts together; the decoded size of a part is
        // at most eight times its bytes.
        decoded += xpcwire::decodedBudget(bytes->size() - 4);
        if (decoded > xpcwire::kMaxDecodedReplyBytes) return {};
        frames.push_back(std::move(*bytes));
        from = end;
    }
    auto last = replyFrame(xpcwire::Frame::Type::reply, id, 0, {}, types, arguments);
    if (!last) return {};
    frames.push_back(std::move(*last));
    return frames;
}

}  // namespace

void ConnectionCore::sendReply(Int64 id, const std::vector<XPCType>& types, PlistArray arguments) {
    std::vector<std::string> frames;
    if (auto bytes = replyFrame(xpcwire::Frame::Type::reply, id, 0, {}, types, arguments))
        frames.push_back(std::move(*bytes));
    else
        frames = replyInParts(id, types, std::move(arguments));
    if (frames.empty()) {
        // A reply that cannot be sent would leave the peer waiting for ever.
        invalidate();
        return;
    }
    std::size_t size = 0;
    for (const auto& f : frames) size += f.size();
    {
        std::lock_guard<std::mutex> lock(m);
        if (state != State::active) return;
        if (outbox.size() < kMaxQueuedReplies && outBytes + size <= kMaxQueuedBytes) {
            outBytes += size;
            countQueuedLocked();
            for (auto& f : frames) outbox.push_back(std::move(f));
            if (side == Side::server)
                raiseTo(gCounters.largestQueuedBytes, queuedRequestBytes + outBytes);
            wakeLocked();
            return;
        }
    }
    // A peer that leaves its replies unread would hold our memory without bound.
    invalidate();
}

void ConnectionCore::run() {
    if (side == Side::server) {
        int fd;
        bool sameNamespaces;
        {
            std::lock_guard<std::mutex> lock(m);
            fd = socket.get();
            sameNamespaces = peerInOurNamespaces && !gPeersInForeignNamespaces;
        }
        if (!sameNamespaces) sendRefusalNow(fd, kXPCForeignNamespacesRefusal);
        if (!sameNamespaces || !greetPeer(fd)) {
            invalidate();
            std::lock_guard<std::mutex> lock(m);
            socket.reset();
            return;
        }
    }
    while (true) {
        bool needConnect = false;
        int fd;
        bool wantRead, wantWrite;
        {
            std::lock_guard<std::mutex> lock(m);
            if (state == State::invalid) break;
            needConnect = side == Side::client && !socket && !outbox.empty();
            fd = socket.get();
            // Each side waits while what it took is not yet run: a client for its deliveries,
            // a server for its requests and their replies.
            wantRead = side == Side::server ? serverMayReadLocked() : inFlight < kMaxInFlight;
            // A client says nothing before the server's greeting.
            wantWrite = !outbox.empty() && (side == Side::server || greeted);
        }
        if (needConnect) {
            connectClient();
            continue;
        }
        // Frames read before the server stopped come first.
        if (side == Side::server && wantRead && reader_.hasReady()) {
            if (!takeReadyFrames(fd)) continue;
        }
        pollfd fds[2] = {{wake.get(), POLLIN, 0}, {fd, 0, 0}};
        nfds_t count = 1;
        // A server that stopped reading still hears its peer hang up.
        if (fd >= 0 && (wantRead || wantWrite || side == Side::server)) {
            fds[1].events = static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0));
            count = 2;
        }
        int n = ::poll(fds, count, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            invalidate();
            break;
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t value;
            while (::read(wake.get(), &value, sizeof value) > 0) {
            }
        }
        if (count < 2) continue;
        short ev = fds[1].revents;
        if (wantRead && (ev & (POLLIN | POLLHUP | POLLERR))) {
            readSome(fd);
        } else if (ev & POLLOUT) {
            writeSome(fd);
        } else if (ev & (POLLHUP | POLLERR | POLLNVAL)) {
            peerGone();
        }
    }
    std::lock_guard<std::mutex> lock(m);
    socket.reset();
}

void ConnectionCore::connectClient() {
    auto connected = connectWithLaunch(name, privileged);
    if (!connected) {
        invalidate();
        return;
    }
    UniqueFd fd = std::move(*connected);
    if (privileged && (peerUID(fd.get()) != 0 || gTreatServersAsNonRoot)) {
        invalidate();
        return;
    }
    // The server's process is root's: nothing of it waits on a file system of a peer.
    XPCPeerIdentity identity;
    UniqueFd pidfd, executable;
    const bool known = readPeerIdentity(fd.get(), identity, pidfd, executable).ok();
    std::lock_guard<std::mutex> lock(m);
    if (state != State::active) return;
    socket = std::move(fd);
    greeted = false;
    if (known) peer = identity;
    peerPidfd = std::move(pidfd);
    peerExecutable = std::move(executable);
    reader_.reset();
    outOffset = 0;
}

bool ConnectionCore::senderIsPeer(pid_t pid, uid_t uid, gid_t gid) const {
    std::lock_guard<std::mutex> lock(m);
    return peer && pid > 0 && pid == peer->pid && uid == peer->uid && gid == peer->gid;
}

void ConnectionCore::countPartialBytes() {
    std::size_t now = reader_.buffered();
    if (now >= partialCounted_)
        gPartialBytes += now - partialCounted_;
    else
        gPartialBytes -= partialCounted_ - now;
    partialCounted_ = now;
}

bool ConnectionCore::serverMayReadLocked() {
    const std::size_t mine = queuedRequestBytes + outBytes;
    bool may = inFlight + outbox.size() < kMaxQueuedRequests && mine < kMaxQueuedBytesPerConnection;
    bool atProcessCap = false;
    if (may && mine > 0 && gQueuedBytes.load() >= gQueuedBytesCap.load()) {
        // Woken by whoever brings the total below the cap; looked at again once listed, so a
        // fall in between is not missed.
        PausedAtProcessCap& paused = pausedAtProcessCap();
        std::lock_guard<std::mutex> lock(paused.m);
        paused.cores.push_back(weak_from_this());
        atProcessCap = gQueuedBytes.load() >= gQueuedBytesCap.load();
        may = !atProcessCap;
    }
    if (!may && !readPaused) {
        ++gCounters.readsPaused;
        if (atProcessCap) ++gCounters.readsPausedInProcess;
    }
    readPaused = !may;
    return may;
}

// Handles the frames already split off, as long as the server takes more; false when the
// connection ended or changed its socket meanwhile.
bool ConnectionCore::takeReadyFrames(int fd) {
    while (true) {
        if (side == Side::server) {
            std::lock_guard<std::mutex> lock(m);
            if (!serverMayReadLocked()) return true;
        }
        auto body = reader_.next();
        if (!body) return true;
        if (side == Side::server) countPartialBytes();
        handleBody(*body);
        std::lock_guard<std::mutex> lock(m);
        if (state != State::active || socket.get() != fd) return false;
    }
}

void ConnectionCore::readSome(int fd) {
    char buf[65536];
    for (int round = 0; round < 16; ++round) {
        if (!takeReadyFrames(fd)) return;
        if (side == Side::server) {
            std::lock_guard<std::mutex> lock(m);
            if (!serverMayReadLocked()) return;
        }
        auto got = side == Side::server ? receiveWithSender(fd, buf, sizeof buf)
                                        : receive(fd, buf, sizeof buf);
        if (!got) {
            const int e = got.errorNumber();
            if (e == EINTR) continue;
            if (e == EAGAIN || e == EWOULDBLOCK) return;
            peerGone();
            return;
        }
        // Bytes of any other process than the one identified (a child it forked, a process it
        // handed the socket to) end the connection: judged by who sent, not who connected.
        if (side == Side::server && got->count > 0 && !senderIsPeer(got->pid, got->uid, got->gid)) {
            invalidate();
            return;
        }
        if (got->count == 0) {
            peerGone();
            return;
        }
        if (!reader_.append(buf, got->count)) {
            breakProtocol(kXPCFrameLengthRefusal);
            return;
        }
        if (side == Side::server) {
            countPartialBytes();
            if (gPartialBytes.load() > kMaxPartialBytesInProcess) {
                invalidate();
                return;
            }
        }
    }
    takeReadyFrames(fd);
}

bool ConnectionCore::greetPeer(int fd) {
    // Bytes the peer wrote before its greeting were written before it was checked, perhaps by
    // the program it ran before an exec: they are dropped unread, and the nonce the peer must
    // echo first shows that what follows was written after the greeting.
    char buf[65536];
    for (int round = 0;; ++round) {
        auto got = receiveWithSender(fd, buf, sizeof buf);
        if (got && got->count > 0) {
            // A peer that keeps writing unasked is not waiting for a greeting.
            if (round >= 64) return false;
            continue;
        }
        if (got) return false;  // the end
        const int e = got.errorNumber();
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) break;
        return false;
    }
    xpcwire::Frame greeting;
    greeting.type = xpcwire::Frame::Type::greeting;
    if (!randomBytes(greeting.nonce, xpcwire::kNonceLength)) return false;
    auto bytes = xpcwire::encodeFrame(greeting);
    if (!bytes) return false;
    std::lock_guard<std::mutex> lock(m);
    if (state != State::active) return false;
    nonce = std::move(greeting.nonce);
    outbox.push_front(std::move(*bytes));
    wakeLocked();
    return true;
}

bool ConnectionCore::sendRefusalNow(int fd, const std::string& reason) {
    xpcwire::Frame frame;
    frame.type = xpcwire::Frame::Type::refusal;
    frame.text = xpcwire::refusalText(reason);
    auto bytes = xpcwire::encodeFrame(frame);
    if (!bytes || fd < 0) return false;
    // What the peer wrote unasked goes unread: closing on unread bytes could reset the
    // connection before the refusal is read.
    char buf[65536];
    for (int round = 0; round < 64; ++round) {
        auto got = receiveWithSender(fd, buf, sizeof buf);
        if (got ? got->count == 0 : got.errorNumber() != EINTR) break;
    }
    // A fresh socket's buffer holds a frame this small whole.
    ssize_t n;
    do {
        n = ::send(fd, bytes->data(), bytes->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(bytes->size());
}

void ConnectionCore::breakProtocol(const char* why) {
    {
        std::lock_guard<std::mutex> lock(m);
        if (side == Side::server && state == State::active && socket && outOffset == 0)
            sendRefusalNow(socket.get(), why);
    }
    invalidate();
}

void ConnectionCore::refuse(const std::string& reason) {
    {
        std::lock_guard<std::mutex> lock(m);
        if (side == Side::server && state == State::suspended && !ioStarted && socket)
            sendRefusalNow(socket.get(), reason);
    }
    invalidate();
}

void ConnectionCore::handleGreeting(const xpcwire::Frame& frame) {
    bool accepted = false;
    {
        std::lock_guard<std::mutex> lock(m);
        if (state != State::active) return;
        if (side == Side::client && frame.type == xpcwire::Frame::Type::refusal) {
            // In place of the greeting, or for a frame the server would not take: the
            // connection ends with the server's reason.
            refusal = frame.text.empty() ? std::string("refused") : frame.text;
        } else if (!greeted && frame.type == xpcwire::Frame::Type::greeting) {
            if (side == Side::client) {
                // Nothing has been written on this socket yet: the echo goes first.
                if (auto echo = xpcwire::encodeFrame(frame)) {
                    outbox.push_front(std::move(*echo));
                    outOffset = 0;
                    greeted = accepted = true;
                    reconnectedBeforeGreeting = false;
                    wakeLocked();
                }
            } else {
                unsigned char differs = 0;
                for (std::size_t i = 0; i < nonce.size() && i < frame.nonce.size(); ++i)
                    differs |= static_cast<unsigned char>(nonce[i] ^ frame.nonce[i]);
                greeted = accepted =
                    !nonce.empty() && frame.nonce.size() == nonce.size() && differs == 0;
            }
        }
    }
    // A frame before the greeting's, a second greeting or a wrong nonce breaks the protocol.
    if (!accepted) invalidate();
}

bool ConnectionCore::messageMayBeServed() {
    XPCConnection::MessageCheck check;
    XPCPeerIdentity identity;
    int pidfd;
    {
        std::lock_guard<std::mutex> lock(m);
        if (!peer) return false;
        identity = *peer;
        pidfd = peerPidfd.get();
        check = messageCheck;
    }
    // The checks read the peer's process: on a probe thread, under a deadline, so a peer that
    // makes them wait holds up nothing but its own request, and that not for long.
    auto self = shared_from_this();
    auto answer = runPeerProbe(identity.uid, [self, identity, pidfd, check] {
        if (!peerStillRunsExecutable(identity, pidfd)) return false;
        return !check || check(XPCConnection(self));
    });
    return answer.value_or(false);
}

void ConnectionCore::writeSome(int fd) {
    while (true) {
        std::lock_guard<std::mutex> lock(m);
        if (outbox.empty() || state != State::active) return;
        const std::string& front = outbox.front();
        ssize_t n = ::send(fd, front.data() + outOffset, front.size() - outOffset,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            break;
        }
        outOffset += static_cast<size_t>(n);
        if (outOffset == front.size()) {
            outBytes -= std::min(outBytes, front.size());
            countQueuedLocked();
            outbox.pop_front();
            outOffset = 0;
        }
    }
    peerGone();
}

void ConnectionCore::handleBody(const std::string& body) {
    xpcwire::DecodeReport report;
    auto frame = xpcwire::decodeBody(body, &report);
    if (report.overBudget) ++gCounters.framesOverBudget;
    if (!frame) {
        breakProtocol(report.overBudget ? kXPCFrameTooLargeRefusal : kXPCMalformedFrameRefusal);
        return;
    }
    raiseTo(gCounters.largestDecodedFrame, report.decodedBytes);
    bool greetedNow;
    {
        std::lock_guard<std::mutex> lock(m);
        greetedNow = greeted;
    }
    if (!greetedNow || frame->type == xpcwire::Frame::Type::greeting ||
        frame->type == xpcwire::Frame::Type::refusal) {
        handleGreeting(*frame);
        return;
    }
    if (frame->type == xpcwire::Frame::Type::message) {
        std::optional<XPCMethod> method;
        bool hasObject;
        {
            std::lock_guard<std::mutex> lock(m);
            if (exportedInterface)
                if (const XPCMethod* found = exportedInterface->method(frame->selector))
                    method = *found;
            hasObject = static_cast<bool>(exported);
        }
        // Each message's id is past the last one's: none answered twice, none a peer could
        // make collide with a later one.
        if (frame->id <= lastMessageId_ || frame->id > kXPCMaxMessageId) {
            breakProtocol(kXPCMessageIdRefusal);
            return;
        }
        lastMessageId_ = frame->id;
        if (!method || !hasObject) {
            breakProtocol(kXPCUnknownMessageRefusal);
            return;
        }
        if (side == Side::server && !messageMayBeServed()) {
            invalidate();
            return;
        }
        auto args = XPCInterface::decodeArguments(method->arguments, frame->args);
        if (!args) {
            breakProtocol(kXPCUnknownMessageRefusal);
            return;
        }
        XPCReplyBlock reply;
        if (method->hasReply()) {
            auto state = std::make_shared<XPCReplyBlock::State>();
            state->core = weak_from_this();
            state->id = frame->id;
            state->types = method->replyArguments;
            reply = XPCReplyBlock(std::move(state));
        }
        const std::size_t bytes = side == Side::server ? report.decodedBytes : 0;
        uid_t account = 0;
        {
            std::lock_guard<std::mutex> lock(m);
            if (state != State::active) return;
            if (peer) account = peer->uid;
            ++inFlight;
            // Past the caps the I/O thread reads no further until requests have run.
            queuedRequestBytes += bytes;
            countQueuedLocked();
            if (side == Side::server)
                raiseTo(gCounters.largestQueuedBytes, queuedRequestBytes + outBytes);
        }
        auto self = shared_from_this();
        const bool server = side == Side::server;
        auto request =
            [self, selector = std::move(frame->selector), args = std::move(*args), reply, bytes,
             server]() mutable {
                XPCExportedObject object;
                {
                    // The requests of a peer that has gone are dropped: nobody waits for them.
                    std::lock_guard<std::mutex> lock(self->m);
                    self->queuedRequestBytes -= bytes;
                    self->countQueuedLocked();
                    if (self->state == State::active) object = self->exported;
                }
                {
                    PlistArray taken = std::move(args);
                    if (object) object(selector, taken, reply);
                }
                // What the request took goes back to the system before the next one runs.
                if (server) returnFreedMemory();
            };
        if (server)
            AccountTurns::shared().submit(account, self, std::move(request));
        else
            post(std::move(request), true);
        return;
    }

    XPCRemoteObjectProxy::ReplyHandler onReply;
    PlistArray args;
    bool accepted = false;
    {
        std::lock_guard<std::mutex> lock(m);
        auto it = pending.find(frame->id);
        if (it != pending.end() && frame->type == xpcwire::Frame::Type::replyPart) {
            // A part: its entries wait for the reply, within what one reply may take.
            Pending& p = it->second;
            const auto index = static_cast<std::size_t>(frame->index);
            p.partBytes += report.decodedBytes;
            if (index < p.replyTypes.size() && p.partBytes <= xpcwire::kMaxDecodedReplyBytes &&
                (p.parts.empty() || p.partsAt == std::make_pair(index, frame->keys)))
                if (auto decoded = XPCInterface::decodeArguments(
                        {frame->keys.empty() ? p.replyTypes[index] : XPCType::any()},
                        frame->args))
                    if (const PlistDict* entries = (*decoded)[0].asDict()) {
                        p.partsAt = {index, frame->keys};
                        for (const auto& [key, value] : *entries) p.parts.set(key, value);
                        return;
                    }
        } else if (it != pending.end()) {
            auto decoded = XPCInterface::decodeArguments(it->second.replyTypes, frame->args);
            bool whole = decoded.has_value();
            // The parts go where the reply holds an empty dictionary.
            if (whole && !it->second.parts.empty()) {
                const auto& [index, keys] = it->second.partsAt;
                PlistValue* place =
                    valueAtKeys(index < decoded->size() ? &(*decoded)[index] : nullptr, keys);
                PlistDict* slot = place ? place->asDict() : nullptr;
                if (slot && slot->empty())
                    *slot = std::move(it->second.parts);
                else
                    whole = false;
            }
            if (whole) {
                onReply = std::move(it->second.onReply);
                args = std::move(*decoded);
                pending.erase(it);
                ++inFlight;
                accepted = true;
            }
        }
    }
    if (!accepted) {
        // An unknown id, a second reply, or arguments of the wrong type.
        breakProtocol(kXPCUnexpectedFrameRefusal);
        return;
    }
    post(
        [onReply = std::move(onReply), args = std::move(args)] {
            if (onReply) onReply(args);
        },
        true);
}

}  // namespace xpc_detail
}  // namespace platform
