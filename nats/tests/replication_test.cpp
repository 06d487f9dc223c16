// A trace published to a JetStream stream and rebuilt from it, against real
// nats-server processes: one node for the plain cases, a cluster of three
// with a stream of three replicas for a node that fails.  The verdicts:
// the stream holds every frame and file header of the trace exactly once
// and in order, and every rebuilt file is the source file byte for byte.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include <zel/replication.hpp>

#include "harness.h"
#include "kit.h"

namespace {

using namespace std::chrono_literals;
using ntest::Msg;

// ---- names -------------------------------------------------------------------

TEST(SubjectNames, EveryNameIsOneTokenAndComesBack) {
    // The expected tokens are uppercase percent escapes taken byte by byte: the dot is byte 2E, so
    // "a.b" gives "a%2Eb", and the accented letter is two UTF-8 bytes, so it gives "%C3%A9". The
    // percent sign is escaped too, or decoding would be ambiguous. The empty name becomes "%00"
    // because a subject token can't be empty.
    const struct {
        std::string name, token;
    } cases[] = {
        {"ORDERS", "ORDERS"},         {"order_items-2", "order_items-2"},
        {"a.b", "a%2Eb"},             {"*", "%2A"},
        {">", "%3E"},                 {"two words", "two%20words"},
        {"100%", "100%25"},           {"", "%00"},
        {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},
    };
    // Each case runs in both directions. The flag starts false, so decoding must set it itself to
    // pass.
    for (const auto &c : cases) {
        EXPECT_EQ(zel::subject_token(c.name), c.token) << c.name;
        bool ok = false;
        EXPECT_EQ(zel::subject_name(c.token, &ok), c.name) << c.token;
        EXPECT_TRUE(ok) << c.token;
    }
    // A name has one accepted spelling. Lowercase hex is refused, and so is "%41", since "A" needs
    // no escape; "%" and "%4" are cut short, and "%00" stands only as a whole token. The flag
    // starts true here, so the refusal has to clear it.
    for (const char *bad : {"a.b", "%2e", "%41", "%", "%4", "a%00", ""}) {
        bool ok = true;
        zel::subject_name(bad, &ok);
        EXPECT_FALSE(ok) << bad;
    }
    // The dot inside the last name is escaped while the separators stay plain, so under the prefix
    // "trace" a record subject has four tokens whatever the names contain. A header subject has
    // three, so the two can't coincide.
    EXPECT_EQ(zel::record_subject("trace", "ora 1", "SALES", "a.b"), "trace.ora%201.SALES.a%2Eb");
    EXPECT_EQ(zel::header_subject("trace", "ora1"), "trace.ora1._header");
    // A prefix may span several tokens, so inner dots are allowed; empty tokens, wildcards and
    // spaces are not.
    EXPECT_TRUE(zel::valid_prefix("zel.trace"));
    for (const char *bad : {"", ".a", "a.", "a..b", "a.*", "a b", "a.>"}) EXPECT_FALSE(zel::valid_prefix(bad)) << bad;
}

// ---- fixtures ------------------------------------------------------------------

std::vector<Msg> without_header_payloads(std::vector<Msg> v) {
    // Works on its own copy and empties the data without dropping messages, so counts and indexes
    // still match the list passed in.
    for (Msg &m : v)
        if (m.kind != "record") m.data.clear();
    return v;
}

// Starts no server by itself: a case calls start_nodes() first, because the argument builders and
// in_stream() take their addresses from `nodes`. Member order matters: `tmp` comes before the
// paths built from it, and `nodes` after it, so the nodes are destroyed before the directory that
// holds their stores.
class Replication : public ::testing::Test {
protected:
    zeltest::TempDir tmp;
    std::string src = tmp.path() + "/src", dst = tmp.path() + "/dst";
    // publish_args() names no stream, so this must equal the name the publisher derives from the
    // alias; otherwise in_stream() and the subscriber would look at a different stream.
    const std::string alias = "orders", stream = "TRACE_orders";
    std::vector<std::unique_ptr<ntest::Node>> nodes;

    void SetUp() override { ::mkdir(src.c_str(), 0755); }
    // What the tools said, for the verdict of a failed case.
    void TearDown() override {
        if (!HasFailure()) return;
        for (const char *name : {"publish", "subscribe"})
            std::fprintf(stderr, "---- %s.log\n%s", name, ntest::slurp(log(name)).substr(0, 4000).c_str());
    }

