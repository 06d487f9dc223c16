// What the subscriber lets into a rebuilt trace: only messages the
// library's codec accepts, in sequence, into files opened as the library
// opens them; and what it needs to find a trace: the stream alone.
// Messages are crafted here in the publisher's layout and stored after a
// published trace, against a real nats-server.
#include <gtest/gtest.h>

#include <nats/nats.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <zel/replication.hpp>

#include "harness.h"
#include "one_node.h"
#include "kit.h"

namespace {

// A client of the test's own: stores crafted messages, removes them again.
class Client {
public:
    explicit Client(const std::string &url) {
        if (natsConnection_ConnectTo(&nc_, url.c_str()) != NATS_OK) throw std::runtime_error("cannot connect");
        if (natsConnection_JetStream(&js_, nc_, nullptr) != NATS_OK) throw std::runtime_error("no JetStream");
    }
    ~Client() {
        jsCtx_Destroy(js_);
        natsConnection_Destroy(nc_);
    }
    // The stream sequence the message got.
    std::uint64_t put(const std::string &stream, const std::string &subject,
                      const std::map<std::string, std::string> &headers, const std::string &data) {
        natsMsg *m = nullptr;
        EXPECT_EQ(natsMsg_Create(&m, subject.c_str(), nullptr, data.data(), static_cast<int>(data.size())), NATS_OK);
        for (const auto &[k, v] : headers) natsMsgHeader_Set(m, k.c_str(), v.c_str());
        jsPubOptions po;
        jsPubOptions_Init(&po);
        po.ExpectStream = stream.c_str();
        jsPubAck *pa = nullptr;
        const natsStatus s = js_PublishMsg(&pa, js_, m, &po, nullptr);
        natsMsg_Destroy(m);
        EXPECT_EQ(s, NATS_OK) << subject;
        const std::uint64_t seq = pa != nullptr ? pa->Sequence : 0;
        jsPubAck_Destroy(pa);
        return seq;
    }
    void purge(const std::string &stream) { EXPECT_EQ(js_PurgeStream(js_, stream.c_str(), nullptr, nullptr), NATS_OK); }

private:
    natsConnection *nc_ = nullptr;
    jsCtx *js_ = nullptr;
};

std::string header_bytes(const tracing_file_header &h) {
    return std::string(reinterpret_cast<const char *>(&h), sizeof h);
}

tracing_file_header header_of(const std::string &path) {
    tracing_file_header h{};
    const std::string bytes = ntest::slurp(path);
    std::memcpy(&h, bytes.data(), sizeof h);
    return h;
}

class SubscriberChecks : public ntest::OneNodeTest {
protected:
    SubscriberChecks() : OneNodeTest({"subscribe"}) {}
    std::string log() const { return OneNodeTest::log("subscribe"); }
    std::vector<std::string> subscribe_args(std::vector<std::string> extra = {}) const {
        std::vector<std::string> a = {"subscribe", "--server", node->url(), "--stream", stream, dst, alias, "--once"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    void publish(std::vector<std::string> extra = {}) {
        std::vector<std::string> a = {"publish", src, alias, "--server", node->url(), "--once"};
        a.insert(a.end(), extra.begin(), extra.end());
        ASSERT_EQ(ntest::zeltrace(a, tmp.path() + "/publish.log"), 0) << ntest::slurp(tmp.path() + "/publish.log");
    }
    void expect_same_files() const {
        const std::vector<std::string> files = ntest::trace_files(src);
        ASSERT_EQ(ntest::trace_files(dst), files);
        for (const std::string &f : files)
            EXPECT_TRUE(ntest::slurp(src + "/" + f) == ntest::slurp(dst + "/" + f)) << f << " differs";
    }
};

// The headers with the Zel-Crc32c of the payload, as a publisher sends it.
std::map<std::string, std::string> with_crc(std::map<std::string, std::string> headers, const std::string &data) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", tracing_crc32c(0, data.data(), data.size()));
    headers["Zel-Crc32c"] = hex;
    return headers;
}

// One crafted message after a whole, closed trace: what it is and the
// words the refusal must hold.
struct Crafted {
    const char *what;
    std::string subject;
    std::map<std::string, std::string> headers;
    std::string data;
    const char *says;
};

TEST_F(SubscriberChecks, RefusesEveryMessageTheCodecWouldNotTake) {
    ntest::write_trace(src, alias, 120);
    publish();
    ASSERT_EQ(ntest::zeltrace(subscribe_args(), log()), 0);
    expect_same_files();
    const std::vector<std::string> files = ntest::trace_files(src);
    ASSERT_GE(files.size(), 2u);
    const int last = static_cast<int>(files.size());
    const std::string next = std::to_string(last + 1);

    // A sound begin header for the next file, and variations of it.
    tracing_file_header closed = header_of(src + "/" + files.back());
    tracing_file_header good = closed;
    ASSERT_TRUE(tracing_successor_header(&good, (src + "/orders_" + std::string(6 - next.size(), '0') + next + ".trc").c_str()));
    tracing_file_header unsealed = good;
    unsealed.db.banner[0] ^= 1;
    tracing_file_header renamed = good;
    std::snprintf(renamed.meta.filename, sizeof renamed.meta.filename, "%s/orders_000007.trc", src.c_str());
    tracing_seal_header(&renamed);
    tracing_file_header foreign = good;
    std::snprintf(foreign.extract.alias, sizeof foreign.extract.alias, "invoices");
    tracing_seal_header(&foreign);

    // A sound record body: the first frame's of file 1.
    const std::string first = ntest::slurp(src + "/" + files.front());
    tracing_record_bracket opener{};
    std::memcpy(&opener, first.data() + TRC_FIRST_FRAME_OFFSET, sizeof opener);
    const std::string body = first.substr(TRC_FIRST_FRAME_OFFSET + sizeof opener, opener.length);

    const std::string rec = "trace.orders.SALES.ORDERS", hdr = "trace.orders._header";
    const auto record = [&](const std::string &file, const std::string &offset, const std::string &index) {
        return std::map<std::string, std::string>{{"Zel-Kind", "record"}, {"Zel-File", file}, {"Zel-Offset", offset},
                                                  {"Zel-Index", index},   {"Zel-Dsn", "0.0.1"}, {"Zel-Tx-Index", "0"}};
    };
    const auto header = [&](const char *kind, const std::string &file, const std::string &offset) {
        return std::map<std::string, std::string>{{"Zel-Kind", kind}, {"Zel-File", file}, {"Zel-Offset", offset},
                                                  {"Zel-Dsn", "0.0.1"}};
    };
    const std::vector<Crafted> table = {
        {"a body of 0x90 bytes", rec, record(next, "2048", "1"), std::string(100, '\x90'), "not a record"},
        {"a body cut short", rec, record(next, "2048", "1"), body.substr(0, body.size() - 3), "not a record"},
        {"index 0", rec, record(next, "2048", "0"), body, "Zel-Index \"0\""},
        {"index -5", rec, record(next, "2048", "-5"), body, "Zel-Index \"-5\""},
        {"a record without its begin", rec, record(next, "2048", "1"), body, "not the current one"},
        {"file 1000000", hdr, header("begin", "1000000", "0"), header_bytes(good), "Zel-File \"1000000\""},
        {"file 2147483647", hdr, header("begin", "2147483647", "0"), header_bytes(good), "Zel-File \"2147483647\""},
        {"file 0", hdr, header("begin", "0", "0"), header_bytes(good), "Zel-File \"0\""},
        {"a header that does not verify", hdr, header("begin", next, "0"), header_bytes(unsealed), "does not verify"},
        {"a closed header as begin", hdr, header("begin", next, "0"), header_bytes(closed), "closed file"},
        {"the header of file 7 as file N", hdr, header("begin", next, "0"), header_bytes(renamed), "header of file 7"},
        {"the header of another trace", hdr, header("begin", next, "0"), header_bytes(foreign), "trace invoices"},
        {"a header of 100 bytes", hdr, header("begin", next, "0"), std::string(100, 'x'), "100 bytes"},
        {"file 1 again", hdr, header("begin", "1", "0"), header_bytes(good), "out of sequence"},
        {"the last file's end elsewhere", hdr,
         header("end", std::to_string(last), std::to_string(ntest::slurp(src + "/" + files.back()).size() + 36)),
         header_bytes(closed), "out of sequence"},
    };
    Client client(node->url());
    for (const Crafted &c : table) {
        SCOPED_TRACE(c.what);
        // Whole as sent (Zel-Crc32c holds): each is wrong only as its case says.
        const std::uint64_t seq = client.put(stream, c.subject, with_crc(c.headers, c.data), c.data);
        ASSERT_NE(seq, 0u);
        EXPECT_EQ(ntest::zeltrace(subscribe_args(), log()), 1);
        const std::string said = ntest::slurp(log());
        EXPECT_NE(said.find("message " + std::to_string(seq) + " refused"), std::string::npos) << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        expect_same_files(); // nothing of it written
        // The stream again as the publisher leaves it.
        client.purge(stream);
        publish();
    }
    // The sound next header is taken.
    ASSERT_NE(client.put(stream, hdr, with_crc(header("begin", next, "0"), header_bytes(good)), header_bytes(good)), 0u);
    ASSERT_EQ(ntest::zeltrace(subscribe_args(), log()), 0) << ntest::slurp(log());
    EXPECT_EQ(ntest::trace_files(dst).size(), files.size() + 1);
    EXPECT_EQ(ntest::zeltrace({"check", dst, alias}), 0);
}

TEST_F(SubscriberChecks, OpensItsFilesAsTheLibraryDoes) {
    ntest::write_trace(src, alias, 120);
    publish();
    ASSERT_EQ(ntest::zeltrace(subscribe_args(), log()), 0);
    const std::vector<std::string> files = ntest::trace_files(src);
    const std::string newest = dst + "/" + files.back();
    ASSERT_EQ(std::remove(newest.c_str()), 0);
    // A FIFO where the newest file goes: refused, never waited on.
    ASSERT_EQ(::mkfifo(newest.c_str(), 0644), 0);
    EXPECT_EQ(ntest::zeltrace(subscribe_args(), log()), 1);
    EXPECT_NE(ntest::slurp(log()).find("not a regular file"), std::string::npos) << ntest::slurp(log());
    // A link in its place: not followed, its target untouched.
    ASSERT_EQ(std::remove(newest.c_str()), 0);
    const std::string target = tmp.path() + "/elsewhere";
    std::ofstream(target) << "keep";
    ASSERT_EQ(::symlink(target.c_str(), newest.c_str()), 0);
    EXPECT_EQ(ntest::zeltrace(subscribe_args(), log()), 1);
    EXPECT_EQ(ntest::slurp(target), "keep");
    // Out of the way, the trace is rebuilt.
    ASSERT_EQ(std::remove(newest.c_str()), 0);
    ASSERT_EQ(ntest::zeltrace(subscribe_args(), log()), 0) << ntest::slurp(log());
    expect_same_files();
}

TEST_F(SubscriberChecks, FindsTheTraceByTheStreamAlone) {
    ntest::write_trace(src, alias, 120);
    publish({"--subject", "zelbar", "--stream", "ZELBAR"});
    std::vector<std::string> args = subscribe_args();
    args[4] = "ZELBAR";
    // A prefix the stream does not take: at once, status 1, nothing written.
    std::vector<std::string> wrong = args;
    wrong.insert(wrong.end(), {"--subject", "trace"});
    EXPECT_EQ(ntest::zeltrace(wrong, log()), 1);
    EXPECT_NE(ntest::slurp(log()).find("does not take the subjects trace.orders.>"), std::string::npos);
    EXPECT_NE(::access((dst + "/.orders.origin").c_str(), F_OK), 0);
    // Without one: the stream's.
    ASSERT_EQ(ntest::zeltrace(args, log()), 0) << ntest::slurp(log());
    expect_same_files();
    EXPECT_NE(ntest::slurp(dst + "/.orders.origin").find("subjects zelbar.orders.>"), std::string::npos);
    // Another stream into that directory: the refusal says what differs.
    publish({"--subject", "other", "--stream", "OTHER"});
    std::vector<std::string> other = subscribe_args();
    other[4] = "OTHER";
    EXPECT_EQ(ntest::zeltrace(other, log()), 2);
    const std::string said = ntest::slurp(log());
    EXPECT_NE(said.find("names the stream ZELBAR"), std::string::npos) << said;
    EXPECT_EQ(said.find("File exists"), std::string::npos) << said;
    // A stream that carries no trace of the alias.
    std::vector<std::string> none = {"subscribe", "--server", node->url(), "--stream", "ZELBAR",
                                     tmp.path() + "/none", "invoices", "--once"};
    EXPECT_EQ(ntest::zeltrace(none, log()), 1);
    EXPECT_NE(ntest::slurp(log()).find("carries no trace invoices"), std::string::npos) << ntest::slurp(log());
    EXPECT_NE(::access((tmp.path() + "/none/.invoices.origin").c_str(), F_OK), 0);
}

TEST_F(SubscriberChecks, AWriteThatFailsIsNamedOnceAndLeavesNoTornFrame) {
    ntest::write_trace(src, alias, 120);
    publish();
    // Files may grow to 5 KiB only (a full disk the way a test can make
    // one): a frame that does not fit fails part way.
    const std::string cmd = "trap '' XFSZ; ulimit -f 10; exec " ZELTRACE_PATH " subscribe --server " + node->url() +
                            " --stream " + stream + " " + dst + " " + alias + " --once 2>" + log();
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 1);
    const std::string said = ntest::slurp(log());
    EXPECT_NE(said.find("cannot write a frame: File too large\n"), std::string::npos) << said;
    EXPECT_EQ(said.find("Input/output error"), std::string::npos) << said;
    // What was written is whole: the first file is a prefix of the source's
    // ending at a frame, and the run without the limit goes on from there.
    const std::string part = ntest::slurp(dst + "/orders_000001.trc");
    ASSERT_GT(part.size(), static_cast<size_t>(TRC_HEADER_SIZE));
    EXPECT_LE(part.size(), 5120u);
    EXPECT_EQ(check_tracing((dst + "/orders_000001.trc").c_str()), TRC_TRACING_OK);
    ASSERT_EQ(ntest::zeltrace(subscribe_args(), log()), 0) << ntest::slurp(log());
    expect_same_files();
}

} // namespace

