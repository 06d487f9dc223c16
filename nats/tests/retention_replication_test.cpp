// Retention beside replication: the publisher registers the position of the
// last record the stream acknowledged (publish.STREAM), so a purge keeps
// every file the stream may still lack and a later publisher resumes; the
// trace a subscriber rebuilds is purged like any other, keeping what its
// registered consumer needs.  Against a real nats-server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zel/replication.hpp>
#include <zel/tracing.hpp>

#include "harness.h"
#include "one_node.h"
#include "kit.h"

namespace {

class RetentionReplication : public ntest::OneNodeTest {
protected:
    RetentionReplication() : OneNodeTest({"tool"}) {}
    const std::string place = "publish.TRACE_orders";

    void SetUp() override {
        OneNodeTest::SetUp();
        ::mkdir(dst.c_str(), 0755);
    }
    std::string log() const { return OneNodeTest::log("tool"); }
    int publish_once() {
        return ntest::zeltrace({"publish", src, alias, "--server", node->url(), "--ack-wait", "2000", "--once"},
                               log());
    }
    // The last record message of the stream.
    ntest::Msg last_record() const {
        const std::vector<ntest::Msg> msgs = ntest::stream_messages(node->url(), stream);
        for (auto it = msgs.rbegin(); it != msgs.rend(); ++it)
            if (it->kind == "record") return *it;
        return {};
    }
    static std::vector<int> seqs(const std::string &dir) {
        std::vector<int> out;
        for (const std::string &f : ntest::trace_files(dir)) out.push_back(std::stoi(f.substr(f.rfind('_') + 1)));
        return out;
    }
};

TEST_F(RetentionReplication, ThePublisherRegistersWhatTheStreamAcknowledgedAndAPurgeKeepsTheRest) {
    ntest::write_trace(src, alias, 1000, false);
    ASSERT_EQ(publish_once(), 0);
    std::optional<zel::consumer> c = zel::consumers::load(src, alias, place);
    ASSERT_TRUE(c && c->valid);
    ntest::Msg last = last_record();
    EXPECT_EQ(c->pos.seq, last.file);
    EXPECT_EQ(static_cast<std::uint64_t>(c->pos.offset), last.offset);

    // More is written that the stream has not seen; a purge down to one
    // file keeps the file the stream stands in and everything after it.
    const int stood = c->pos.seq;
    ntest::write_trace(src, alias, 1000, false);
    ASSERT_GT(seqs(src).back(), stood + 2);
    zel::purge_policy p;
    p.keep_files = 1;
    p.apply = true;
    const zel::purge_result r = zel::purge(src, alias, p);
    EXPECT_EQ(r.count, stood - 1);
    EXPECT_EQ(seqs(src).front(), stood);

    // The publisher resumes there and brings the stream to the trace's end;
    // its registration follows.
    ASSERT_EQ(publish_once(), 0);
    last = last_record();
    const std::vector<ntest::Msg> want = ntest::trace_messages(src, alias);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(last.file, want.back().file);
    EXPECT_EQ(last.offset, want.back().offset);
    c = zel::consumers::load(src, alias, place);
    ASSERT_TRUE(c && c->valid);
    EXPECT_EQ(c->pos.seq, last.file);
    EXPECT_EQ(static_cast<std::uint64_t>(c->pos.offset), last.offset);
    EXPECT_EQ(ntest::zeltrace({"consumers", src, alias}, log()), 0);
    EXPECT_NE(ntest::slurp(log()).find(place), std::string::npos) << ntest::slurp(log());
}

TEST_F(RetentionReplication, ARebuiltTraceIsPurgedLikeAnyOtherKeepingWhatItsConsumerNeeds) {
    ntest::write_trace(src, alias, 1500, true);
    ASSERT_EQ(publish_once(), 0);
    ASSERT_EQ(ntest::zeltrace({"subscribe", "--server", node->url(), "--stream", stream, dst, alias, "--once"}, log()),
              0)
        << ntest::slurp(log());
    const std::vector<int> files = seqs(dst);
    ASSERT_GE(files.size(), 4u);
    // A consumer of the rebuilt trace stands in its second file.
    {
        zel::reader rd(dst, alias);
        ASSERT_TRUE(rd.seek_sequence(2));
        ASSERT_TRUE(rd.next());
        rd.commit("applier", true);
    }
    EXPECT_EQ(ntest::zeltrace({"purge", dst, alias, "--keep-files", "1"}, log()), 0); // a dry run
    EXPECT_EQ(seqs(dst), files);
    EXPECT_EQ(ntest::zeltrace({"purge", dst, alias, "--keep-files", "1", "--apply"}, log()), 0)
        << ntest::slurp(log());
    EXPECT_EQ(seqs(dst).front(), 2);
    zel::reader rd(dst, alias);
    EXPECT_EQ(rd.resume("applier"), zel::position_status::ok);
    int n = 0;
    while (rd.next()) ++n;
    EXPECT_GT(n, 0);
    // Dropped, the consumer holds nothing more.
    EXPECT_TRUE(zel::consumers::drop(dst, alias, "applier"));
    EXPECT_EQ(ntest::zeltrace({"purge", dst, alias, "--keep-files", "1", "--apply"}, log()), 0);
    EXPECT_EQ(seqs(dst), std::vector<int>{files.back()});
}

} // namespace
