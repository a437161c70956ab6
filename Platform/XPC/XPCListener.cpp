#include "Platform/XPC/XPCListener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Launchd/XPCSocket.h"
#include "Platform/System/OpenFiles.h"
#include "Platform/XPC/XPCConnectionCore.h"
#include "Platform/XPC/XPCProbe.h"

namespace platform {
namespace {
thread_local bool tInDelegate = false;
}

struct XPCListener::Impl : std::enable_shared_from_this<XPCListener::Impl> {
    // draining: gone idle; the socket takes no new connections, and those the kernel had
    // queued before are still accepted, checked and handed to the delegate.
    enum class State { idle, listening, draining, invalid };

    std::string name;
    XPCListener* owner = nullptr;
    std::mutex m;  // guards state and the resume's outcome below
    State state = State::idle;
    bool resumed = false;
    bool resumeResult = false;
    Error resumeError;
    Delegate delegate;
    UniqueFd directory;
    UniqueFd listening;
    UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    dev_t device = 0;
    ino_t inode = 0;
    std::thread thread;
    std::vector<std::thread::id> threadIds;  // the accepting thread's and the workers'
    // Draining: the accepting thread has taken everything queued and closed the socket.
    bool drained = false;
    // The threads have ended, or never started; changes under m.
    bool ended = true;
    std::condition_variable endedChanged;

    // Checks of new peers run on a few threads of their own, never on the accepting one, so a
    // slow check holds up neither the listener nor more than one worker.
    static constexpr std::size_t kCheckWorkers = 4;
    // No account but root has more than half of them checking at once: whatever its peers make
    // the probes wait for, the other half go on.
    static constexpr std::size_t kChecksPerAccount = kCheckWorkers / 2;
    struct Waiting {
        std::shared_ptr<XPCConnection> connection;
        std::shared_ptr<xpc_detail::ConnectionCore> core;
        uid_t uid;
        bool privileged;
    };
    std::condition_variable checksChanged;
    std::deque<Waiting> waitingChecks;
    std::vector<std::thread> workers;
    std::function<bool(uid_t)> isPrivileged;
    AccountCheck accountCheck;
    // Delegate calls running (on probe threads); invalidateAndWait waits for them.
    std::size_t delegatesRunning = 0;
    std::condition_variable delegatesDone;
    std::map<uid_t, std::size_t> checking;  // checks running, per account
    std::size_t perAccount = kMaxUncheckedPerAccount;
    std::size_t perPrivilegedAccount = kMaxUncheckedPerPrivilegedAccount;
    std::size_t total = kMaxUnchecked;
    // Connections waiting or in their check, per account and in all; checks running for
    // accounts that are not privileged.
    std::map<uid_t, std::size_t> unchecked;
    std::size_t uncheckedTotal = 0;
    std::size_t othersChecking = 0;
    std::shared_ptr<xpc_detail::AdmissionGate> admission =
        std::make_shared<xpc_detail::AdmissionGate>(kMaxAdmittedPerAccount,
                                                    kMaxWaitingPerAccount);
    std::function<void()> acceptedSeam;  // set before resume

