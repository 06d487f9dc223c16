// PacedLoop: the event loop of one client connection, on a thread of its
// own, that reads the socket at most once per pace.  Without it the
// client's reader thread wakes for every packet the server sends; a
// consumer that only needs its messages every few milliseconds lets them
// gather in the socket instead and reads them in one go.
//
// Writes (requests, flow-control replies, pings) go out as soon as the
// client has them; only reads are paced, only while a pace is set
// (requests made with pace 0 get their replies at once), and only after a
// read that found a stream's worth of bytes waiting: a lone message (the
// first after a quiet spell, one sent after another was seen) is read as
// soon as it comes.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace zel_nats {

class PacedLoop {
public:
    PacedLoop();
    // Stops the thread.  The connection installed on must be destroyed
    // first (its detach comes before).
    ~PacedLoop();
    PacedLoop(const PacedLoop &) = delete;
    PacedLoop &operator=(const PacedLoop &) = delete;

    // Makes a connection created from opts use this loop.  One connection
    // per loop; reconnections of it attach again.
    natsStatus install(natsOptions *opts);

    // The least time between two reads of the socket; 0 reads as soon as
    // data is there.  Any thread.
    void set_pace_ms(int ms);

    // Reads of the socket ended so far; each one has queued the messages
    // it read on their subscriptions.
    std::uint64_t rounds();
    // Waits until a read has ended since rounds() gave seen, at most ms;
    // false on the timeout.
    bool wait_round(std::uint64_t seen, int ms);

private:
    static natsStatus on_attach(void **user, void *loop, natsConnection *nc, natsSock sock);
    static natsStatus on_read(void *user, bool add);
    static natsStatus on_write(void *user, bool add);
    static natsStatus on_detach(void *user);
    void wake() noexcept;
    void run();

    // Guards the fields below; never held while calling into the client,
    // which calls back (on_read, on_write) from inside its processing.
    std::mutex mu_;
    std::condition_variable idle_;
    natsConnection *nc_ = nullptr; // attached; nullptr once detached
    int fd_ = -1;
    bool want_read_ = false, want_write_ = false;
    bool busy_ = false; // the thread is inside the client with nc_
    bool quit_ = false;
    std::uint64_t rounds_ = 0;
    std::condition_variable round_;

    std::atomic<int> pace_ms_{0};
    int wake_fd_ = -1; // an eventfd that ends the thread's poll
    std::thread th_;
};

} // namespace zel_nats
