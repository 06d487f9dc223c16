// The fixture of the replication tests that need one nats-server node of
// their own: the node's storage and the trace directories in one temporary
// directory (`src` made, `dst` left to the test), the alias and stream the
// tests publish, and, when a test fails, the tools' logs it names printed
// (their first 4000 bytes).
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "kit.h"

namespace ntest {

class OneNodeTest : public ::testing::Test {
protected:
    // shown: the logs (log(name)) printed when the test fails.
    explicit OneNodeTest(std::vector<std::string> shown) : shown_(std::move(shown)) {}

    zeltest::TempDir tmp;
    std::string src = tmp.path() + "/src", dst = tmp.path() + "/dst";
    const std::string alias = "orders", stream = "TRACE_orders";
    std::unique_ptr<Node> node;

    void SetUp() override {
        ::mkdir(src.c_str(), 0755);
        node = std::make_unique<Node>(tmp.path() + "/store", "n0", free_port());
        node->start();
    }
    void TearDown() override {
        if (!HasFailure()) return;
        for (const std::string &name : shown_)
            std::fprintf(stderr, "---- %s.log\n%s", name.c_str(), slurp(log(name)).substr(0, 4000).c_str());
    }
    std::string log(const std::string &name) const { return tmp.path() + "/" + name + ".log"; }

private:
    std::vector<std::string> shown_;
};

} // namespace ntest
