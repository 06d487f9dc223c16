// zel_bench_nats_floor: the NATS client alone doing what the publisher does
// per record while it follows a trace at 2000 records/s, as the floor of
// follow_publish_2000.  Rounds of 20 ms, each of 40 messages: a record-sized
// payload on a record subject, the headers the publisher sets on a record
// (the same keys, values of the same form), each message with a reply
// subject of its own under an inbox that one synchronous subscription
// reads, the answers there read and the round's messages destroyed right
// after the round, before its pause (the client's collector thread frees
// them while this one sleeps; freed while the next round's messages are
// made, the same work costs nearly twice the processor time).  No trace is
// read: what the publisher spends beyond this row is its own.
//
//   zel_bench_nats_floor URL STREAM PREFIX     (runs until SIGTERM)
#include <nats/nats.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile std::sig_atomic_t stopped = 0;

void on_term(int) { stopped = 1; }

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: zel_bench_nats_floor URL STREAM PREFIX\n");
        return 2;
    }
    std::signal(SIGTERM, on_term);
    const std::string url = argv[1], stream = argv[2], prefix = argv[3];
    natsConnection *nc = nullptr;
    if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) return 1;
    jsCtx *js = nullptr;
    natsConnection_JetStream(&js, nc, nullptr);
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
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    return 0;
}