    void run();
    bool acceptQueued();
    void accepted(UniqueFd fd);
    void checkNewConnections();
    void check(const Waiting& taken);
    bool callDelegate(const std::shared_ptr<XPCConnection>& connection);
    // The next connection a worker may check (locked); waitingChecks.end() when none.
    std::deque<Waiting>::iterator nextToCheck();
    void wakeAccepting();
    void closeSocketLocked();
    void cleanup();
    void waitUntilEnded();
};

XPCListener::XPCListener(std::string machServiceName) : impl_(std::make_shared<Impl>()) {
    impl_->name = std::move(machServiceName);
    impl_->owner = this;
}

XPCListener::~XPCListener() {
    invalidateAndWait();
}

void XPCListener::invalidateAndWait() {
    invalidate();
    impl_->waitUntilEnded();
}

void XPCListener::Impl::waitUntilEnded() {
    std::thread accepting;
    bool ownThread;
    {
        std::lock_guard<std::mutex> lock(m);
        ownThread = std::find(threadIds.begin(), threadIds.end(), std::this_thread::get_id()) !=
                    threadIds.end();
        accepting = std::move(thread);
    }
    if (accepting.joinable()) {
        // The accepting thread joins the workers before it ends; a worker cannot wait for it.
        if (ownThread)
            accepting.detach();
        else
            accepting.join();
    }
    // A delegate call that overran its deadline may still run on a probe thread; one that
    // is running cannot wait for itself.
    if (ownThread || tInDelegate) return;
    std::unique_lock<std::mutex> lock(m);
    // Another caller may be the one joining.
    endedChanged.wait(lock, [&] { return ended; });
    delegatesDone.wait(lock, [&] { return delegatesRunning == 0; });
}

const std::string& XPCListener::machServiceName() const {
    return impl_->name;
}

void XPCListener::setDelegate(Delegate delegate) {
    Delegate old;
    std::lock_guard<std::mutex> lock(impl_->m);
    old = std::move(impl_->delegate);
    impl_->delegate = std::move(delegate);
}

void XPCListener::setPrivilegedAccounts(std::function<bool(uid_t uid)> isPrivileged) {
    std::function<bool(uid_t)> old;
    std::lock_guard<std::mutex> lock(impl_->m);
    old = std::move(impl_->isPrivileged);
    impl_->isPrivileged = std::move(isPrivileged);
}

void XPCListener::setAccountCheck(AccountCheck check) {
    AccountCheck old;
    std::lock_guard<std::mutex> lock(impl_->m);
    old = std::move(impl_->accountCheck);
    impl_->accountCheck = std::move(check);
}

void XPCListener::setUncheckedLimitsForTesting(std::size_t perAccount, std::size_t total) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->perAccount = std::clamp<std::size_t>(perAccount, 1, kMaxUncheckedPerAccount);
    impl_->total = std::clamp<std::size_t>(total, 1, kMaxUnchecked);
    impl_->perPrivilegedAccount = std::min(impl_->perPrivilegedAccount, impl_->total);
}

void XPCListener::setAdmittedLimitForTesting(std::size_t perAccount,
                                             std::size_t waitingPerAccount) {
    impl_->admission->setLimit(std::clamp<std::size_t>(perAccount, 1, kMaxAdmittedPerAccount));
    impl_->admission->setWaitingLimit(
        std::clamp<std::size_t>(waitingPerAccount, 0, kMaxWaitingPerAccount));
}

void XPCListener::setAcceptedSeamForTesting(std::function<void()> seam) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->acceptedSeam = std::move(seam);
}

bool XPCListener::resume(Error* error) {
    Impl& d = *impl_;
    std::lock_guard<std::mutex> lock(d.m);
    if (d.resumed) {
        if (error && !d.resumeResult) *error = d.resumeError;
        return d.resumeResult;
    }
    d.resumed = true;
    using State = Impl::State;
    auto refuse = [&](int err) {
        d.resumeError = Error::posix(err, d.name);
        if (error) *error = d.resumeError;
        d.state = State::invalid;
        d.directory.reset();
        d.listening.reset();
        return false;
    };
    if (d.state == State::invalid) return refuse(ECANCELED);
    if (!xpc_detail::isValidServiceName(d.name) || !d.wake) return refuse(EINVAL);
    auto directory = xpc_detail::openServiceDirectory(true);
    if (!directory) return refuse(directory.errorNumber());
    d.directory = std::move(*directory);
    if (!rooted::ownedAndNotWritableByOthers(d.directory.get(), 0) &&
        (::geteuid() == 0 || !rooted::ownedAndNotWritableByOthers(d.directory.get(), ::geteuid())))
        return refuse(EPERM);
    auto bound = xpc_detail::listenService(d.directory.get(), d.name);
    if (!bound) return refuse(bound.errorNumber());
    d.listening = std::move(bound->socket);
    d.device = bound->device;
    d.inode = bound->inode;
    try {
        for (std::size_t i = 0; i < Impl::kCheckWorkers; ++i)
            d.workers.emplace_back([impl = impl_] { impl->checkNewConnections(); });
        d.thread = std::thread([impl = impl_] { impl->run(); });
        for (const auto& w : d.workers) d.threadIds.push_back(w.get_id());
        d.threadIds.push_back(d.thread.get_id());
        d.ended = false;
    } catch (...) {
        d.state = State::invalid;
        d.checksChanged.notify_all();
        for (auto& w : d.workers) w.detach();
        d.workers.clear();
        xpc_detail::removeServiceSocket(d.directory.get(), d.name, d.device, d.inode);
        return refuse(EAGAIN);
    }
    d.state = State::listening;
    d.resumeResult = true;
    return true;
}

