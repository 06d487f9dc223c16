#include "connection.h"

#include <zel/replication.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

namespace zel_nats {

std::string failure_text(const std::string &what, natsStatus s, jsErrCode e) {
    std::string t = what + ": " + natsStatus_GetText(s);
    if (e != 0) t += " (JetStream error " + std::to_string(static_cast<int>(e)) + ")";
    const char *last = nats_GetLastError(nullptr);
    if (last != nullptr && *last != '\0' && t.find(last) == std::string::npos) t += ": " + std::string(last);
    return t;
}

void transient(const std::string &what, natsStatus s, jsErrCode e) { throw Transient(failure_text(what, s, e)); }

Connection::Connection(const std::vector<std::string> &servers, const jsOptions *js_options) {
    std::vector<const char *> urls;
    for (const std::string &s : servers) urls.push_back(s.c_str());
    natsStatus s = natsOptions_Create(&opts_);
    if (s == NATS_OK) s = natsOptions_SetServers(opts_, urls.data(), static_cast<int>(urls.size()));
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts_, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts_, 200);
    if (s == NATS_OK) s = natsOptions_SetTimeout(opts_, 2000);
    if (s == NATS_OK) s = natsOptions_SetPingInterval(opts_, 2000);
    if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts_, 2);
    // Requests made while disconnected fail at once instead of waiting.
    if (s == NATS_OK) s = natsOptions_SetFailRequestsOnDisconnect(opts_, true);
    if (s == NATS_OK) s = natsConnection_Connect(&nc_, opts_);
    if (s == NATS_OK) {
        jsOptions o;
        if (js_options != nullptr) o = *js_options;
        else jsOptions_Init(&o);
        s = natsConnection_JetStream(&js_, nc_, &o);
    }
    if (s != NATS_OK) {
        const std::string why = failure_text("connecting to " + (servers.empty() ? std::string("?") : servers.front()), s);
        release();
        throw Transient(why);
    }
}

Connection::~Connection() { release(); }

void Connection::release() noexcept {
    if (js_ != nullptr) jsCtx_Destroy(js_);
    js_ = nullptr;
    if (nc_ != nullptr) natsConnection_Destroy(nc_);
    nc_ = nullptr;
    if (opts_ != nullptr) natsOptions_Destroy(opts_);
    opts_ = nullptr;
}

StreamInfoPtr Connection::stream_info(const std::string &stream) const {
    jsStreamInfo *si = nullptr;
    jsErrCode e = static_cast<jsErrCode>(0);
    const natsStatus s = js_GetStreamInfo(&si, js_, stream.c_str(), nullptr, &e);
    if (s == NATS_NOT_FOUND || e == JSStreamNotFoundErr) return nullptr;
    if (s != NATS_OK) transient("stream " + stream, s, e);
    return StreamInfoPtr(si);
}

bool sleep_unless(const std::function<bool()> &stop, int ms) {
    while (ms > 0) {
        if (stop && stop()) return false;
        const int slice = std::min(ms, 100);
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        ms -= slice;
    }
    return !(stop && stop());
}

bool Backoff::wait(const std::function<bool()> &stop) {
    const int ms = ms_;
    ms_ = std::min(ms_ * 2, 5000);
    return sleep_unless(stop, ms);
}

} // namespace zel_nats

namespace zel {

void replication_shutdown(std::int64_t timeout_ms) { nats_CloseAndWait(timeout_ms); }

} // namespace zel
