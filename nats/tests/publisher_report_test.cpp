// What the publisher says is exact: its closing count equals what the
// stream received also after retries, of two publishers started together
// only the one that created the stream says so, and a duplicate window the
// server would refuse is refused by the option.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "harness.h"
#include "one_node.h"
#include "kit.h"

namespace {

using namespace std::chrono_literals;

class PublisherReport : public ntest::OneNodeTest {
protected:
    PublisherReport() : OneNodeTest({"publish", "publish2"}) {}
    std::vector<std::string> publish_args(std::vector<std::string> extra = {}) const {
        std::vector<std::string> a = {"publish", src, alias, "--server", node->url(), "--ack-wait", "2000"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // Records and headers the stream holds.
    std::pair<size_t, size_t> in_stream() const {
        size_t records = 0, headers = 0;
        for (const ntest::Msg &m : ntest::stream_messages(node->url(), stream)) ++(m.kind == "record" ? records : headers);
        return {records, headers};
    }
    // "published N records and M file headers" of a publisher's log.
    static std::pair<size_t, size_t> said(const std::string &log_text) {
        std::smatch m;
        static const std::regex re("published ([0-9]+) records and ([0-9]+) file headers");
        if (!std::regex_search(log_text, m, re)) return {SIZE_MAX, SIZE_MAX};
        return {std::stoul(m[1]), std::stoul(m[2])};
    }
    static size_t count(const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
};

TEST_F(PublisherReport, TheClosingCountIsWhatTheStreamReceivedAfterRetries) {
    ntest::Appender writer(src, alias, 2000);
    ntest::Tool pub(publish_args({"--window", "64"}), log("publish"));
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (in_stream().first < 20 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    // Killed with messages in flight, twice: some are stored without their
    // acknowledgement reaching the publisher.
    for (int round = 0; round < 2; ++round) {
        node->kill(SIGKILL);
        std::this_thread::sleep_for(2500ms);
        node->start();
        std::this_thread::sleep_for(700ms);
    }
    writer.stop();
    const size_t want = ntest::trace_messages(src, alias).size();
    const auto until2 = std::chrono::steady_clock::now() + 30s;
    for (auto n = in_stream(); n.first + n.second < want && std::chrono::steady_clock::now() < until2; n = in_stream())
        std::this_thread::sleep_for(300ms);
    pub.kill(SIGTERM); // and waits for it to end
    const std::string text = ntest::slurp(log("publish"));
    EXPECT_NE(text.find("trying again"), std::string::npos);
    const auto held = in_stream();
    EXPECT_EQ(held.first + held.second, want);
    EXPECT_EQ(said(text), held) << text;
}

TEST_F(PublisherReport, OfTwoPublishersStartedTogetherOnlyTheCreatorSaysSo) {
    ntest::write_trace(src, alias, 60);
    ntest::Tool a(publish_args({"--once"}), log("publish"));
    ntest::Tool b(publish_args({"--once"}), log("publish2"));
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
    const std::string ta = ntest::slurp(log("publish")), tb = ntest::slurp(log("publish2"));
    EXPECT_EQ(count(ta, "created stream " + stream) + count(tb, "created stream " + stream), 1u) << ta << tb;
    // Together they put every message in once.
    const auto held = in_stream();
    EXPECT_EQ(held.first + held.second, ntest::trace_messages(src, alias).size());
    const auto sa = said(ta), sb = said(tb);
    EXPECT_EQ(sa.first + sb.first, held.first);
    EXPECT_EQ(sa.second + sb.second, held.second);
}

TEST_F(PublisherReport, ADuplicateWindowTheServerRefusesIsRefusedByTheOption) {
    ntest::write_trace(src, alias, 5);
    for (const char *ms : {"0", "99", "-5"}) {
        EXPECT_EQ(ntest::zeltrace(publish_args({"--once", "--duplicate-window", ms}), log("publish")), 2) << ms;
        EXPECT_NE(ntest::slurp(log("publish")).find("--duplicate-window"), std::string::npos);
    }
    EXPECT_EQ(ntest::zeltrace(publish_args({"--once", "--duplicate-window", "100"}), log("publish")), 0)
        << ntest::slurp(log("publish"));
}

} // namespace
