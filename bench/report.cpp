// zel_bench_report IN.json [OUT.json]: the table of a zel_bench run.
//
// Benchmarks are named "<workload>/<impl>[/...]".  For every workload (and
// thread count) it prints records/s and MB/s of each implementation and
// the ratios of the library's rate to each baseline's (above 1: the library
// is faster), then the follow latency and the verdict on the targets.  The
// same figures go to OUT.json when given.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

struct Row {
    std::string workload, impl;
    int threads = 1;
    double items = 0, bytes = 0, real_ms = 0;
    std::map<std::string, double> counters;
    std::string error;
};

std::string key(const Row &r) {
    return r.threads > 1 ? r.workload + " x" + std::to_string(r.threads) : r.workload;
}

std::vector<Row> load(const json &doc) {
    std::map<std::string, Row> median, single;
    std::vector<std::string> order;
    for (const json &b : doc.at("benchmarks")) {
        std::string name = b.value("run_name", b.value("name", ""));
        size_t slash = name.find('/');
        if (slash == std::string::npos) continue;
        size_t end = name.find('/', slash + 1);
        Row r;
        r.workload = name.substr(0, slash);
        r.impl = name.substr(slash + 1, end == std::string::npos ? std::string::npos : end - slash - 1);
        r.threads = b.value("threads", 1);
        r.items = b.value("items_per_second", 0.0);
        r.bytes = b.value("bytes_per_second", 0.0);
        r.real_ms = b.value("real_time", 0.0);
        if (b.value("error_occurred", false)) r.error = b.value("error_message", "error");
        for (const char *c : {"p50_us", "p99_us", "max_us", "call_p50_us", "call_p99_us", "files"})
            if (b.contains(c)) r.counters[c] = b[c].get<double>();
        std::string id = key(r) + "|" + r.impl;
        std::string run_type = b.value("run_type", "iteration");
        if (run_type == "aggregate" && b.value("aggregate_name", "") == "median") {
            median[id] = r;
        } else if (run_type == "iteration" && !single.count(id)) {
            single[id] = r;
        } else if (run_type == "iteration" && !r.error.empty()) {
            single[id] = r;
        }
        if (std::find(order.begin(), order.end(), id) == order.end()) order.push_back(id);
    }
    std::vector<Row> rows;
    for (const std::string &id : order) {
        auto m = median.find(id);
        const Row &r = m != median.end() ? m->second : single[id];
        if (single.count(id) && !single[id].error.empty()) {
            Row e = r;
            e.error = single[id].error;
            rows.push_back(e);
        } else {
            rows.push_back(r);
        }
    }
    return rows;
}

const Row *find(const std::vector<Row> &rows, const std::string &k, const char *impl) {
    for (const Row &r : rows)
        if (key(r) == k && r.impl == impl && r.error.empty()) return &r;
    return nullptr;
}

