/*
 * Opens a NATS connection with its JetStream context and sorts failures into Transient, for those
 * worth another attempt, and zel::error with EACCES, for refusals. The constructor sets options,
 * applies the access settings and connects; release() takes it all down. Client callbacks leave
 * their news in refusal_ and closed_ under mu_, where check_refusal() and release() pick it up on
 * the caller's thread. sleep_unless and Backoff provide pauses between attempts that a stop
 * request cuts short.
 */
#include "connection.h"

#include <zel/replication.hpp>

#include <cerrno>

#include "access.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace zel_nats {

// Call it right after the failing call, before another client call can replace the last error
// text. That text is added only if the message lacks it.
std::string failure_text(const std::string &what, natsStatus s, jsErrCode e) {
    std::string t = what + ": " + natsStatus_GetText(s);
    if (e != 0) t += " (JetStream error " + std::to_string(static_cast<int>(e)) + ")";
    const char *last = nats_GetLastError(nullptr);
    if (last != nullptr && *last != '\0' && t.find(last) == std::string::npos) t += ": " + std::string(last);
    return t;
}

void transient(const std::string &what, natsStatus s, jsErrCode e) { throw Transient(failure_text(what, s, e)); }

namespace {

// Connection failures that another attempt does not mend.
bool refused(natsStatus s) {
    return s == NATS_CONNECTION_AUTH_FAILED || s == NATS_NOT_PERMITTED || s == NATS_SSL_ERROR ||
           s == NATS_SECURE_CONNECTION_WANTED || s == NATS_SECURE_CONNECTION_REQUIRED;
}

// Has a case for each status that refused() accepts; one added there gets no hint until it is
// added here.
std::string refusal_hint(natsStatus s) {
    switch (s) {
    case NATS_SSL_ERROR:
        return " (TLS: the server's certificate does not verify: is it signed by the CA of --tls-ca, for the host of "
               "the URL?)";
    case NATS_CONNECTION_AUTH_FAILED:
    case NATS_NOT_PERMITTED: return " (wrong or missing credentials for this server)";
    case NATS_SECURE_CONNECTION_WANTED: return " (TLS is wanted here but the server does not offer it)";
    case NATS_SECURE_CONNECTION_REQUIRED: return " (the server requires TLS: a tls:// URL and --tls-ca)";
    default: return "";
    }
}

} // namespace

Connection::Connection(const std::vector<std::string> &servers, const zel::nats_access &access,
                       const jsOptions *js_options, const std::function<natsStatus(natsOptions *)> &tune) {
    std::vector<const char *> urls;
    for (const std::string &s : servers) urls.push_back(s.c_str());
    natsStatus s = natsOptions_Create(&opts_);
    if (s == NATS_OK) s = natsOptions_SetServers(opts_, urls.data(), static_cast<int>(urls.size()));
    // -1 means no limit on reconnecting after a connection is lost; it does not cover the first
    // connect.
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts_, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts_, 200);
    if (s == NATS_OK) s = natsOptions_SetTimeout(opts_, 2000);
    if (s == NATS_OK) s = natsOptions_SetPingInterval(opts_, 2000);
    if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts_, 2);
    // Requests made while disconnected fail at once instead of waiting.
    if (s == NATS_OK) s = natsOptions_SetFailRequestsOnDisconnect(opts_, true);
    if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts_, &Connection::on_error, this);
    if (s == NATS_OK) s = natsOptions_SetClosedCB(opts_, &Connection::on_closed, this);
    if (s == NATS_OK) {
        try {
            apply_access(opts_, servers, access);
        } catch (...) {
            // A constructor that throws does not get its destructor run, so opts_ must be freed
            // here.
            release();
            throw;
        }
    }
    // Runs after the settings above, so tune can override them.
    if (s == NATS_OK && tune) s = tune(opts_);
    if (s == NATS_OK) s = natsConnection_Connect(&nc_, opts_);
    // With a signed nonce (a credentials file, an NKey seed) the client
    // leaves the signature out of its CONNECT when the signature's first
    // byte is 0, about one connection in 256, and the server refuses it as
    // if the credentials were wrong.  Every attempt gets a fresh nonce, so a
    // refusal that is a real one comes back each time: three more attempts
    // leave a false refusal about one chance in 2^32.
    const bool signs_nonce = !access.creds.empty() || !access.nkey_seed.empty();
    for (int again = 0; signs_nonce && again < 3 && (s == NATS_CONNECTION_AUTH_FAILED || s == NATS_NOT_PERMITTED);
         ++again) {
        nc_ = nullptr;
        s = natsConnection_Connect(&nc_, opts_);
    }
    if (s == NATS_OK) {
        jsOptions o;
        if (js_options != nullptr) o = *js_options;
        else jsOptions_Init(&o);
        s = natsConnection_JetStream(&js_, nc_, &o);
    }
    if (s != NATS_OK) {
        // Built before release(), whose client calls could change the last error text.
        const std::string why = failure_text("connecting to " + (servers.empty() ? std::string("?") : servers.front()), s);
        release();
        if (refused(s)) throw zel::error(EACCES, "the server refused the connection: " + why + refusal_hint(s));
        throw Transient(why);
    }
}