void XPCListener::invalidate() {
    Impl& d = *impl_;
    std::lock_guard<std::mutex> lock(d.m);
    if (d.state == Impl::State::invalid) return;
    bool running = d.state == Impl::State::listening || d.state == Impl::State::draining;
    d.state = Impl::State::invalid;
    d.checksChanged.notify_all();
    if (running) {
        std::uint64_t one = 1;
        while (::write(d.wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}

bool XPCListener::invalidateIfIdle() {
    Impl& d = *impl_;
    {
        std::lock_guard<std::mutex> lock(d.m);
        if (d.state == Impl::State::listening) {
            // Idle means no admitted connection: one waiting in the kernel's queue or for its
            // check does not keep the listener (a flood of refused connects would keep it for
            // ever). From here the name is gone and a connect is refused (the client starts
            // the next instance), and whatever the kernel had queued, the accepting thread
            // holds or waits for its check is still checked and handed to the delegate. No
            // client that reached this listener is closed unchecked.
            xpc_detail::removeServiceSocket(d.directory.get(), d.name, d.device, d.inode);
            xpc_detail::stopTakingConnections(d.listening.get());
            d.state = Impl::State::draining;
            d.wakeAccepting();
        } else if (d.state != Impl::State::draining) {
            d.state = Impl::State::invalid;
        }
    }
    d.waitUntilEnded();
    return true;
}

PlistValue XPCListener::endpoint() const {
    PlistDict d;
    d.set("$endpoint", impl_->name);
    return d;
}

void XPCListener::Impl::closeSocketLocked() {
    // The name first: a client that finds it gone starts the next instance instead of
    // queueing on this one. What the kernel still queued is reset with the socket; those
    // clients have not been greeted, so they connect again.
    if (directory && listening)
        xpc_detail::removeServiceSocket(directory.get(), name, device, inode);
    listening.reset();
}

void XPCListener::Impl::cleanup() {
    std::vector<std::thread> finished;
    std::deque<Waiting> left;
    {
        std::lock_guard<std::mutex> lock(m);
        closeSocketLocked();
        finished.swap(workers);
        // Draining, the workers check what waits before they end.
        if (state == State::invalid) left.swap(waitingChecks);
        checksChanged.notify_all();
    }
    for (auto& waiting : left) waiting.connection->invalidate();
    left.clear();
    for (auto& w : finished) {
        if (w.get_id() == std::this_thread::get_id())
            w.detach();
        else
            w.join();
    }
    {
        // Invalidated while draining: what had not been checked yet is closed.
        std::lock_guard<std::mutex> lock(m);
        state = State::invalid;
        left.swap(waitingChecks);
    }
    for (auto& waiting : left) waiting.connection->invalidate();
    left.clear();
    std::lock_guard<std::mutex> lock(m);
    directory.reset();
    // A delegate call still running holds its own copy.
    delegate = nullptr;
    accountCheck = nullptr;
    ended = true;
    endedChanged.notify_all();
}

// Takes what the kernel has queued while there are slots for its checks; true once the queue
// is empty (or the socket gives no more).
bool XPCListener::Impl::acceptQueued() {
    while (true) {
        {
            std::lock_guard<std::mutex> lock(m);
            if (state == State::invalid || uncheckedTotal >= total) return false;
        }
        int fd = ::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            UniqueFd taken(fd);
            if (acceptedSeam) acceptedSeam();
            accepted(std::move(taken));
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Out of descriptors: leave the connection in the backlog for a moment.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return false;
        }
        return true;
    }
}

void XPCListener::Impl::run() {
    while (true) {
        bool full, draining;
        {
            std::lock_guard<std::mutex> lock(m);
            if (state == State::invalid) break;
            full = uncheckedTotal >= total;
            draining = state == State::draining;
        }
        // A socket that takes no new connections reads as ready for ever: what it still holds
        // is taken at once, and only a check that ends, with every slot taken, is waited for.
        if (draining && !full) {
            if (!acceptQueued()) continue;
            std::lock_guard<std::mutex> lock(m);
            if (state != State::draining) break;
            listening.reset();
            drained = true;
            checksChanged.notify_all();
            break;
        }
        // With every slot taken, new connections wait in the kernel's queue until a check ends.
        pollfd fds[2] = {{wake.get(), POLLIN, 0}, {listening.get(), POLLIN, 0}};
        int n = ::poll(fds, full || draining ? 1 : 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t value;
            while (::read(wake.get(), &value, sizeof value) > 0) {
            }
            continue;
        }
        if (full || draining || !(fds[1].revents & POLLIN)) continue;
        acceptQueued();
    }
    cleanup();
}

void XPCListener::Impl::accepted(UniqueFd fd) {
    // Only what the socket itself tells: nothing a peer controls can make this thread wait.
    XPCPeerIdentity identity;
    UniqueFd pidfd;
    bool fromKernel = false;
    if (!xpc_detail::readPeerCredentials(fd.get(), identity, pidfd, &fromKernel).ok()) return;
    const uid_t uid = identity.uid;
    // Told why, on the socket alone: nothing of the peer's process is read.
    auto refuseUnchecked = [&](const char* why) {
        auto core = std::make_shared<xpc_detail::ConnectionCore>(name, std::move(fd), identity,
                                                                 std::move(pidfd), fromKernel);
        XPCConnection(core).refuse(why);
    };
    // An account whose peers made probes hang gets no more checks until one comes back.
    if (xpc_detail::accountLostTooManyProbes(uid)) return refuseUnchecked(kXPCLostChecksRefusal);
    // The last descriptors are root's: whoever else holds connections, root still gets in.
    if (uid != 0 && (xpc_detail::serverConnectionsAlive() + 1) *
                                xpc_detail::kDescriptorsPerServerConnection +
                            kDescriptorsReservedForRoot >=
                        openFilesLimit())
        return refuseUnchecked(kXPCNoDescriptorsRefusal);
    std::function<bool(uid_t)> privilegedAccount;
    {
        std::lock_guard<std::mutex> lock(m);
        privilegedAccount = isPrivileged;
    }
    bool privileged = uid == 0;
    if (!privileged && privilegedAccount) {
        try {
            privileged = privilegedAccount(uid);
        } catch (...) {
            privileged = false;
        }
    }
    auto core = std::make_shared<xpc_detail::ConnectionCore>(name, std::move(fd), identity,
                                                             std::move(pidfd), fromKernel);
    core->admission = admission;
    auto connection = std::make_shared<XPCConnection>(core);
    {
        std::lock_guard<std::mutex> lock(m);
        std::size_t& mine = unchecked[uid];
        const std::size_t limit =
            uid == 0 ? total : privileged ? perPrivilegedAccount : perAccount;
        if (state != State::invalid && mine < limit) {
            ++mine;
            ++uncheckedTotal;
            waitingChecks.push_back(Waiting{std::move(connection), std::move(core), uid, privileged});
            checksChanged.notify_all();
            return;
        }
        if (mine == 0) unchecked.erase(uid);
        if (state == State::invalid) {
            connection->invalidate();
            return;
        }
    }
    // An account past its share of the slots is turned away unchecked.
    connection->refuse(kXPCTooManyConnectionsRefusal);
}

std::deque<XPCListener::Impl::Waiting>::iterator XPCListener::Impl::nextToCheck() {
    auto mayStart = [&](const Waiting& w) {
        if (w.uid == 0) return true;  // root's own processes are the one thing it need not fear
        auto it = checking.find(w.uid);
        return it == checking.end() || it->second < kChecksPerAccount;
    };
    auto first = std::find_if(waitingChecks.begin(), waitingChecks.end(),
                              [&](const Waiting& w) { return w.privileged && mayStart(w); });
    if (first != waitingChecks.end()) return first;
    // One worker stays free for root and the administrators, however slow other checks are.
    if (othersChecking + 1 >= kCheckWorkers) return waitingChecks.end();
    return std::find_if(waitingChecks.begin(), waitingChecks.end(),
                        [&](const Waiting& w) { return !w.privileged && mayStart(w); });
}

void XPCListener::Impl::wakeAccepting() {
    std::uint64_t one = 1;
    while (::write(wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool XPCListener::Impl::callDelegate(const std::shared_ptr<XPCConnection>& connection) {
    Delegate decide;
    XPCListener* listener;
    {
        std::lock_guard<std::mutex> lock(m);
        if (state == State::invalid || !connection->isValid()) return false;
        decide = delegate;
        listener = owner;
        ++delegatesRunning;
    }
    bool accept = false;
    tInDelegate = true;
    try {
        accept = decide && decide(*listener, connection);
    } catch (...) {
        accept = false;
    }
    tInDelegate = false;
    decide = nullptr;
    std::lock_guard<std::mutex> lock(m);
    if (--delegatesRunning == 0) delegatesDone.notify_all();
    return accept;
}

void XPCListener::Impl::check(const Waiting& taken) {
    AccountCheck account;
    {
        std::lock_guard<std::mutex> lock(m);
        account = accountCheck;
    }
    // The account first: it reads nothing of the peer's process, and one refused here costs
    // no probe.
    if (account) {
        std::string refusal;
        bool allowed = false;
        try {
            allowed = account(*taken.connection, &refusal);
        } catch (...) {
            allowed = false;
        }
        if (!allowed) {
            taken.connection->refuse(refusal);
            return;
        }
    }
    // Everything else reads the peer's process or files, which it may make wait: on a probe
    // thread, under the deadline. The probe owns what it uses, as it may outlive this check.
    auto impl = shared_from_this();
    auto answer = xpc_detail::runPeerProbe(
        taken.uid, [impl, connection = taken.connection, core = taken.core] {
            core->identifyPeer();
            return impl->callDelegate(connection);
        });
    if (!answer) taken.connection->refuse(kXPCCheckTimedOutRefusal);
    else if (!*answer) taken.connection->invalidate();
}

void XPCListener::Impl::checkNewConnections() {
    while (true) {
        Waiting taken{nullptr, nullptr, 0, false};
        {
            std::unique_lock<std::mutex> lock(m);
            // Draining, the workers end once the accepting thread has taken the last queued
            // connection and none waits for its check.
            checksChanged.wait(lock, [&] {
                return state == State::invalid || (drained && waitingChecks.empty()) ||
                       nextToCheck() != waitingChecks.end();
            });
            if (state == State::invalid) return;
            auto next = nextToCheck();
            if (next == waitingChecks.end()) return;
            taken = std::move(*next);
            waitingChecks.erase(next);
            if (!taken.privileged) ++othersChecking;
            ++checking[taken.uid];
        }
        check(taken);
        taken.connection.reset();
        taken.core.reset();
        bool wasFull;
        {
            std::lock_guard<std::mutex> lock(m);
            wasFull = uncheckedTotal >= total;
            --uncheckedTotal;
            if (!taken.privileged) --othersChecking;
            auto running = checking.find(taken.uid);
            if (running != checking.end() && --running->second == 0) checking.erase(running);
            auto mine = unchecked.find(taken.uid);
            if (mine != unchecked.end() && --mine->second == 0) unchecked.erase(mine);
            checksChanged.notify_all();
            if (wasFull && state != State::invalid) wakeAccepting();
        }
    }
}

}  // namespace platform