    // Ports are drawn for the whole group first, because a node is built with the cluster ports of
    // its peers. With n = 3, node 1 gets cports[0] and cports[2]. A single node gets cluster port
    // 0 and no peers. Starting waits until all nodes are built.
    void start_nodes(int n) {
        std::vector<int> ports, cports;
        for (int i = 0; i < n; ++i) {
            ports.push_back(ntest::free_port());
            cports.push_back(n > 1 ? ntest::free_port() : 0);
        }
        for (int i = 0; i < n; ++i) {
            std::vector<int> peers;
            for (int j = 0; j < n; ++j)
                if (j != i) peers.push_back(cports[static_cast<size_t>(j)]);
            nodes.push_back(std::make_unique<ntest::Node>(tmp.path() + "/store" + std::to_string(i), "n" + std::to_string(i),
                                                          ports[static_cast<size_t>(i)], cports[static_cast<size_t>(i)], peers));
        }
        for (auto &node : nodes) node->start();
    }

    // Joins the URLs with commas, without one in front of the first. Listing the whole cluster
    // lets a client reach another node when one is down.
    std::string servers() const {
        std::string s;
        for (const auto &node : nodes) s += (s.empty() ? "" : ",") + node->url();
        return s;
    }
    std::string log(const char *name) const { return tmp.path() + "/" + name + ".log"; }

