/* follow_floor: the bare client's cost of following a trace's stream.
 *
 * Consumes STREAM's subjects FILTER from sequence 1 with the consumer the
 * subscriber uses (ordered, deliver by start sequence, 1 s heartbeats) and
 * reads each message the way the subscriber must: every header of the
 * layout looked up once, the numbers parsed, the payload's CRC32C computed
 * and compared with Zel-Crc32c.  Nothing is written.  Public nats.h only.
 *
 *   cc -O2 -msse4.2 -o follow_floor bench/follow_floor/floor.c -lnats
 *   follow_floor URL STREAM FILTER [paced|drop|paced-drop]
 *
 * Without "paced" the client's own reader thread delivers and this thread
 * blocks in natsSubscription_NextMsg for each message; with it this thread
 * takes what is queued every 20 ms and destroys the messages of a round
 * together (what the subscriber's rounds do); with "drop" each message's
 * headers are deleted once read, so that they are freed on this thread.  Runs until killed; prints
 * the messages read and any refused on SIGTERM. */
#include <nats/nats.h>
#include <nmmintrin.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static volatile sig_atomic_t quit;
static void on_term(int s) { (void)s; quit = 1; }

static uint32_t crc32c(const char *p, size_t n) {
    uint64_t c = 0xffffffffu;
    for (; n >= 8; n -= 8, p += 8) {
        uint64_t v;
        memcpy(&v, p, 8);
        c = _mm_crc32_u64(c, v);
    }
    uint32_t c32 = (uint32_t)c;
    for (; n > 0; --n, ++p) c32 = _mm_crc32_u8(c32, (unsigned char)*p);
    return ~c32;
}

static const char *hdr(natsMsg *m, const char *k) {
    const char *v = NULL;
    return natsMsgHeader_Get(m, k, &v) == NATS_OK ? v : NULL;
}

static unsigned long long num(const char *t, int *ok) {
    char *end = NULL;
    if (t == NULL || *t == 0) { *ok = 0; return 0; }
    unsigned long long v = strtoull(t, &end, 10);
    if (*end != 0) *ok = 0;
    return v;
}

static long long seen, bad;

/* One message as the subscriber must read it: 0 when it is sound. */
static int check(natsMsg *m) {
    int ok = 1;
    const char *kind = hdr(m, "Zel-Kind");
    if (kind == NULL) return 1;
    (void)num(hdr(m, "Zel-File"), &ok);
    (void)num(hdr(m, "Zel-Offset"), &ok);
    const char *sk = hdr(m, "Zel-Skipped");
    if (sk != NULL) (void)num(sk, &ok);
    if (strcmp(kind, "record") == 0) {
        (void)num(hdr(m, "Zel-Index"), &ok);
        (void)hdr(m, "Zel-Checksummed");
    }
    const char *c = hdr(m, "Zel-Crc32c");
    if (c == NULL || strlen(c) != 8) return 1;
    const uint32_t want = (uint32_t)strtoul(c, NULL, 16);
    if (crc32c(natsMsg_GetData(m), (size_t)natsMsg_GetDataLength(m)) != want) return 1;
    return ok ? 0 : 1;
}

/* The headers freed on this thread instead of the client's collector. */
static int drop_headers;
static void drop(natsMsg *m) {
    static const char *const keys[] = {"Zel-Kind", "Zel-File", "Zel-Offset", "Zel-Index", "Zel-Dsn", "Zel-Tx-Index",
                                       "Zel-Crc32c", "Zel-Checksummed", "Zel-Skipped", "Nats-Msg-Id"};
    if (!drop_headers) return;
    for (size_t i = 0; i < sizeof keys / sizeof keys[0]; ++i) (void)natsMsgHeader_Delete(m, keys[i]);
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s URL STREAM FILTER [paced]\n", argv[0]);
        return 2;
    }
    const int paced = argc > 4 && strncmp(argv[4], "paced", 5) == 0;
    drop_headers = argc > 4 && strstr(argv[4], "drop") != NULL;
    signal(SIGTERM, on_term);
    signal(SIGINT, on_term);
    natsConnection *nc = NULL;
    jsCtx *js = NULL;
    natsSubscription *sub = NULL;
    if (natsConnection_ConnectTo(&nc, argv[1]) != NATS_OK || natsConnection_JetStream(&js, nc, NULL) != NATS_OK) {
        fprintf(stderr, "cannot connect\n");
        return 1;
    }
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = argv[2];
    so.Ordered = true;
    so.Config.DeliverPolicy = js_DeliverByStartSequence;
    so.Config.OptStartSeq = 1;
    so.Config.Heartbeat = 1000LL * 1000 * 1000;
    jsErrCode e = 0;
    natsStatus s = js_SubscribeSync(&sub, js, argv[3], NULL, &so, &e);
    if (s != NATS_OK) {
        fprintf(stderr, "subscribe: %s (%d)\n", natsStatus_GetText(s), (int)e);
        return 1;
    }
    natsMsg *round[4096];
    while (!quit) {
        if (!paced) {
            natsMsg *m = NULL;
            s = natsSubscription_NextMsg(&m, sub, 100);
            if (s == NATS_TIMEOUT) continue;
            if (s != NATS_OK) break;
            bad += check(m);
            drop(m);
            ++seen;
            natsMsg_Destroy(m);
            continue;
        }
        int n = 0;
        while (n < 4096) {
            natsMsg *m = NULL;
            if (natsSubscription_NextMsg(&m, sub, 0) != NATS_OK) break;
            bad += check(m);
            drop(m);
            ++seen;
            round[n++] = m;
        }
        for (int i = 0; i < n; ++i) natsMsg_Destroy(round[i]);
        struct timespec ts = {0, 20 * 1000 * 1000};
        nanosleep(&ts, NULL);
    }
    printf("%lld messages, %lld refused\n", seen, bad);
    natsSubscription_Destroy(sub);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    return 0;
}