// Damage done to the newest rebuilt file since it was written (bytes put
// into it, one byte changed) is cut back to the last sound frame before it
// at the next start, and the rest comes again from the stream: the rebuilt
// files end byte for byte the source's.  The same damage in a newest file
// that is closed ends the run (the stream goes on past that file).
TEST_F(SubscriberChecks, DamageInTheNewestRebuiltFileIsCutAndFetchedAgain) {
    ntest::write_trace(src, alias, 60, /*close=*/false);
    publish();
    ASSERT_EQ(ntest::zeltrace(subscribe_args(), log()), 0) << ntest::slurp(log());
    const std::vector<std::string> files = ntest::trace_files(dst);
    ASSERT_FALSE(files.empty());
    const std::string newest = dst + "/" + files.back();
    struct Case {
        const char *what;
        void (*damage)(std::string &bytes);
    } cases[] = {
        {"21 bytes put into the middle", [](std::string &b) { b.insert(TRC_HEADER_SIZE + (b.size() - TRC_HEADER_SIZE) / 2, 21, 'X'); }},
        {"one byte changed in a body", [](std::string &b) { b[TRC_HEADER_SIZE + 40] ^= 0x01; }},
    };
    for (const Case &c : cases) {
        std::string bytes = ntest::slurp(newest);
        c.damage(bytes);
        zeltest::write_file(newest, bytes);
        ASSERT_EQ(ntest::zeltrace(subscribe_args(), log()), 0) << c.what << "\n" << ntest::slurp(log());
        const std::string said = ntest::slurp(log());
        EXPECT_NE(said.find("damaged at offset"), std::string::npos) << c.what << "\n" << said;
        EXPECT_NE(said.find("the rest comes again from the stream"), std::string::npos) << c.what << "\n" << said;
        expect_same_files();
    }

    // A closed newest file: the run is refused and the file left as it is.
    tracing_file_header h = header_of(newest);
    const ACDSN end{0, 0, 999999};
    tracing_close_header(&h, &end, "2026-12-25 12:00:00");
    std::string bytes = ntest::slurp(newest);
    std::memcpy(bytes.data(), &h, sizeof h);
    bytes[TRC_HEADER_SIZE + 40] ^= 0x01;
    zeltest::write_file(newest, bytes);
    EXPECT_EQ(ntest::zeltrace(subscribe_args(), log()), 1);
    const std::string said = ntest::slurp(log());
    EXPECT_NE(said.find("the rebuilt trace cannot be continued"), std::string::npos) << said;
    EXPECT_EQ(ntest::slurp(newest), bytes);
}
