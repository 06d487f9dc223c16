// The publisher resumes only from a frame the source still holds: a trace
// cut back (what a power loss leaves), repaired and written on is refused,
// with the publisher stopped and while it runs, and the stream keeps what
// it had.  Against a real nats-server.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zel/replication.hpp>

#include "harness.h"
#include "one_node.h"
#include "kit.h"

namespace {

using namespace std::chrono_literals;

class PublisherResume : public ntest::OneNodeTest {
protected:
    PublisherResume() : OneNodeTest({"publish"}) {}
    std::string log() const { return OneNodeTest::log("publish"); }
    std::vector<std::string> publish_args(std::vector<std::string> extra = {}) const {
        std::vector<std::string> a = {"publish", src, alias, "--server", node->url(), "--ack-wait", "2000"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    size_t in_stream() const { return ntest::stream_messages(node->url(), stream).size(); }

    // Cuts the newest file in the middle of its third frame from the end
    // and lets repair make it resumable again.
    void cut_and_repair() {
        const std::vector<ntest::Msg> msgs = ntest::trace_messages(src, alias);
        const std::vector<std::string> files = ntest::trace_files(src);
        const std::string newest = src + "/" + files.back();
        std::vector<std::uint64_t> frames;
        for (const ntest::Msg &m : msgs)
            if (m.kind == "record" && m.file == static_cast<std::int32_t>(files.size())) frames.push_back(m.offset);
        ASSERT_GE(frames.size(), 3u);
        ASSERT_EQ(::truncate(newest.c_str(), static_cast<off_t>(frames[frames.size() - 3] + 7)), 0);
        ASSERT_EQ(ntest::zeltrace({"repair", src, alias, "--apply"}, tmp.path() + "/repair.log"), 0)
            << ntest::slurp(tmp.path() + "/repair.log");
    }
};

TEST_F(PublisherResume, AStoppedPublisherRefusesATraceCutUnderTheStream) {
    ntest::write_trace(src, alias, 1000, false);
    ASSERT_EQ(ntest::zeltrace(publish_args({"--once"}), log()), 0);
    const size_t held = in_stream();
    cut_and_repair();
    // Written on: the new frames take the place of the lost ones.
    ntest::write_trace(src, alias, 50, false);
    EXPECT_EQ(ntest::zeltrace(publish_args({"--once"}), log()), 1);
    const std::string said = ntest::slurp(log());
    EXPECT_NE(said.find("is not what the file holds: the frame there differs"), std::string::npos) << said;
    EXPECT_NE(said.find("new stream (--stream NAME)"), std::string::npos) << said;
    EXPECT_EQ(said.find("not published"), std::string::npos) << said;
    EXPECT_EQ(in_stream(), held); // nothing published past, nothing skipped

    // Into a new stream the trace as it is now goes whole.
    ASSERT_EQ(ntest::zeltrace(publish_args({"--once", "--stream", "AGAIN", "--subject", "again"}), log()), 0);
    EXPECT_EQ(ntest::stream_messages(node->url(), "AGAIN").size(), ntest::trace_messages(src, alias).size());
}

TEST_F(PublisherResume, AShorterFileIsRefusedBeforeItGrowsAgain) {
    ntest::write_trace(src, alias, 200, false);
    ASSERT_EQ(ntest::zeltrace(publish_args({"--once"}), log()), 0);
    const size_t held = in_stream();
    cut_and_repair();
    EXPECT_EQ(ntest::zeltrace(publish_args({"--once"}), log()), 1);
    EXPECT_NE(ntest::slurp(log()).find("the file is shorter"), std::string::npos) << ntest::slurp(log());
    EXPECT_EQ(in_stream(), held);
}

TEST_F(PublisherResume, ARunningPublisherStopsWhenTheFileIsCutUnderIt) {
    ntest::write_trace(src, alias, 300, false);
    ntest::Tool pub(publish_args(), log());
    const size_t want = ntest::trace_messages(src, alias).size();
    for (int i = 0; i < 300 && in_stream() < want; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(in_stream(), want);
    cut_and_repair();
    ntest::write_trace(src, alias, 50, false);
    EXPECT_EQ(pub.wait(), 1);
    EXPECT_NE(ntest::slurp(log()).find("is not what the file holds"), std::string::npos) << ntest::slurp(log());
    EXPECT_EQ(in_stream(), want);
}

} // namespace