double ratio(const Row *lib, const Row *base) {
    if (!lib || !base || base->items <= 0) return 0;
    return lib->items / base->items;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s IN.json [OUT.json]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1]);
    json doc = json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.contains("benchmarks")) {
        fprintf(stderr, "%s: not a benchmark result\n", argv[1]);
        return 2;
    }
    std::vector<Row> rows = load(doc);
    json out = {{"context", doc.value("context", json::object())}, {"workloads", json::array()}};

    printf("%-30s %-8s %14s %10s %10s %10s %10s %10s\n", "workload", "impl", "records/s", "MB/s", "vs floor",
           "vs raw", "vs sqlite", "vs nats");
    std::string last;
    for (const Row &r : rows) {
        std::string k = key(r);
        if (k.rfind("follow", 0) == 0 || k.rfind("replicate", 0) == 0) continue;
        if (k != last && !last.empty()) printf("\n");
        last = k;
        json j = {{"workload", k}, {"impl", r.impl}, {"threads", r.threads}};
        if (!r.error.empty()) {
            printf("%-30s %-8s  FAILED: %s\n", k.c_str(), r.impl.c_str(), r.error.c_str());
            j["error"] = r.error;
            out["workloads"].push_back(j);
            continue;
        }
        // Positioning workloads count files or frames passed, not bytes.
        if (r.bytes > 0) {
            printf("%-30s %-8s %14.0f %10.1f", k.c_str(), r.impl.c_str(), r.items, r.bytes / 1e6);
            j["mb_per_second"] = r.bytes / 1e6;
        } else {
            printf("%-30s %-8s %14.0f %10s", k.c_str(), r.impl.c_str(), r.items, "-");
        }
        j["records_per_second"] = r.items;
        if (r.impl == "library") {
            for (const char *base : {"floor", "raw", "sqlite", "nats"}) {
                const Row *b = find(rows, k, base);
                double x = ratio(&r, b);
                if (b) {
                    printf(" %9.2fx", x);
                    j[std::string("vs_") + base] = x;
                } else {
                    printf(" %10s", "-");
                }
            }
        }
        printf("\n");
        out["workloads"].push_back(j);
    }

    const Row *follow = nullptr;
    for (const Row &r : rows)
        if (r.workload.rfind("follow", 0) == 0) follow = &r;
    printf("\nfollow latency (append returned -> record read in another process)\n");
    if (follow && follow->error.empty()) {
        auto c = follow->counters;
        printf("  median %.1f us   p99 %.1f us   max %.1f us   (from the append call: median %.1f us, p99 %.1f us)\n",
               c["p50_us"], c["p99_us"], c["max_us"], c["call_p50_us"], c["call_p99_us"]);
        out["follow"] = {{"p50_us", c["p50_us"]},         {"p99_us", c["p99_us"]},
                         {"max_us", c["max_us"]},         {"call_p50_us", c["call_p50_us"]},
                         {"call_p99_us", c["call_p99_us"]}};
    } else {
        printf("  FAILED: %s\n", follow ? follow->error.c_str() : "not run");
    }

    const Row *replicate = nullptr;
    for (const Row &r : rows)
        if (r.workload.rfind("replicate", 0) == 0) replicate = &r;
    if (replicate != nullptr) {
        printf("\nreplication latency (append returned -> frame whole in the rebuilt trace, one-node stream)\n");
        if (replicate->error.empty()) {
            auto c = replicate->counters;
            printf("  median %.1f us   p99 %.1f us   max %.1f us\n", c["p50_us"], c["p99_us"], c["max_us"]);
            out["replicate"] = {{"p50_us", c["p50_us"]}, {"p99_us", c["p99_us"]}, {"max_us", c["max_us"]}};
        } else {
            printf("  FAILED: %s\n", replicate->error.c_str());
        }
    }

    // Targets on the typical record.
    struct Target {
        const char *what;
        double value, goal;
        bool below;
    };
    const Row *al = find(rows, "append_typical", "library");
    const Row *rl = find(rows, "read_typical", "library");
    std::vector<Target> targets = {
        {"append typical vs write floor", ratio(al, find(rows, "append_typical", "floor")), 1.0, false},
        {"append typical vs sqlite", ratio(al, find(rows, "append_typical", "sqlite")), 2.0, false},
        {"read typical vs read floor", ratio(rl, find(rows, "read_typical", "floor")), 1.0, false},
        {"read typical vs sqlite", ratio(rl, find(rows, "read_typical", "sqlite")), 2.0, false},
    };
    if (follow && follow->error.empty())
        targets.push_back({"follow p99 (us)", follow->counters.at("p99_us"), 1000.0, true});
    if (const Row *pl = find(rows, "publish_typical", "library"))
        targets.push_back({"publish typical vs nats floor", ratio(pl, find(rows, "publish_typical", "nats")), 0.8, false});
    printf("\ntargets\n");
    int missed = 0;
    for (const Target &t : targets) {
        bool met = t.value > 0 && (t.below ? t.value < t.goal : t.value >= t.goal);
        missed += !met;
        printf("  %-32s %10.2f  %s %-8.2f %s\n", t.what, t.value, t.below ? "<" : ">=", t.goal,
               met ? "met" : "MISSED");
        out["targets"].push_back({{"target", t.what}, {"value", t.value}, {"goal", t.goal}, {"met", met}});
    }
    if (argc > 2) {
        std::ofstream o(argv[2]);
        o << out.dump(2) << "\n";
    }
    return 0;
}
