/*
 * Runs a thread that polls a connection's socket together with an eventfd and calls the client
 * when it may read or write. The client's callbacks only record under mu_ what is attached and
 * wanted, then wake the thread. run() copies that state, polls without the lock, and checks the
 * connection again before it sets busy_ and calls the client. on_detach relies on busy_ to know
 * when the thread has left the connection. Each finished round of reads raises rounds_, which
 * wait_round watches.
 */
#include "paced_loop.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include <zel/replication.hpp>

namespace zel_nats {

namespace {

// Reads of the client's buffer while the socket stays readable, in one
// round: what gathered during a pause comes in at once.
constexpr int kReadsPerRound = 64;

// A read that found fewer bytes waiting than this is not followed by a
// pause: a few messages are no stream worth gathering.
constexpr int kPaceBytes = 4096;

// A failed query counts as nothing waiting, so no pause follows.
int waiting_bytes(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

} // namespace

PacedLoop::PacedLoop() {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw zel::error(errno, "the connection's event loop");
    try {
        // A constructor that throws gets no destructor call, so the catch below has to close the
        // descriptor itself.
        th_ = std::thread([this] { run(); });
    } catch (...) {
        ::close(wake_fd_);
        throw;
    }
}

PacedLoop::~PacedLoop() {
    {
        // Set under the lock so that a wait_round between its test and its sleep cannot miss the
        // change.
        std::lock_guard<std::mutex> lock(mu_);
        quit_ = true;
    }
    round_.notify_all();
    wake();
    // The thread polls wake_fd_ until it ends, so the descriptor is closed only after the join.
    th_.join();
    ::close(wake_fd_);
}

natsStatus PacedLoop::install(natsOptions *opts) {
    return natsOptions_SetEventLoop(opts, this, &PacedLoop::on_attach, &PacedLoop::on_read, &PacedLoop::on_write,
                                    &PacedLoop::on_detach);
}

void PacedLoop::set_pace_ms(int ms) {
    pace_ms_.store(ms < 0 ? 0 : ms);
    // A pause may be running; after a change to 0 the woken thread drops it at once.
    wake();
}

std::uint64_t PacedLoop::rounds() {
    std::lock_guard<std::mutex> lock(mu_);
    return rounds_;
}

bool PacedLoop::wait_round(std::uint64_t seen, int ms) {
    std::unique_lock<std::mutex> lock(mu_);
    // quit_ also ends the wait with true, although no round was added.
    return round_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return rounds_ != seen || quit_; });
}

void PacedLoop::wake() noexcept {
    // The thread itself looks at the state again before it polls.
    if (std::this_thread::get_id() == th_.get_id()) return;
    // The write may fail unnoticed: a full counter is already readable and wakes the poll anyway.
    // Several wakes add up and are cleared by one read.
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
}

natsStatus PacedLoop::on_attach(void **user, void *loop, natsConnection *nc, natsSock sock) {
    auto *self = static_cast<PacedLoop *>(loop);
    {
        std::lock_guard<std::mutex> lock(self->mu_);
        self->nc_ = nc;
        self->fd_ = sock;
        self->want_read_ = true;
    }
    *user = self;
    self->wake();
    return NATS_OK;
}

natsStatus PacedLoop::on_read(void *user, bool add) {
    auto *self = static_cast<PacedLoop *>(user);
    {
        std::lock_guard<std::mutex> lock(self->mu_);
        self->want_read_ = add;
    }
    self->wake();
    return NATS_OK;
}

natsStatus PacedLoop::on_write(void *user, bool add) {
    auto *self = static_cast<PacedLoop *>(user);
    {
        std::lock_guard<std::mutex> lock(self->mu_);
        self->want_write_ = add;
    }
    self->wake();
    return NATS_OK;
}

// After it returns the thread no longer calls into the connection, which
// may then be destroyed.
natsStatus PacedLoop::on_detach(void *user) {
    auto *self = static_cast<PacedLoop *>(user);
    std::unique_lock<std::mutex> lock(self->mu_);
    self->nc_ = nullptr;
    self->fd_ = -1;
    self->want_read_ = self->want_write_ = false;
    // Called from inside the client on the loop's own thread, this would wait for a busy_ that
    // only the same thread clears.
    if (std::this_thread::get_id() != self->th_.get_id()) self->idle_.wait(lock, [self] { return !self->busy_; });
    return NATS_OK;
}

void PacedLoop::run() {
    using clock = std::chrono::steady_clock;
    clock::time_point next_read = clock::now();
    for (;;) {
        natsConnection *nc = nullptr;
        int fd = -1;
        bool rd = false, wr = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (quit_) return;
            nc = nc_;
            fd = fd_;
            rd = want_read_;
            wr = want_write_;
        }
        const clock::time_point now = clock::now();
        const int pace = pace_ms_.load();
        if (pace == 0) next_read = now;
        const bool may_read = rd && now >= next_read;
        pollfd p[2] = {{wake_fd_, POLLIN, 0}, {fd, 0, 0}};
        if (may_read) p[1].events |= POLLIN;
        if (wr) p[1].events |= POLLOUT;
        // poll reports errors and hang-ups even when no event is asked for, so an unwanted socket
        // is left out; otherwise a broken one would end each poll at once.
        const nfds_t n = nc != nullptr && fd >= 0 && p[1].events != 0 ? 2 : 1;
        int timeout = 1000;
        // Rounded up: 0.4 ms cut to 0 would make poll return at once, over and over, until the
        // read is due.
        if (rd && !may_read)
            timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next_read - now).count());
        if (::poll(p, n, timeout) < 0) continue;
        if ((p[0].revents & POLLIN) != 0) {
            std::uint64_t v = 0;
            (void)!::read(wake_fd_, &v, sizeof v);
        }
        if (n < 2 || p[1].revents == 0 || (p[1].revents & POLLNVAL) != 0) continue;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (nc_ != nc || quit_) continue; // detached, or attached anew
            // Set under the same lock as the check above, so on_detach either clears nc_ before
            // the check or finds busy_ and waits.
            busy_ = true;
        }
        // An error or hang-up counts as ready, so that the client meets the failure in its own
        // read or write.
        const bool failed = (p[1].revents & (POLLERR | POLLHUP)) != 0;
        if (wr && ((p[1].revents & POLLOUT) != 0 || failed)) natsConnection_ProcessWriteEvent(nc);
        const bool reads = may_read && ((p[1].revents & POLLIN) != 0 || failed);
        if (reads) {
            // Measured before the read empties the socket. With a pace of 5, 10000 waiting bytes
            // put the next read 5 ms after this round; 300 bytes add no pause.
            const bool stream = pace > 0 && waiting_bytes(fd) >= kPaceBytes;
            natsConnection_ProcessReadEvent(nc);
            for (int i = 1; i < kReadsPerRound; ++i) {
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    // The read just made may have detached the connection or stopped reading from
                    // this very thread, where on_detach does not wait, so nc is checked before
                    // each further call.
                    if (nc_ != nc || !want_read_ || fd_ != fd) break;
                }
                pollfd q{fd, POLLIN, 0};
                if (::poll(&q, 1, 0) != 1 || (q.revents & POLLIN) == 0) break;
                natsConnection_ProcessReadEvent(nc);
            }
            next_read = clock::now() + std::chrono::milliseconds(stream ? pace : 0);
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            busy_ = false;
            if (reads) ++rounds_;
        }
        idle_.notify_all();
        if (reads) round_.notify_all();
    }
}

} // namespace zel_nats