Connection::~Connection() { release(); }

// The JetStream context goes before the connection it belongs to. The null checks let this serve a
// half-built object, where nothing may wait for a closed callback.
void Connection::release() noexcept {
    if (js_ != nullptr) jsCtx_Destroy(js_);
    js_ = nullptr;
    if (nc_ != nullptr) {
        // The closed callback comes after every other one: once it has come,
        // none refers to this object any more.
        natsConnection_Close(nc_);
        std::unique_lock<std::mutex> lock(mu_);
        // The predicate covers a callback that came before the wait began; the limit keeps a
        // missing one from blocking forever.
        cv_.wait_for(lock, std::chrono::seconds(5), [this] { return closed_; });
        lock.unlock();
        natsConnection_Destroy(nc_);
    }
    nc_ = nullptr;
    if (opts_ != nullptr) natsOptions_Destroy(opts_);
    opts_ = nullptr;
}

void Connection::on_error(natsConnection *nc, natsSubscription *, natsStatus err, void *closure) {
    if (err != NATS_NOT_PERMITTED) return;
    auto *self = static_cast<Connection *>(closure);
    const char *text = nullptr;
    natsConnection_GetLastError(nc, &text);
    // The caller is C code, which no exception may pass through.
    try {
        std::lock_guard<std::mutex> lock(self->mu_);
        // The first refusal is kept. Empty means none, hence the status text as a fallback.
        if (self->refusal_.empty())
            self->refusal_ = text != nullptr && *text != '\0' ? text : natsStatus_GetText(err);
    } catch (...) {
    }
}

void Connection::on_closed(natsConnection *, void *closure) {
    auto *self = static_cast<Connection *>(closure);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->closed_ = true;
    // Notifying under the lock keeps release() from going on to destroy the object while cv_ is
    // still in use here.
    self->cv_.notify_all();
}

std::string Connection::refusal() const {
    std::lock_guard<std::mutex> lock(mu_);
    return refusal_;
}

// Nothing here clears a refusal, so once one is recorded each later call throws.
void Connection::check_refusal(const std::string &who) const {
    const std::string r = refusal();
    if (!r.empty())
        throw zel::error(EACCES, who + ": the server refused: " + r +
                                     " (the user lacks a permission that docs/replication.md lists)");
}

// Null means that the stream does not exist, which either the status or the JetStream code can
// tell; other failures throw Transient. The returned pointer owns the info.
StreamInfoPtr Connection::stream_info(const std::string &stream) const {
    jsStreamInfo *si = nullptr;
    jsErrCode e = static_cast<jsErrCode>(0);
    const natsStatus s = js_GetStreamInfo(&si, js_, stream.c_str(), nullptr, &e);
    if (s == NATS_NOT_FOUND || e == JSStreamNotFoundErr) return nullptr;
    if (s != NATS_OK) transient("stream " + stream, s, e);
    return StreamInfoPtr(si);
}

// True when the time has passed without a stop. 250 ms is slept as 100, 100 and 50, with stop
// polled before each slice and once at the end.
bool sleep_unless(const std::function<bool()> &stop, int ms) {
    while (ms > 0) {
        if (stop && stop()) return false;
        const int slice = std::min(ms, 100);
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        ms -= slice;
    }
    return !(stop && stop());
}

// The next delay doubles up to 5 s, even if this wait is cut short: 3000 is followed by 5000.
bool Backoff::wait(const std::function<bool()> &stop) {
    const int ms = ms_;
    ms_ = std::min(ms_ * 2, 5000);
    return sleep_unless(stop, ms);
}

} // namespace zel_nats

namespace zel {

// Connections must be gone by now, because release() waits for a callback that the library's own
// threads deliver.
void replication_shutdown(std::int64_t timeout_ms) { nats_CloseAndWait(timeout_ms); }

} // namespace zel