    std::vector<std::string> publish_args(std::vector<std::string> extra = {}) const {
        std::vector<std::string> a = {"publish", src, alias, "--server", servers(), "--ack-wait", "2000"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    std::vector<std::string> subscribe_args(std::vector<std::string> extra = {}) const {
        // The stream name sits at index 4, and SubscriberRefusesATraceItDidNotBuild overwrites it
        // there. Keep that position when adding arguments; `extra` goes behind them.
        std::vector<std::string> a = {"subscribe", "--server", servers(), "--stream", stream, dst, alias};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    // Reads the stream again on each call, which is what lets the waiting loops poll it.
    std::vector<Msg> in_stream() const { return without_header_payloads(ntest::stream_messages(servers(), stream)); }

    // The stream holds the trace's messages exactly once and in order.
    void expect_stream_is_trace() const {
        const std::vector<Msg> want = ntest::trace_messages(src, alias);
        const std::vector<Msg> have = in_stream();
        // The sizes are compared first so that the index in the loop is valid for both lists. A
        // fatal failure here leaves this helper but not the calling test, which carries on with
        // its next line.
        ASSERT_EQ(have.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(have[i], want[i]) << "message " << i << " " << want[i].id;
    }

    // Waits until the stream holds the whole trace (a publisher still runs).
    void await_stream_is_trace(std::chrono::seconds limit = 30s) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        // The target is counted once, so the writer has to be stopped before this is called.
        // Running out of time is no failure in itself: the comparison that follows gives the
        // verdict, and it also catches a stream holding too many messages.
        const size_t want = ntest::trace_messages(src, alias).size();
        while (in_stream().size() < want && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
        expect_stream_is_trace();
    }

    void expect_same_files() const {
        const std::vector<std::string> files = ntest::trace_files(src);
        ASSERT_EQ(ntest::trace_files(dst), files);
        // With fewer than three files the case would hardly exercise the change from one file to
        // the next.
        ASSERT_GE(files.size(), 3u);
        for (const std::string &f : files)
            EXPECT_TRUE(ntest::slurp(src + "/" + f) == ntest::slurp(dst + "/" + f)) << f << " differs";
    }
};

// ---- one node ------------------------------------------------------------------

TEST_F(Replication, SeveralFilesArePublishedAndRebuiltByteForByte) {
    start_nodes(1);
    ntest::write_trace(src, alias, 600);
    ASSERT_EQ(ntest::zeltrace(publish_args({"--once"}), log("publish")), 0);
    // Checked before subscribing, so that a failure can be put down to the publisher rather than
    // the subscriber.
    expect_stream_is_trace();
    ASSERT_EQ(ntest::zeltrace(subscribe_args({"--once"}), log("subscribe")), 0);
    expect_same_files();
    // The rebuilt trace reads like the source.
    EXPECT_EQ(ntest::trace_messages(dst, alias), ntest::trace_messages(src, alias));

    // Running both again adds nothing.
    const size_t held = in_stream().size();
    const std::string last = ntest::slurp(dst + "/orders_000001.trc");
    ASSERT_EQ(ntest::zeltrace(publish_args({"--once"}), log("publish")), 0);
    ASSERT_EQ(ntest::zeltrace(subscribe_args({"--once"}), log("subscribe")), 0);
    // Compared with the count taken before the second run, so a message stored twice would show.
    EXPECT_EQ(in_stream().size(), held);
    expect_same_files();
}

// Records near the largest body among small ones: a round's messages wait
// for the client up to a few hundred KiB of theirs, then go.
TEST_F(Replication, LargeRecordsAmongSmallOnesAreRebuiltByteForByte) {
    start_nodes(1);
    {
        zel::writer w(src, alias, {.size = "64K", .flush_each = true});
        w.set_extract(zel::dsn{0, 1, 1000}, "2026-12-24 12:00:00");
        for (int i = 0; i < 60; ++i) {
            zel::record r;
            r.schema = "SALES";
            r.object = "ORDERS";
            r.timestamp = "2026-12-24 12:00:00";
            r.command = 2;
            // Three records of 60000 bytes are followed by one of 40, which makes 45 large and 15
            // small ones. A large record is split into 20 columns of 3000 bytes, numbered 2 to 21;
            // a small one has a single column of 40.
            const std::size_t size = i % 4 == 3 ? 40 : 60000;
            // The record's number keeps the bodies distinct: the fill letter repeats after 26
            // records, so records 0 and 26 both carry "a".
            r.columns.push_back({.colno = 1, .value = std::to_string(i)});
            // A column value holds at most a few KiB: a large record has many.
            for (std::size_t at = 0; at < size; at += 3000)
                r.columns.push_back({.colno = static_cast<std::int16_t>(2 + at / 3000),
                                     .value = std::string(std::min<std::size_t>(3000, size - at),
                                                          static_cast<char>('a' + i % 26))});
            // Commit positions rise from 1001 to 1060, between the 1000 given to set_extract() and
            // the 1100 given to close().
            r.commit_dsn = zel::dsn{0, 1, static_cast<uint32_t>(1001 + i)};
            w.append(r);
        }
        w.close(zel::dsn{0, 1, 1100}, "2026-12-24 13:00:00");
    }
    ASSERT_EQ(ntest::zeltrace(publish_args({"--once"}), log("publish")), 0);
    expect_stream_is_trace();
    ASSERT_EQ(ntest::zeltrace(subscribe_args({"--once"}), log("subscribe")), 0);
    expect_same_files();
}

TEST_F(Replication, SubscriberResumesAfterWhatItsFilesHold) {
    start_nodes(1);
    ntest::write_trace(src, alias, 400, false); // the newest file stays current
    ASSERT_EQ(ntest::zeltrace(publish_args({"--once"}), log("publish")), 0);
    ASSERT_EQ(ntest::zeltrace(subscribe_args({"--once"}), log("subscribe")), 0);
    expect_same_files();
    const std::string newest = dst + "/" + ntest::trace_files(dst).back();
    // Measured on the intact file. It stays right for later rounds because a passing round
    // rebuilds the file to this size.
    const off_t size = static_cast<off_t>(ntest::slurp(newest).size());
    // Killed in the middle of a frame, in the middle of the header, before
    // the file was created.
    for (const off_t cut : {size - 7, off_t{1000}, off_t{-1}}) {
        // A negative value is a marker for removing the file, not a length.
        if (cut < 0) ASSERT_EQ(std::remove(newest.c_str()), 0);
        else ASSERT_EQ(::truncate(newest.c_str(), cut), 0);
        ASSERT_EQ(ntest::zeltrace(subscribe_args({"--once"}), log("subscribe")), 0) << cut;
        expect_same_files();
    }
}

TEST_F(Replication, SubscriberRefusesATraceItDidNotBuild) {
    start_nodes(1);
    ntest::write_trace(src, alias, 300);
    ASSERT_EQ(ntest::zeltrace(publish_args({"--once"}), log("publish")), 0);
    // A trace of the alias without an origin: someone else's.
    ::mkdir(dst.c_str(), 0755);
    const std::string theirs = ntest::slurp(src + "/orders_000001.trc");
    // The temporary stream is destroyed at the end of this statement, so the bytes are written out
    // before the subscriber starts.
    std::ofstream(dst + "/orders_000001.trc", std::ios::binary) << theirs.substr(0, 5000);
    EXPECT_EQ(ntest::zeltrace(subscribe_args({"--once"}), log("subscribe")), 2);
    // The exit code alone would not show that the foreign file was left as it was.
    EXPECT_EQ(ntest::slurp(dst + "/orders_000001.trc"), theirs.substr(0, 5000));
    // A trace built from another stream.
    std::remove((dst + "/orders_000001.trc").c_str());
    // With the foreign file gone, this run builds a trace from TRACE_orders, which the run against
    // OTHER must then refuse.
    ASSERT_EQ(ntest::zeltrace(subscribe_args({"--once"}), log("subscribe")), 0);
    // (Streams take disjoint subjects: the second one under another prefix.)
    ASSERT_EQ(ntest::zeltrace(publish_args({"--once", "--stream", "OTHER", "--subject", "other"}), log("publish")), 0);
    std::vector<std::string> other = subscribe_args({"--once", "--subject", "other"});
    other[4] = "OTHER";
    EXPECT_EQ(ntest::zeltrace(other, log("subscribe")), 2);
    expect_same_files();
}

TEST_F(Replication, DamageIsReportedAndPassedOverUnlessAskedToStop) {
    start_nodes(1);
    ntest::write_trace(src, alias, 400);
    // Taken while the trace is still whole; the damaged frame is removed from this list below.
    std::vector<Msg> want = without_header_payloads(ntest::trace_messages(src, alias));
    // Break the closer of the second frame of file 2.
    size_t hit = 0;
    // Finds the index of the second record message of file 2. `seen` advances just for records of
    // that file, because the conditions before it short-circuit.
    for (size_t i = 0, seen = 0; i < want.size(); ++i)
        if (want[i].kind == "record" && want[i].file == 2 && ++seen == 2) hit = i;
    ASSERT_GT(hit, 0u);
    const std::string file2 = src + "/orders_000002.trc";
    {
        std::fstream f(file2, std::ios::in | std::ios::out | std::ios::binary);
        // The next message's offset is where the damaged frame ends, provided that message is a
        // record of the same file. Going back one bracket gives the start of the closer, and the
        // byte overwritten is the one 4 further on. The file keeps its size, which the size check
        // below relies on.
        f.seekp(static_cast<std::streamoff>(want[hit + 1].offset - TRC_BRACKET_SIZE + 4));
        f.put('X');
    }
    // Copied before the erase, after which `hit` is the index of the message behind the damage.
    const Msg lost = want[hit];
    want.erase(want.begin() + static_cast<std::ptrdiff_t>(hit));

    // Publishes to a stream of its own, so TRACE_orders is still empty for the run that passes
    // over the damage. `hit` is also the number of messages before the damaged one: index 42 would
    // mean messages 0 to 41 were sent.
    EXPECT_EQ(ntest::zeltrace(publish_args({"--once", "--stream", "STOPS", "--subject", "stops", "--stop-at-damage"}),
                              log("publish")),
              1);
    // It stopped right before the damage: everything before it is there.
    EXPECT_EQ(ntest::stream_messages(servers(), "STOPS").size(), hit);
    ASSERT_EQ(ntest::zeltrace(publish_args({"--once"}), log("publish")), 0);
    EXPECT_NE(ntest::slurp(log("publish")).find("damage at offset"), std::string::npos);
    EXPECT_EQ(in_stream(), want);

    // The rebuilt file holds the other frames whole, at offsets of its own.
    ASSERT_EQ(ntest::zeltrace(subscribe_args({"--once"}), log("subscribe")), 0);
    EXPECT_EQ(ntest::zeltrace({"check", dst, alias}, log("check")), 0);
    // Bodies alone are compared, since the frames behind the lost one sit at lower offsets in the
    // rebuilt file.
    std::vector<std::string> want_bodies, have_bodies;
    for (const Msg &m : want)
        if (m.kind == "record") want_bodies.push_back(m.data);
    for (const Msg &m : ntest::trace_messages(dst, alias))
        if (m.kind == "record") have_bodies.push_back(m.data);
    EXPECT_EQ(have_bodies, want_bodies);
    const std::string rebuilt = ntest::slurp(dst + "/orders_000002.trc");
    // The rebuilt file is shorter by exactly one frame: the lost body plus its framing.
    EXPECT_EQ(rebuilt.size() + lost.data.size() + TRC_FRAME_OVERHEAD, ntest::slurp(file2).size());
    for (const std::string &f : ntest::trace_files(src)) {
        if (f != "orders_000002.trc") {
            EXPECT_TRUE(ntest::slurp(src + "/" + f) == ntest::slurp(dst + "/" + f)) << f;
        }
    }
}

TEST_F(Replication, AGapInTheTraceTravelsAsAGap) {
    start_nodes(1);
    ntest::write_trace(src, alias, 400);
    std::vector<Msg> want = without_header_payloads(ntest::trace_messages(src, alias));
    const std::vector<std::string> files = ntest::trace_files(src);
    // Six files leave at least two, 5 and 6, to appear behind the gap.
    ASSERT_GE(files.size(), 6u);
    // Files 1 to 3 are published; then the files after 4 appear, file 4 never.
    const std::string aside = tmp.path() + "/aside";
    ::mkdir(aside.c_str(), 0755);
    // Index 3 is file 4, so files 1 to 3 stay in place.
    for (size_t i = 3; i < files.size(); ++i)
        ASSERT_EQ(std::rename((src + "/" + files[i]).c_str(), (aside + "/" + files[i]).c_str()), 0);
    const std::vector<std::string> stops = {"--stream", "STOPS", "--subject", "stops"};
    ASSERT_EQ(ntest::zeltrace(publish_args({"--once", stops[0], stops[1], stops[2], stops[3]}), log("stops")), 0);
    // The message count of files 1 to 3. It tells when the running publisher has sent all it can
    // see, and later that the stopped one added nothing.
    const size_t first_part = ntest::stream_messages(servers(), "STOPS").size();
    {
        ntest::Tool pub(publish_args(), log("publish"));
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (in_stream().size() < first_part && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(50ms);
        // Starts at index 4, so file 4 stays aside for good.
        for (size_t i = 4; i < files.size(); ++i)
            ASSERT_EQ(std::rename((aside + "/" + files[i]).c_str(), (src + "/" + files[i]).c_str()), 0);
        std::erase_if(want, [](const Msg &m) { return m.file == 4; });
        while (in_stream().size() < want.size() && std::chrono::steady_clock::now() < until + 20s)
            std::this_thread::sleep_for(50ms);
        pub.kill(SIGTERM);
    }
    EXPECT_NE(ntest::slurp(log("publish")).find("has a gap here"), std::string::npos);
    EXPECT_EQ(in_stream(), want);
    ASSERT_EQ(ntest::zeltrace(subscribe_args({"--once"}), log("subscribe")), 0);
    // The source directory lacks file 4 now, so the rebuilt one must lack it too.
    expect_same_files();

    // Asked to stop at damage, a publisher that meets the gap adds nothing.
    EXPECT_EQ(ntest::zeltrace(publish_args({"--once", "--stop-at-damage", stops[0], stops[1], stops[2], stops[3]}),
                              log("stops")),
              1);
    EXPECT_EQ(ntest::stream_messages(servers(), "STOPS").size(), first_part);
}

TEST_F(Replication, PublisherKilledAtRandomMomentsWhileTheWriterAppends) {
    start_nodes(1);
    std::mt19937 rnd(std::random_device{}());
    {
        ntest::Appender writer(src, alias, 300);
        for (int k = ntest::env_count("ZEL_REPLICATION_KILLS", 8); k > 0; --k) {
            ntest::Tool pub(publish_args(), log("publish"));
            // Between 20 and 219 ms, so a kill may fall in startup, in resuming or in the middle
            // of sending.
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + rnd() % 200));
            pub.kill(SIGKILL);
        }
        writer.stop();
        // Makes sure the kills met a trace of some length.
        EXPECT_GT(writer.count(), 100);
    }
    ASSERT_EQ(ntest::zeltrace(publish_args({"--once"}), log("publish")), 0);
    // A publisher that resumed too early would leave duplicates and one that resumed too late a
    // hole; the comparison catches both.
    expect_stream_is_trace();
    ASSERT_EQ(ntest::zeltrace(subscribe_args({"--once"}), log("subscribe")), 0);
    expect_same_files();
}

TEST_F(Replication, SubscriberKilledAtRandomMomentsWhileRecordsArrive) {
    start_nodes(1);
    std::mt19937 rnd(std::random_device{}());
    // A reader follows the rebuilt trace live from its first frame, until it
    // has as many records as the source (known once the writer stops).
    std::atomic<size_t> wanted{SIZE_MAX};
    // Filled by the follower thread without a lock, so the test may read it only after the join.
    std::vector<std::string> followed;
    std::thread follower([&] {
        const auto until = std::chrono::steady_clock::now() + 60s;
        std::optional<zel::reader> rd;
        while (!rd && std::chrono::steady_clock::now() < until) {
            try {
                // Opening throws until the subscriber has created a trace to read, hence the retry
                // up to the deadline.
                rd.emplace(dst, alias);
            } catch (const zel::error &) {
                std::this_thread::sleep_for(20ms);
            }
        }
        if (!rd) return;
        rd->search_file(zel::dsn::unset());
        rd->seek_offset(TRC_FIRST_FRAME_OFFSET);
        while (followed.size() < wanted && std::chrono::steady_clock::now() < until) {
            // An empty result means no further frame yet, not the end, as the trace is still being
            // rebuilt.
            if (std::optional<zel::frame> f = rd->next_frame()) followed.push_back(f->body);
            else std::this_thread::sleep_for(2ms);
        }
    });
    // A failed ASSERT returns from the test, and destroying a thread that is still joinable would
    // terminate the process. Setting `wanted` to 0 ends the reading loop at once; a follower still
    // trying to open the trace ends at its deadline. Declared after the thread and the data it
    // uses, this is destroyed before them.
    struct Join {
        std::thread &t;
        std::atomic<size_t> &wanted;
        ~Join() {
            if (wanted == SIZE_MAX) wanted = 0; // a verdict came early
            if (t.joinable()) t.join();
        }
    } join{follower, wanted};
    {
        ntest::Appender writer(src, alias, 300);
        ntest::Tool pub(publish_args(), log("publish"));
        for (int k = ntest::env_count("ZEL_REPLICATION_KILLS", 8); k > 0; --k) {
            ntest::Tool sub(subscribe_args(), log("subscribe"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + rnd() % 200));
            sub.kill(SIGKILL);
        }
        writer.stop();
        await_stream_is_trace();
        pub.kill(SIGTERM);
    }
    std::vector<std::string> bodies;
    for (const Msg &m : ntest::trace_messages(src, alias))
        if (m.kind == "record") bodies.push_back(m.data);
    // Gives the follower its stopping point; until now it could not tell a pause from the end.
    wanted = bodies.size();
    ASSERT_EQ(ntest::zeltrace(subscribe_args({"--once"}), log("subscribe")), 0);
    expect_same_files();
    // Has to come before `followed` is read; the guard then finds nothing left to join.
    follower.join();
    EXPECT_TRUE(followed == bodies) << followed.size() << " records followed of " << bodies.size();
}

TEST_F(Replication, PublisherWaitsForAnUnreachableStreamAndCatchesUp) {
    start_nodes(1);
    ntest::Appender writer(src, alias, 300);
    ntest::Tool pub(publish_args(), log("publish"));
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (in_stream().size() < 10 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    nodes[0]->kill(SIGKILL);
    // The writer goes on meanwhile, longer than a message waits for its
    // acknowledgement (--ack-wait 2000).
    std::this_thread::sleep_for(3s);
    nodes[0]->start();
    std::this_thread::sleep_for(300ms);
    writer.stop();
    await_stream_is_trace();
    pub.kill(SIGTERM);
    // Shows that the publisher did meet the outage, so the catch-up was really tested.
    EXPECT_NE(ntest::slurp(log("publish")).find("trying again"), std::string::npos);
    ASSERT_EQ(ntest::zeltrace(subscribe_args({"--once"}), log("subscribe")), 0);
    expect_same_files();
}

// ---- a cluster of three ------------------------------------------------------------

TEST_F(Replication, ClusterNodeKilledAndRestartedDuringPublishing) {
    start_nodes(3);
    ntest::Appender writer(src, alias, 300);
    // With three replicas, the two nodes left after the kill still form a majority, so the stream
    // can go on accepting messages.
    ntest::Tool pub(publish_args({"--replicas", "3"}), log("publish"));
    std::this_thread::sleep_for(1500ms);
    std::mt19937 rnd(std::random_device{}());
    // A random choice, so over many runs both the stream's leader and a follower get killed.
    const size_t victim = rnd() % 3;
    nodes[victim]->kill(SIGKILL);
    std::this_thread::sleep_for(1500ms);
    nodes[victim]->start();
    std::this_thread::sleep_for(500ms);
    writer.stop();
    await_stream_is_trace(40s);
    pub.kill(SIGTERM);
    ASSERT_EQ(ntest::zeltrace(subscribe_args({"--once"}), log("subscribe")), 0);
    expect_same_files();
}

} // namespace
