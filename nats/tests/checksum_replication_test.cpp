// Replication of checksummed traces: every message carries Zel-Crc32c (and a
// record Zel-Checksummed), a trace with frames of both forms is rebuilt byte
// for byte, and a payload changed on its way (a copy of the stream with one
// byte of one message changed, published with the NATS C client) is
// refused by the subscriber, which writes nothing of that message.
#include <gtest/gtest.h>

#include <nats/nats.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <zel/replication.hpp>
#include <zel/tracing.hpp>

#include "harness.h"
#include "one_node.h"
#include "kit.h"
#include "tracing.h"

namespace {

std::string hex8(uint32_t v) {
    char b[9];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

std::string header(natsMsg *m, const char *key) {
    const char *v = nullptr;
    return natsMsgHeader_Get(m, key, &v) == NATS_OK && v != nullptr ? v : "";
}

zel::record sample(int i) {
    zel::record r;
    r.timestamp = "2026-12-24 12:00:00";
    r.schema = "SHOP";
    r.object = i % 2 ? "ORDERS" : "ITEMS";
    r.columns.push_back(zel::column{1, 0, 1, 0, "value " + std::to_string(i)});
    r.commit_dsn = zel::dsn{0, 1, static_cast<uint32_t>(1000 + i)};
    r.tx_id = "tx" + std::to_string(i);
    return r;
}

// Records 0..n-1 into dir, frames with checksum from `from_checksummed` on
// (a writer without the option, then one with it continuing the file).
void write_mixed(const std::string &dir, const std::string &alias, int n, int from_checksummed) {
    {
        zel::writer w(dir, alias, {.size = "8K", .checksum = false});
        w.set_extract(zel::dsn{0, 1, 1000}, "2026-12-24 12:00:00");
        for (int i = 0; i < from_checksummed; ++i) ASSERT_TRUE(w.append(sample(i)));
    }
    zel::writer w(dir, alias, {.size = "8K", .checksum = true});
    ASSERT_TRUE(w.load_header());
    for (int i = from_checksummed; i < n; ++i) ASSERT_TRUE(w.append(sample(i)));
    w.close(zel::dsn{0, 1, static_cast<uint32_t>(1000 + n)}, "2026-12-24 13:00:00");
}

struct Js {
    natsConnection *nc = nullptr;
    jsCtx *js = nullptr;
    explicit Js(const std::string &url) {
        if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK ||
            natsConnection_JetStream(&js, nc, nullptr) != NATS_OK)
            throw std::runtime_error("cannot connect to " + url);
    }
    ~Js() {
        jsCtx_Destroy(js);
        natsConnection_Destroy(nc);
    }
};

class ChecksumReplication : public ntest::OneNodeTest {
protected:
    ChecksumReplication() : OneNodeTest({"publish", "subscribe"}) {}
    int publish() const {
        return ntest::zeltrace({"publish", src, alias, "--server", node->url(), "--ack-wait", "2000", "--once"},
                               log("publish"));
    }
    int subscribe(const std::string &from_stream) const {
        return ntest::zeltrace({"subscribe", "--server", node->url(), "--stream", from_stream, dst, alias, "--once"},
                               log("subscribe"));
    }
};

TEST_F(ChecksumReplication, EveryMessageCarriesItsCrcAndBothFormsAreRebuiltByteForByte) {
    write_mixed(src, alias, 300, 120);
    ASSERT_EQ(publish(), 0);
    Js c(node->url());
    jsStreamInfo *si = nullptr;
    ASSERT_EQ(js_GetStreamInfo(&si, c.js, stream.c_str(), nullptr, nullptr), NATS_OK);
    size_t plain = 0, summed = 0;
    for (uint64_t seq = si->State.FirstSeq; seq <= si->State.LastSeq; ++seq) {
        natsMsg *m = nullptr;
        ASSERT_EQ(js_GetMsg(&m, c.js, stream.c_str(), seq, nullptr, nullptr), NATS_OK);
        const std::string crc = header(m, "Zel-Crc32c");
        EXPECT_EQ(crc, hex8(tracing_crc32c(0, natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)))))
            << seq;
        if (header(m, "Zel-Kind") == "record") {
            const std::string s = header(m, "Zel-Checksummed");
            EXPECT_TRUE(s == "0" || s == "1") << seq;
            ++(s == "1" ? summed : plain);
        }
        natsMsg_Destroy(m);
    }
    jsStreamInfo_Destroy(si);
    EXPECT_EQ(plain, 120u);
    EXPECT_EQ(summed, 180u);
    ASSERT_EQ(subscribe(stream), 0);
    const std::vector<std::string> files = ntest::trace_files(src);
    ASSERT_GE(files.size(), 3u);
    ASSERT_EQ(ntest::trace_files(dst), files);
    for (const std::string &f : files)
        EXPECT_TRUE(ntest::slurp(src + "/" + f) == ntest::slurp(dst + "/" + f)) << f << " differs";
}

