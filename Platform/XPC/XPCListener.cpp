#include "Platform/XPC/XPCListener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/XPC/XPCConnectionCore.h"
#include "Platform/XPC/XPCSocket.h"

namespace platform {

struct XPCListener::Impl {
    enum class State { idle, listening, invalid };

    std::string name;
    XPCListener* owner = nullptr;
    std::mutex m;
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

    // Checks of new peers run on a few threads of their own, never on the accepting one, so a
    // slow check holds up neither the listener nor more than one worker.
    static constexpr std::size_t kCheckWorkers = 4;
    static constexpr std::size_t kMaxWaitingChecks = 64;
    std::condition_variable checksChanged;
    std::deque<std::shared_ptr<XPCConnection>> waitingChecks;
    std::vector<std::thread> workers;

    void run();
    void accepted(UniqueFd fd);
    void checkNewConnections();
    void cleanup();
};

XPCListener::XPCListener(std::string machServiceName) : impl_(std::make_shared<Impl>()) {
    impl_->name = std::move(machServiceName);
    impl_->owner = this;
}

XPCListener::~XPCListener() {
    invalidate();
    if (impl_->thread.joinable()) {
        if (impl_->thread.get_id() == std::this_thread::get_id())
            impl_->thread.detach();
        else
            impl_->thread.join();
    }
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
    int err = 0;
    d.directory = xpc_detail::openServiceDirectory(true, &err);
    if (!d.directory) return refuse(err);
    if (!rooted::ownedAndNotWritableByOthers(d.directory.get(), 0) &&
        (::geteuid() == 0 || !rooted::ownedAndNotWritableByOthers(d.directory.get(), ::geteuid())))
        return refuse(EPERM);
    d.listening = xpc_detail::listenService(d.directory.get(), d.name, &d.device, &d.inode, &err);
    if (!d.listening) return refuse(err);
    try {
        for (std::size_t i = 0; i < Impl::kCheckWorkers; ++i)
            d.workers.emplace_back([impl = impl_] { impl->checkNewConnections(); });
        d.thread = std::thread([impl = impl_] { impl->run(); });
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
    bool running = d.state == Impl::State::listening;
    d.state = Impl::State::invalid;
    d.checksChanged.notify_all();
    if (running) {
        std::uint64_t one = 1;
        while (::write(d.wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}

PlistValue XPCListener::endpoint() const {
    PlistDict d;
    d.set("$endpoint", impl_->name);
    return d;
}

void XPCListener::Impl::cleanup() {
    std::vector<std::thread> finished;
    std::deque<std::shared_ptr<XPCConnection>> unchecked;
    {
        std::lock_guard<std::mutex> lock(m);
        finished.swap(workers);
        unchecked.swap(waitingChecks);
        checksChanged.notify_all();
    }
    for (auto& connection : unchecked) connection->invalidate();
    for (auto& w : finished) {
        if (w.get_id() == std::this_thread::get_id())
            w.detach();
        else
            w.join();
    }
    std::lock_guard<std::mutex> lock(m);
    if (directory && listening)
        xpc_detail::removeServiceSocket(directory.get(), name, device, inode);
    listening.reset();
    directory.reset();
    delegate = nullptr;
}

void XPCListener::Impl::run() {
    while (true) {
        {
            std::lock_guard<std::mutex> lock(m);
            if (state == State::invalid) break;
        }
        pollfd fds[2] = {{wake.get(), POLLIN, 0}, {listening.get(), POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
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
        if (!(fds[1].revents & POLLIN)) continue;
        while (true) {
            int fd = ::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                accepted(UniqueFd(fd));
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: leave the connection in the backlog for a moment.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            break;
        }
    }
    cleanup();
}

void XPCListener::Impl::accepted(UniqueFd fd) {
    XPCPeerIdentity identity;
    UniqueFd pidfd, executable;
    xpc_detail::PeerImage image;
    if (!xpc_detail::readPeerIdentity(fd.get(), identity, pidfd, executable, &image)) return;
    auto core = std::make_shared<xpc_detail::ConnectionCore>(
        name, std::move(fd), identity, std::move(pidfd), std::move(executable), std::move(image));
    auto connection = std::make_shared<XPCConnection>(core);
    {
        std::lock_guard<std::mutex> lock(m);
        if (state != State::invalid && waitingChecks.size() < kMaxWaitingChecks) {
            waitingChecks.push_back(std::move(connection));
            checksChanged.notify_one();
            return;
        }
    }
    connection->invalidate();
}

void XPCListener::Impl::checkNewConnections() {
    while (true) {
        std::shared_ptr<XPCConnection> connection;
        Delegate decide;
        XPCListener* listener;
        {
            std::unique_lock<std::mutex> lock(m);
            checksChanged.wait(lock,
                               [&] { return state == State::invalid || !waitingChecks.empty(); });
            if (state == State::invalid) return;
            connection = std::move(waitingChecks.front());
            waitingChecks.pop_front();
            decide = delegate;
            listener = owner;
        }
        bool accept = false;
        try {
            accept = decide && decide(*listener, connection);
        } catch (...) {
            accept = false;
        }
        if (!accept) connection->invalidate();
    }
}

}  // namespace platform
