// publish --stop-at-damage follows a writer process that rotates tiny files
// hundreds of times: between the writer's closing of a file and its
// creating the next the publisher finds a closed newest file without a
// successor, which is no gap; it never stops, and the stream holds every
// message of the trace once, in order.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "harness.h"
#include "kit.h"

namespace {

constexpr int kRecords = 700;

zel::record numbered(int n) {
    zel::record r;
    r.timestamp = "2026-12-24 12:00:00";
    r.sequence = n;
    r.tx_index = 0;
    r.schema = "SALES";
    r.object = "ORDERS";
    r.tx_id = "tx" + std::to_string(n);
    r.commit_dsn = zel::dsn{0, 1, static_cast<std::uint32_t>(n)};
    return r;
}

// The writer, in a process of its own: files of a header and a frame or
// two, each record flushed, a short pause between records.
pid_t start_writer(const std::string &dir, const std::string &alias) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    int rc = 0;
    try {
        zel::writer_options o;
        o.size_limit = 2130;
        o.flush_each = true;
        zel::writer w(dir, alias, o);
        const timespec pace = {0, 200000};
        for (int n = 1; n <= kRecords; ++n) {
            rc |= w.append(numbered(n)) ? 0 : 1;
            nanosleep(&pace, nullptr);
        }
    } catch (...) {
        rc = 3;
    }
    _exit(rc);
}

TEST(LiveRotation, PublishStopAtDamageFollowsEveryRotation) {
    zeltest::TempDir tmp;
    const std::string src = tmp.path() + "/src", alias = "orders", log = tmp.path() + "/publish.log";
    ::mkdir(src.c_str(), 0755);
    ntest::Node node(tmp.path() + "/store", "n0", ntest::free_port());
    node.start();

    // The first file exists before the publisher starts.
    {
        zel::writer_options o;
        o.size_limit = 2130;
        zel::writer w(src, alias, o);
    }
    const pid_t writer = start_writer(src, alias);
    ntest::Tool pub({"publish", src, alias, "--server", node.url(), "--ack-wait", "2000", "--stop-at-damage"}, log);
    int st = 0;
    ASSERT_EQ(waitpid(writer, &st, 0), writer);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_GE(ntest::trace_files(src).size(), 500u);

    // Caught up: the stream holds the trace's messages (checked until they
    // are all there, for at most a minute), and the publisher still runs.
    const std::vector<ntest::Msg> want = ntest::trace_messages(src, alias);
    std::vector<ntest::Msg> have;
    for (int tries = 0; tries < 600; ++tries) {
        have = ntest::stream_messages(node.url(), "TRACE_" + alias);
        if (have.size() >= want.size()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(pub.wait_for(std::chrono::milliseconds(200)), -1) << ntest::slurp(log);
    const std::string said = ntest::slurp(log);
    EXPECT_EQ(said.find("gap"), std::string::npos) << said;
    ASSERT_EQ(have.size(), want.size()) << said;
    for (size_t i = 0; i < want.size(); ++i) {
        if (want[i].kind != "record") continue; // header payloads differ in form
        ASSERT_EQ(have[i], want[i]) << "message " << i;
    }
}

} // namespace
