// The NATS side shared by publisher and subscriber: owners of client
// objects, a connection with its JetStream context, failures that are
// worth a retry, and the back-off between retries.
#pragma once

#include <nats/nats.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <zel/replication.hpp>

namespace zel_nats {

// A failure that may pass: the server unreachable, a request timed out, the
// stream refused a message.  The session ends and starts again.
struct Transient : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "what: status text (JetStream error code N)".
std::string failure_text(const std::string &what, natsStatus s, jsErrCode e = static_cast<jsErrCode>(0));
[[noreturn]] void transient(const std::string &what, natsStatus s, jsErrCode e = static_cast<jsErrCode>(0));

struct MsgFree {
    void operator()(natsMsg *m) const noexcept { natsMsg_Destroy(m); }
};
using MsgPtr = std::unique_ptr<natsMsg, MsgFree>;
struct StreamInfoFree {
    void operator()(jsStreamInfo *s) const noexcept { jsStreamInfo_Destroy(s); }
};
using StreamInfoPtr = std::unique_ptr<jsStreamInfo, StreamInfoFree>;

// One client connection and its JetStream context.  The client reconnects
// by itself after a loss; requests made meanwhile fail as Transient.
// js_options, when given, is applied to the context (asynchronous publish
// window and handlers).  A server that refuses the connection (its
// certificate, the credentials, TLS wanted on one side only) throws
// zel::error(EACCES); an unreachable one Transient.  tune, when given,
// sets further options before the connection is made (an event loop).
class Connection {
public:
    Connection(const std::vector<std::string> &servers, const zel::nats_access &access, const jsOptions *js_options,
               const std::function<natsStatus(natsOptions *)> &tune = {});
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    natsConnection *nc() const { return nc_; }
    jsCtx *js() const { return js_; }

    // The stream's information; nullptr when the stream does not exist.
    StreamInfoPtr stream_info(const std::string &stream) const;

    // The server's first permissions violation on this connection (it
    // answers none of the refused requests, which then time out); empty
    // when there was none.
    std::string refusal() const;
    // Throws zel::error(EACCES) when the server refused something: a
    // request that failed for it is not worth a retry.
    void check_refusal(const std::string &who) const;

private:
    void release() noexcept;
    static void on_error(natsConnection *nc, natsSubscription *sub, natsStatus err, void *closure);
    static void on_closed(natsConnection *nc, void *closure);

    // Written by the client's callback thread.
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string refusal_;
    bool closed_ = false;

    natsOptions *opts_ = nullptr;
    natsConnection *nc_ = nullptr;
    jsCtx *js_ = nullptr;
};

// Retry delays: 100 ms doubling to 5 s; reset() after a success.
class Backoff {
public:
    // Sleeps the next delay in slices, returning early (false) once stop().
    bool wait(const std::function<bool()> &stop);
    void reset() { ms_ = 100; }

private:
    int ms_ = 100;
};

// Sleeps ms milliseconds in slices of at most 100 ms; false once stop().
bool sleep_unless(const std::function<bool()> &stop, int ms);

} // namespace zel_nats
