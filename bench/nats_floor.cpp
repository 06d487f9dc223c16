// zel_bench_nats_floor: the NATS client alone doing what the publisher or
// the subscriber does per record while a trace is followed at 2000
// records/s, as the floors of follow_publish_2000 and follow_subscribe_2000.
//
//   zel_bench_nats_floor publish URL STREAM PREFIX
//   zel_bench_nats_floor subscribe URL STREAM FILTER     (both until SIGTERM)
//
// publish: rounds of 20 ms, each of 40 messages: a record-sized payload on
// a record subject, the headers the publisher sets on a record (the same
// keys, values of the same form), each message with a reply subject of its
// own under an inbox that one synchronous subscription reads, the answers
// there read and the round's messages destroyed right after the round,
// before its pause (the client's collector thread frees them while this
// one sleeps; freed while the next round's messages are made, the same work
// costs nearly twice the processor time).  No trace is read: what the
// publisher spends beyond this row is its own.
//
// subscribe: the subscriber's consumer (ordered, from the stream's first
// message, heartbeats every second), its messages taken every 20 ms, each
// read as the subscriber must (every header of the layout looked up once,
// the numbers parsed, the payload's CRC32C held to Zel-Crc32c), its headers
// then deleted so that they are freed on this thread, a round's messages
// destroyed together.  Nothing is written: what the subscriber spends beyond
// this row is its own (mostly its file writes).
#include <nats/nats.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tracing.h"

namespace {

volatile std::sig_atomic_t stopped = 0;

void on_term(int) { stopped = 1; }

int publish(natsConnection *nc, jsCtx *js, const std::string &stream, const std::string &prefix) {
    const std::string filter = prefix + ".>";
    const char *subjects[] = {filter.c_str()};
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = stream.c_str();
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_FileStorage;
    if (js_AddStream(nullptr, js, &cfg, nullptr, nullptr) != NATS_OK) return 1;
    const std::string inbox = "_INBOX.floor" + stream;
    natsSubscription *acks = nullptr;
    if (natsConnection_SubscribeSync(&acks, nc, (inbox + ".*").c_str()) != NATS_OK) return 1;

    const std::string body(185, 'r'); // the demo's typical record
    const std::string subject = prefix + ".demo.SALES.ORDERS";
    std::vector<natsMsg *> round;
    std::uint64_t sent = 0, offset = 2048;
    while (!stopped) {
        for (int i = 0; i < 40; ++i, ++sent, offset += 209) {
            const std::string reply = inbox + "." + std::to_string(sent + 1);
            natsMsg *m = nullptr;
            natsMsg_Create(&m, subject.c_str(), reply.c_str(), body.data(), static_cast<int>(body.size()));
            natsMsgHeader_Set(m, "Zel-Kind", "record");
            natsMsgHeader_Set(m, "Zel-File", std::to_string(1 + sent / 300).c_str());
            natsMsgHeader_Set(m, "Zel-Offset", std::to_string(offset).c_str());
            natsMsgHeader_Set(m, "Zel-Crc32c", "1a2b3c4d");
            natsMsgHeader_Set(m, "Zel-Index", std::to_string(sent % 300 + 1).c_str());
            natsMsgHeader_Set(m, "Zel-Dsn", ("0.0." + std::to_string(100000 + sent)).c_str());
            natsMsgHeader_Set(m, "Zel-Tx-Index", std::to_string(sent % 4).c_str());
            natsMsgHeader_Set(m, "Zel-Checksummed", "1");
            natsMsgHeader_Set(m, "Nats-Msg-Id", ("demo." + std::to_string(1 + sent / 300) + "." + std::to_string(offset)).c_str());
            natsMsgHeader_Set(m, "Nats-Expected-Last-Sequence", std::to_string(sent).c_str());
            natsConnection_PublishMsg(nc, m);
            round.push_back(m);
        }
        int pending = 0;
        while (natsSubscription_GetPending(acks, &pending, nullptr) == NATS_OK && pending > 0) {
            natsMsg *a = nullptr;
            if (natsSubscription_NextMsg(&a, acks, 0) != NATS_OK) break;
            natsMsg_Destroy(a);
        }
        for (natsMsg *m : round) natsMsg_Destroy(m);
        round.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    natsSubscription_Destroy(acks);
    js_DeleteStream(js, stream.c_str(), nullptr, nullptr);
    return 0;
}

const char *header(natsMsg *m, const char *key) {
    const char *v = nullptr;
    return natsMsgHeader_Get(m, key, &v) == NATS_OK ? v : nullptr;
}

std::uint64_t number(const char *t, bool *ok) {
    char *end = nullptr;
    if (t == nullptr || *t == '\0') {
        *ok = false;
        return 0;
    }
    const std::uint64_t v = std::strtoull(t, &end, 10);
    if (*end != '\0') *ok = false;
    return v;
}

// A message as the subscriber must read it; true when it is sound.
bool sound(natsMsg *m) {
    bool ok = true;
    const char *kind = header(m, "Zel-Kind");
    if (kind == nullptr) return false;
    (void)number(header(m, "Zel-File"), &ok);
    (void)number(header(m, "Zel-Offset"), &ok);
    if (const char *sk = header(m, "Zel-Skipped"); sk != nullptr) (void)number(sk, &ok);
    if (std::strcmp(kind, "record") == 0) {
        (void)number(header(m, "Zel-Index"), &ok);
        (void)header(m, "Zel-Dsn");
        (void)header(m, "Zel-Tx-Index");
        (void)header(m, "Zel-Checksummed");
    }
    const char *c = header(m, "Zel-Crc32c");
    if (c == nullptr || std::strlen(c) != 8) return false;
    const auto want = static_cast<std::uint32_t>(std::strtoul(c, nullptr, 16));
    return ok && tracing_crc32c(0, natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m))) == want;
}