TEST_F(ChecksumReplication, APayloadChangedOnItsWayIsRefusedAndNothingOfItIsWritten) {
    ntest::write_trace(src, alias, 60);
    ASSERT_EQ(publish(), 0);
    // A copy of the stream under another name, message by message, with one
    // payload byte of a record in the first file changed.
    const std::string copy = "TAMPERED";
    std::vector<natsMsg *> msgs;
    uint64_t changed_seq = 0, changed_offset = 0;
    {
        Js c(node->url());
        jsStreamInfo *si = nullptr;
        ASSERT_EQ(js_GetStreamInfo(&si, c.js, stream.c_str(), nullptr, nullptr), NATS_OK);
        std::vector<std::string> subjects;
        for (int i = 0; i < si->Config->SubjectsLen; ++i) subjects.push_back(si->Config->Subjects[i]);
        for (uint64_t seq = si->State.FirstSeq; seq <= si->State.LastSeq; ++seq) {
            natsMsg *m = nullptr;
            ASSERT_EQ(js_GetMsg(&m, c.js, stream.c_str(), seq, nullptr, nullptr), NATS_OK);
            msgs.push_back(m);
        }
        jsStreamInfo_Destroy(si);
        ASSERT_EQ(js_DeleteStream(c.js, stream.c_str(), nullptr, nullptr), NATS_OK);
        jsStreamConfig cfg;
        jsStreamConfig_Init(&cfg);
        cfg.Name = copy.c_str();
        std::vector<const char *> subj;
        for (const std::string &s : subjects) subj.push_back(s.c_str());
        cfg.Subjects = subj.data();
        cfg.SubjectsLen = static_cast<int>(subj.size());
        ASSERT_EQ(js_AddStream(nullptr, c.js, &cfg, nullptr, nullptr), NATS_OK);
        int records = 0;
        for (size_t i = 0; i < msgs.size(); ++i) {
            natsMsg *m = msgs[i];
            std::string data(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
            if (header(m, "Zel-Kind") == "record" && ++records == 5) {
                data[data.size() / 2] = static_cast<char>(data[data.size() / 2] ^ 0x01);
                changed_seq = i + 1;
                changed_offset = std::strtoull(header(m, "Zel-Offset").c_str(), nullptr, 10);
            }
            natsMsg *out = nullptr;
            ASSERT_EQ(natsMsg_Create(&out, natsMsg_GetSubject(m), nullptr, data.data(), static_cast<int>(data.size())),
                      NATS_OK);
            const char **keys = nullptr;
            int nkeys = 0;
            ASSERT_EQ(natsMsgHeader_Keys(m, &keys, &nkeys), NATS_OK);
            for (int k = 0; k < nkeys; ++k) natsMsgHeader_Set(out, keys[k], header(m, keys[k]).c_str());
            free(keys);
            jsPubAck *ack = nullptr;
            ASSERT_EQ(js_PublishMsg(&ack, c.js, out, nullptr, nullptr), NATS_OK);
            jsPubAck_Destroy(ack);
            natsMsg_Destroy(out);
        }
        for (natsMsg *m : msgs) natsMsg_Destroy(m);
    }
    ASSERT_GT(changed_seq, 0u);
    EXPECT_NE(subscribe(copy), 0);
    // The log names the message by its stream sequence; the rebuilt first
    // file ends where the changed record's frame would have begun.
    ASSERT_FALSE(zeltest::file_exists(dst + "/orders_000002.trc"));
    const std::string said = ntest::slurp(log("subscribe"));
    EXPECT_NE(said.find("message " + std::to_string(changed_seq)), std::string::npos) << said;
    EXPECT_NE(said.find("Zel-Crc32c"), std::string::npos) << said;
    const std::string rebuilt = ntest::slurp(dst + "/orders_000001.trc");
    EXPECT_EQ(rebuilt.size(), changed_offset);
    // Its frames are the source's (its header is the begin form: the end
    // header never came).
    EXPECT_TRUE(rebuilt.substr(TRC_HEADER_SIZE) ==
                ntest::slurp(src + "/orders_000001.trc").substr(TRC_HEADER_SIZE, changed_offset - TRC_HEADER_SIZE));
}

} // namespace