int subscribe(jsCtx *js, const std::string &stream, const std::string &filter) {
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = stream.c_str();
    so.Ordered = true;
    so.Config.DeliverPolicy = js_DeliverByStartSequence;
    so.Config.OptStartSeq = 1;
    so.Config.Heartbeat = 1000LL * 1000 * 1000;
    natsSubscription *sub = nullptr;
    jsErrCode e = static_cast<jsErrCode>(0);
    if (js_SubscribeSync(&sub, js, filter.c_str(), nullptr, &so, &e) != NATS_OK) return 1;
    static constexpr const char *kKeys[] = {"Zel-Kind",   "Zel-File",        "Zel-Offset",  "Zel-Index",
                                            "Zel-Dsn",    "Zel-Tx-Index",    "Zel-Crc32c",  "Zel-Checksummed",
                                            "Zel-Skipped", "Nats-Msg-Id"};
    std::vector<natsMsg *> round;
    long long unsound = 0;
    while (!stopped) {
        natsMsg *m = nullptr;
        while (natsSubscription_NextMsg(&m, sub, 0) == NATS_OK) {
            unsound += !sound(m);
            for (const char *k : kKeys) (void)natsMsgHeader_Delete(m, k);
            round.push_back(m);
        }
        for (natsMsg *r : round) natsMsg_Destroy(r);
        round.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    natsSubscription_Destroy(sub);
    return unsound == 0 ? 0 : 3;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 5 || (std::strcmp(argv[1], "publish") != 0 && std::strcmp(argv[1], "subscribe") != 0)) {
        std::fprintf(stderr, "usage: zel_bench_nats_floor publish|subscribe URL STREAM PREFIX|FILTER\n");
        return 2;
    }
    std::signal(SIGTERM, on_term);
    natsConnection *nc = nullptr;
    if (natsConnection_ConnectTo(&nc, argv[2]) != NATS_OK) return 1;
    jsCtx *js = nullptr;
    natsConnection_JetStream(&js, nc, nullptr);
    const int rc = std::strcmp(argv[1], "publish") == 0 ? publish(nc, js, argv[3], argv[4]) : subscribe(js, argv[3], argv[4]);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    return rc;
}
