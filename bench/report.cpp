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

// One result after repetitions are merged. An empty error means the run succeeded. A failed row
// keeps whatever figures it had, but find() passes over it, so only code that walks the rows
// directly sees it. Rates and times stay 0 when the JSON has no such key.
struct Row {
    std::string workload, impl;
    int threads = 1;
    double items = 0, bytes = 0, real_ms = 0;
    // Holds only the counters present in the JSON, so a missing key means not measured, which is
    // different from a measured 0. Readers check count() first, use at(), or work on a copy of the
    // map.
    std::map<std::string, double> counters;
    std::string error;
};

// The name a row is looked up by: four threads of append_typical_own_trace give
// "append_typical_own_trace x4", one thread gives the bare workload. The scaling section builds
// the same string by hand, so the two forms must stay in step.
std::string key(const Row &r) {
    return r.threads > 1 ? r.workload + " x" + std::to_string(r.threads) : r.workload;
}

// Reduces the repetitions of each workload, thread count and implementation to one Row. The median
// aggregate is preferred, the first plain run stands in when there is none, and an error in any
// repetition marks the merged row as failed.
std::vector<Row> load(const json &doc) {
    std::map<std::string, Row> median, single;
    std::vector<std::string> order;
    for (const json &b : doc.at("benchmarks")) {
        // In Google Benchmark's output run_name is the same for all repetitions and their
        // aggregates, while name gets a suffix such as _median. Using run_name lets them share one
        // id.
        std::string name = b.value("run_name", b.value("name", ""));
        size_t slash = name.find('/');
        if (slash == std::string::npos) continue;
        size_t end = name.find('/', slash + 1);
        Row r;
        r.workload = name.substr(0, slash);
        // For "read_typical/raw/iterations:1" slash is 12 and end is 16, so three characters from
        // position 13 give "raw". Whatever follows the second slash is dropped.
        r.impl = name.substr(slash + 1, end == std::string::npos ? std::string::npos : end - slash - 1);
        r.threads = b.value("threads", 1);
        r.items = b.value("items_per_second", 0.0);
        r.bytes = b.value("bytes_per_second", 0.0);
        // The number is taken as it stands and the JSON's time unit is not looked at, so a
        // benchmark whose real_ms is used below has to be registered in milliseconds.
        r.real_ms = b.value("real_time", 0.0);
        // The fallback text matters: an empty error would make a failed run without a message look
        // like a success.
        if (b.value("error_occurred", false)) r.error = b.value("error_message", "error");
        // A counter that is not in this list is dropped here, so a new one must be added before
        // any section below can use it.
        for (const char *c : {"p50_us", "p99_us", "max_us", "call_p50_us", "call_p99_us", "files", "cores",
                              "peak_rss_mib", "file_mib", "cpu_pct", "cpu_us_per_file", "user_us_per_file",
                              "sys_us_per_file", "wall_us_per_file", "load"})
            if (b.contains(c)) r.counters[c] = b[c].get<double>();
        // The thread suffix is part of the id, so each thread count is merged and grouped by
        // itself. The grouping below cuts the id at the first '|', so a workload name must not
        // contain one.
        std::string id = key(r) + "|" + r.impl;
        std::string run_type = b.value("run_type", "iteration");
        // Other aggregates, such as the mean or the standard deviation, go into neither map.
        if (run_type == "aggregate" && b.value("aggregate_name", "") == "median") {
            median[id] = r;
        } else if (run_type == "iteration" && !single.count(id)) {
            // The first repetition is kept for runs that have no median.
            single[id] = r;
        } else if (run_type == "iteration" && !r.error.empty()) {
            // A later repetition that failed replaces the stored one, so a good first run cannot
            // hide it. If several failed, the last error stays.
            single[id] = r;
        }
        // Keeps each id once, at the place where it first appeared. The maps sort by name and
        // could not give the run order back.
        if (std::find(order.begin(), order.end(), id) == order.end()) order.push_back(id);
    }
    // Rows of one workload together, workloads in the order they first ran
    // (the stores' rows run after the others).
    std::vector<std::string> workloads;
    for (const std::string &id : order) {
        const std::string w = id.substr(0, id.find('|'));
        if (std::find(workloads.begin(), workloads.end(), w) == workloads.end()) workloads.push_back(w);
    }
    // Stability keeps the implementations of one workload in the order they ran. For example
    // a|library, b|library, a|sqlite becomes a|library, a|sqlite, b|library.
    std::stable_sort(order.begin(), order.end(), [&](const std::string &a, const std::string &b) {
        const auto at = [&](const std::string &id) {
            return std::find(workloads.begin(), workloads.end(), id.substr(0, id.find('|'))) - workloads.begin();
        };
        return at(a) < at(b);
    });
    std::vector<Row> rows;
    for (const std::string &id : order) {
        auto m = median.find(id);
        // Both branches are lvalues, so this binds without a copy. The reference survives the
        // later uses of single[id] because inserting into a std::map does not move its elements.
        const Row &r = m != median.end() ? m->second : single[id];
        // A median can exist although one repetition failed. The figures are then still taken from
        // it, but the row carries the error and is reported as failed.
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

// Takes a name in the form key() gives, thread suffix included. Null means the row was not run or
// it failed; callers treat both alike. The pointer refers into rows, so the vector must not change
// while results are held, and main leaves it alone after load().
const Row *find(const std::vector<Row> &rows, const std::string &k, const char *impl) {
    for (const Row &r : rows)
        if (key(r) == k && r.impl == impl && r.error.empty()) return &r;
    return nullptr;
}

// Returns 0 for "no figure" when either row is missing or the baseline has no rate, so calls to
// find() can be passed in directly. The target check at the end counts 0 as missed. With rates of
// 3,000,000 and 2,000,000 the result is 1.5.
double ratio(const Row *lib, const Row *base) {
    if (!lib || !base || base->items <= 0) return 0;
    return lib->items / base->items;
}

// The key-value stores' impl names (bench/kv_store.h).
const char *const kPeers[] = {"leveldb", "rocksdb"};

std::string fmt_double(double v) {
    char b[32];
    snprintf(b, sizeof b, "%.1f", v);
    return b;
}

} // namespace

// Prints section by section and adds the same figures to out along the way. The scaling,
// follow_files and waiting values gathered in the middle sections are judged only in the target
// list at the end, so those sections must run before it. Bad usage or unusable input ends with
// status 2.
int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s IN.json [OUT.json]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1]);
    // The false argument turns off exceptions: bad input gives a discarded value instead. A file
    // that cannot be opened reads as empty input and ends in the same message.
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
        // rfind with position 0 can match only at the start, which makes it a prefix test. These
        // latency and processor-time workloads have sections of their own below, and names such as
        // follow_publish_2000 are left out of the table too.
        if (k.rfind("follow", 0) == 0 || k.rfind("wake", 0) == 0 || k.rfind("replicate", 0) == 0) continue;
        // One blank line per group relies on load() having put the rows of a key next to each
        // other.
        if (k != last && !last.empty()) printf("\n");
        last = k;
        json j = {{"workload", k}, {"impl", r.impl}, {"threads", r.threads}};
        // A failed row still gets a JSON entry, with an error in place of the rates.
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
        // Only the library's row carries ratios. Baselines are searched for in all rows, so it
        // does not matter whether they ran before or after the library.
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
            // The other stores' ratios go to the JSON here and are printed
            // in their own table below.
            for (const char *base : kPeers)
                if (const Row *b = find(rows, k, base)) j[std::string("vs_") + base] = ratio(&r, b);
        }
        printf("\n");
        out["workloads"].push_back(j);
    }

    // The library against the stores a user would otherwise pick, on the
    // same typical records.  Rates: the library's over the store's; the
    // lookups by their medians: the store's time over the library's (above
    // 1 the library is faster in both).
    {
        const std::vector<const char *> stores = {"sqlite", "leveldb", "rocksdb"};
        // The table appears when at least one leveldb or rocksdb row succeeded. Rows of sqlite
        // alone do not bring it up, since that ratio is already in the main table.
        bool any = false;
        for (const char *w : {"append_typical", "read_typical", "lookup_dsn_1M"})
            for (const char *p : kPeers) any = any || find(rows, w, p) != nullptr;
        if (any) {
            printf("\nagainst other stores (library over each: rates; lookup_dsn_1M: median times, store's over "
                   "library's)\n");
            printf("  %-16s %14s", "workload", "library");
            for (const char *s : stores) printf(" %22s", s);
            printf("\n");
        }
        for (const char *w : {"append_typical", "read_typical", "lookup_dsn_1M"}) {
            if (!any) break;
            const bool timed = std::string(w) == "lookup_dsn_1M";
            // Gives the median time for the lookup workload and the rate for the others. A missing
            // counter becomes 0, which the loop below shows as "-".
            const auto figure = [timed](const Row *r) {
                if (!timed) return r->items;
                auto p = r->counters.find("p50_us");
                return p == r->counters.end() ? 0.0 : p->second;
            };
            const auto show = [timed](double v) {
                char b[32];
                if (timed)
                    snprintf(b, sizeof b, "%.2f us", v);
                else
                    snprintf(b, sizeof b, "%.0f/s", v);
                return std::string(b);
            };
            const Row *lib = find(rows, w, "library");
            // The string made by show() is a temporary, but it lives until the whole printf call
            // is finished, so its c_str() is valid there.
            printf("  %-16s %14s", w, lib ? show(figure(lib)).c_str() : "-");
            json peers = json::object();
            for (const char *s : stores) {
                const Row *b = find(rows, w, s);
                // Either figure can be the divisor, depending on the workload, so both have to be
                // positive.
                if (b == nullptr || lib == nullptr || figure(b) <= 0 || figure(lib) <= 0) {
                    printf(" %22s", "-");
                    continue;
                }
                // The division is turned round for times so that above 1 always favours the
                // library: 12 us against its 4 us gives 3.00x, and its 3,000,000/s against
                // 1,500,000/s gives 2.00x.
                const double x = timed ? figure(b) / figure(lib) : figure(lib) / figure(b);
                printf(" %14s %6.2fx", show(figure(b)).c_str(), x);
                peers[s] = {{timed ? "p50_us" : "records_per_second", figure(b)}, {"library_over", x}};
            }
            printf("\n");
            if (lib) {
                peers["library"] = {{timed ? "p50_us" : "records_per_second", figure(lib)}};
                out["peers"][w] = peers;
            }
        }
    }

    // Searched by hand instead of with find(), because a failed row is wanted here too: its error
    // is printed below. If several rows match, the last one counts.
    const Row *follow = nullptr;
    for (const Row &r : rows)
        if (r.workload == "follow_typical") follow = &r;
    printf("\nfollow latency (append returned -> record read in another process)\n");
    if (follow && follow->error.empty()) {
        // A copy, because operator[] inserts a 0 for a missing counter and the row itself is
        // const.
        auto c = follow->counters;
        printf("  median %.1f us   p99 %.1f us   max %.1f us   (from the append call: median %.1f us, p99 %.1f us)\n",
               c["p50_us"], c["p99_us"], c["max_us"], c["call_p50_us"], c["call_p99_us"]);
        out["follow"] = {{"p50_us", c["p50_us"]},         {"p99_us", c["p99_us"]},
                         {"max_us", c["max_us"]},         {"call_p50_us", c["call_p50_us"]},
                         {"call_p99_us", c["call_p99_us"]}};
    } else {
        printf("  FAILED: %s\n", follow ? follow->error.c_str() : "not run");
    }

    // How costs grow with threads, trace size, file size and file count.
    std::vector<std::pair<std::string, double>> scaling;
    // Each figure is stored under a name, and the target loop further down picks its goals by
    // comparing these names or their endings. Renaming one here without changing that loop
    // silently drops its target.
    printf("\nscaling\n");
    const Row *own1 = find(rows, "append_typical_own_trace", "library");
    if (own1 != nullptr) {
        std::string load = "?";
        // Binding the returned temporary to a const reference keeps it alive to the end of the
        // block. On a const json operator[] needs the key to exist, which is why contains() is
        // asked first.
        const json &ctx = doc.value("context", json::object());
        if (ctx.contains("load_avg") && ctx["load_avg"].is_array() && !ctx["load_avg"].empty()) {
            load.clear();
            for (const json &v : ctx["load_avg"]) load += (load.empty() ? "" : " ") + fmt_double(v.get<double>());
        }
        printf("  writer threads, each on its own trace (cores: %.0f; load average at the start: %s)\n",
               own1->counters.count("cores") ? own1->counters.at("cores") : 0.0, load.c_str());
        for (int t : {2, 4, 8}) {
            const Row *own = find(rows, "append_typical_own_trace x" + std::to_string(t), "library");
            if (own == nullptr) continue;
            // Total rate over the one-thread rate: 6,000,000 records/s at eight threads against
            // 1,000,000 at one is 6.00x. Perfect scaling would be 8.
            const double x = ratio(own, own1);
            printf("    %d threads: %.0f records/s, %.2fx one thread\n", t, own->items, x);
            scaling.push_back({"own_trace_x" + std::to_string(t) + "_vs_x1", x});
        }
    }
    const Row *r256 = find(rows, "read_typical", "library");
    const Row *r2g = find(rows, "read_typical_2G", "library");
    if (r256 != nullptr && r2g != nullptr) {
        const double x = ratio(r2g, r256);
        printf("  read rate, 2 GiB trace over 256 MiB trace: %.2fx (%.0f and %.0f records/s)\n", x, r2g->items,
               r256->items);
        scaling.push_back({"read_2G_vs_256M", x});
    }
    const Row *b64 = find(rows, "bisect_scn_64M", "library");
    const Row *b1g = find(rows, "bisect_scn_1G", "library");
    if (b64 != nullptr && b1g != nullptr && b1g->items > 0) {
        // The rates are divided the other way round because time is the inverse of rate. With
        // 50,000/s on the small file (20 us) and 40,000/s on the large one (25 us), the ratio is
        // 1.25.
        const double x = b64->items / b1g->items; // time ratio
        printf("  bisect_dsn time, %.0f MiB file over %.0f MiB file: %.2fx (%.1f and %.1f us)\n",
               b1g->counters.count("file_mib") ? b1g->counters.at("file_mib") : 0.0,
               b64->counters.count("file_mib") ? b64->counters.at("file_mib") : 0.0, x, 1e6 / b1g->items,
               1e6 / b64->items);
        scaling.push_back({"bisect_1G_vs_64M_time", x});
    }
    for (const char *how : {"dsn", "since"}) {
        const std::string w = std::string("dump_") + how;
        const Row *r64 = find(rows, w + "_64M", "tool");
        const Row *r1g = find(rows, w + "_1G", "tool");
        // These rows are compared by wall time, not by rate, so the guard is on real_ms, the
        // divisor.
        if (r64 == nullptr || r1g == nullptr || r64->real_ms <= 0) continue;
        const double x = r1g->real_ms / r64->real_ms;
        printf("  zeltrace dump --%s near the end, 1 GiB file over 64 MiB file: %.2fx (%.2f and %.2f ms)\n", how, x,
               r1g->real_ms, r64->real_ms);
        scaling.push_back({w + "_1G_vs_64M_time", x});
    }
    if (const Row *last = find(rows, "dump_last10_1G", "tool")) {
        // A row of the same workload under the impl name "start" gives the cost of starting the
        // tool. It is printed beside the result and not subtracted from it.
        const Row *start = find(rows, "dump_last10_1G", "start");
        printf("  zeltrace dump --last 10 of 1 GiB: %.2f ms (starting the tool: %.2f ms)\n", last->real_ms,
               start ? start->real_ms : 0.0);
        scaling.push_back({"dump_last10_1G_ms", last->real_ms});
    }
    for (const char *command : {"check", "stats", "dump"}) {
        const std::string base = std::string("tool_") + command + "_";
        const Row *one = find(rows, base + "1files", "library");
        if (one == nullptr || one->items <= 0) continue;
        const double start_ms = 1e3 / one->items; // one file: the cost of starting the tool
        printf("  zeltrace %-5s  start %.2f ms; per file beyond the first:", command, start_ms);
        double lo = 0, hi = 0;
        for (int files : {10, 1000, 10000}) {
            const Row *r = find(rows, base + std::to_string(files) + "files", "library");
            if (r == nullptr || r->items <= 0) continue;
            const double total_ms = 1e3 * files / r->items;
            // Takes the start off the total and spreads the rest over the files after the first.
            // With a 5 ms start and 1000 files at 20,000 files/s, the total is 50 ms, and 45 ms
            // over 999 files is about 45.0 us each.
            const double per_file_us = 1e3 * (total_ms - start_ms) / (files - 1);
            printf("  %d files %.1f us", files, per_file_us);
            // Ten files take a quarter of a millisecond beyond a start of
            // about 5: their figure is within the start's own spread, and
            // only the larger counts are compared.
            if (files < 1000) continue;
            // A lo of 0 means nothing has been recorded yet. Figures of 45 and 54 us give a spread
            // of 1.2; with only one of the two large counts present, lo equals hi and the spread
            // is 1.
            lo = lo == 0 ? per_file_us : std::min(lo, per_file_us);
            hi = std::max(hi, per_file_us);
        }
        printf("\n");
        if (lo > 0) scaling.push_back({std::string("tool_") + command + "_per_file_spread", hi / lo});
    }
    for (const char *command : {"check", "dump"}) {
        const Row *r = find(rows, std::string("tool_") + command + "_peak_rss_2G", "library");
        if (r == nullptr || !r->counters.count("peak_rss_mib")) continue;
        printf("  zeltrace %s of the 2 GiB trace: peak resident memory %.1f MiB\n", command,
               r->counters.at("peak_rss_mib"));
        scaling.push_back({std::string("tool_") + command + "_peak_rss_mib", r->counters.at("peak_rss_mib")});
    }
    for (const char *command : {"ls", "check", "stats"}) {
        const Row *r = find(rows, std::string("tool_") + command + "_rss_100000files", "library");
        if (r == nullptr || !r->counters.count("peak_rss_mib")) continue;
        printf("  zeltrace %s of 100,000 files: peak resident memory %.1f MiB (%.0f ms)\n", command,
               r->counters.at("peak_rss_mib"), r->real_ms);
        scaling.push_back({std::string("tool_") + command + "_100000files_rss_mib", r->counters.at("peak_rss_mib")});
    }
    for (const auto &[name, value] : scaling) out["scaling"][name] = value;
    // Waking a follower: a sparse trace followed by busy polling and by
    // actloader_wait.
    printf("\nwake latency, one record every 2 ms (append returned -> record read in another process)\n");
    // Stays null when the "wait" row is absent or failed, and then no wake target is added.
    const Row *waiting = nullptr;
    for (const char *impl : {"busy", "wait"}) {
        const Row *w = find(rows, "wake_sparse", impl);
        if (w && w->error.empty()) {
            auto c = w->counters;
            printf("  %-5s median %.1f us   p99 %.1f us   max %.1f us   follower cpu %.1f %%\n", impl, c["p50_us"],
                   c["p99_us"], c["max_us"], c["cpu_pct"]);
            out["wake"][impl] = {{"p50_us", c["p50_us"]}, {"p99_us", c["p99_us"]}, {"max_us", c["max_us"]},
                                 {"cpu_pct", c["cpu_pct"]}};
            if (std::string(impl) == "wait") waiting = w;
        } else {
            printf("  %-5s FAILED: %s\n", impl, w ? w->error.c_str() : "not run");
        }
    }

    // Following a trace of one-record files: the follower's processor time
    // per file at 5000 and at 50000 files.
    std::vector<std::pair<std::string, double>> follow_files;
    printf("\nfollowing one-record files (a writer rotating at every append, a follower in another process)\n");
    for (const char *impl : {"tool", "library"}) {
        const Row *few = find(rows, "follow_one_record_files_5000", impl);
        const Row *many = find(rows, "follow_one_record_files_50000", impl);
        // at() throws when a counter is missing, so a successful row of these workloads must carry
        // all five counters printed here.
        for (const Row *r : {few, many})
            if (r != nullptr)
                printf("  %-7s %6.0f files: cpu %.1f us per file (user %.1f, sys %.1f), wall %.1f us per file\n", impl,
                       r->counters.at("files"), r->counters.at("cpu_us_per_file"), r->counters.at("user_us_per_file"),
                       r->counters.at("sys_us_per_file"), r->counters.at("wall_us_per_file"));
        if (few == nullptr || many == nullptr || few->counters.at("cpu_us_per_file") <= 0) continue;
        // Shows whether the cost of one file grows with the number of files: 12 us at 5000 and 15
        // us at 50000 give 1.25, where 1 would mean no growth.
        const double x = many->counters.at("cpu_us_per_file") / few->counters.at("cpu_us_per_file");
        follow_files.push_back({impl, x});
        out["follow_one_record_files"][impl] = {{"cpu_us_per_file_5000", few->counters.at("cpu_us_per_file")},
                                               {"cpu_us_per_file_50000", many->counters.at("cpu_us_per_file")},
                                               {"ratio", x}};
    }

    // The first pair spells out its type because the element type of the list is deduced from it.
    // The second is a bare brace list and is converted to that type.
    for (const auto &[w, goal] : {std::pair<const char *, double>{"follow_publish_2000", 5.0}, {"follow_subscribe_2000", 3.0}})
        if (const Row *r = find(rows, w, "cpu"); r != nullptr && r->error.empty() && r->counters.count("cpu_pct")) {
            printf("\n%s: %.1f %% of a core (target below %.0f), load %.1f\n", w, r->counters.at("cpu_pct"), goal,
                   r->counters.count("load") ? r->counters.at("load") : 0.0);
            // The bare client doing the same messages at the same pace.
            if (const Row *f = find(rows, w, "nats"); f != nullptr && f->error.empty() && f->counters.count("cpu_pct")) {
                printf("  the NATS client alone at that pace: %.1f %% of a core\n", f->counters.at("cpu_pct"));
                out[w] = {{"cpu_pct", r->counters.at("cpu_pct")}, {"client_alone_cpu_pct", f->counters.at("cpu_pct")}};
            }
        }

    // Matches by prefix and keeps failed rows so that the error can be shown; the last match
    // counts. When there is none the section is left out, unlike the follow latency, which prints
    // "not run".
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
        std::string what;
        double value, goal;
        // Gives the direction: true needs the value strictly under the goal, false needs it to
        // reach the goal.
        bool below;
    };
    const Row *al = find(rows, "append_typical", "library");
    const Row *rl = find(rows, "read_typical", "library");
    // These targets are listed whether or not their rows ran. A missing row gives a ratio of 0 and
    // shows as MISSED, while most targets guarded by an if below simply do not appear.
    std::vector<Target> targets = {
        {"append typical vs write floor", ratio(al, find(rows, "append_typical", "floor")), 1.0, false},
        {"append typical vs sqlite", ratio(al, find(rows, "append_typical", "sqlite")), 2.0, false},
        {"append typical flush vs floor", ratio(find(rows, "append_typical_flush", "library"),
                                                find(rows, "append_typical_flush", "floor")), 0.9, false},
        {"append sync vs fdatasync floor", ratio(find(rows, "append_typical_sync", "library"),
                                                 find(rows, "append_typical_sync", "floor")), 0.9, false},
        {"group sync/100 vs floor", ratio(find(rows, "append_typical_sync100", "library"),
                                          find(rows, "append_typical_sync100", "floor")), 0.9, false},
        {"read typical vs read floor", ratio(rl, find(rows, "read_typical", "floor")), 1.0, false},
        {"read typical vs sqlite", ratio(rl, find(rows, "read_typical", "sqlite")), 2.0, false},
        // Checksums cost at most 5%: the checksummed rows against the plain ones.
        {"append typical with checksums vs without", ratio(find(rows, "append_typical_crc", "library"), al), 0.95,
         false},
        {"read typical with checksums vs without", ratio(find(rows, "read_typical_crc", "library"), rl), 0.95, false},
    };
    if (follow && follow->error.empty())
        targets.push_back({"follow p99 (us)", follow->counters.at("p99_us"), 1000.0, true});
    if (const Row *pl = find(rows, "publish_typical", "library"))
        targets.push_back({"publish typical vs nats floor", ratio(pl, find(rows, "publish_typical", "nats")), 0.8, false});
    // Compares two workloads of the library with each other, so a missing plain publish_typical
    // row turns this into a miss.
    if (const Row *pt = find(rows, "publish_typical_tls", "library"))
        targets.push_back({"publish typical over TLS vs without", ratio(pt, find(rows, "publish_typical", "library")), 0.8,
                           false});
    // Compares the library with a baseline of the same workload only. Comparisons across workloads
    // or with another implementation call ratio() directly.
    const auto vs = [&](const char *workload, const char *base) {
        return ratio(find(rows, workload, "library"), find(rows, workload, base));
    };
    targets.push_back({"append typical vs raw fwrite", vs("append_typical", "raw"), 0.6, false});
    targets.push_back({"append small vs raw fwrite", vs("append_small", "raw"), 0.5, false});
    targets.push_back({"append wide vs write floor", vs("append_wide", "floor"), 1.0, false});
    targets.push_back({"search_file_scn_1000 vs floor", vs("search_file_scn_1000", "floor"), 1.0, false});
    targets.push_back({"read typical view (C++) vs raw fread", vs("read_typical_view", "raw"), 0.8, false});
    targets.push_back({"read typical view (C) vs raw fread",
                       ratio(find(rows, "read_typical_view", "c_view"), find(rows, "read_typical_view", "raw")), 0.8,
                       false});
    // Uses the rates of the two rows, whereas the table of stores above compares their p50_us
    // medians, so the two figures can differ.
    targets.push_back({"lookup near the end vs sqlite index", vs("lookup_dsn_1M", "sqlite"), 0.5, false});
    // The Python rows (scripts/bench adds them from bench/python/read_rows.py):
    // iterating a Reader and Reader.batch against a plain Python loop over
    // the same files, all in one process.
    if (const Row *plain = find(rows, "python_read", "plain")) {
        targets.push_back({"python iteration vs plain loop", ratio(find(rows, "python_read", "library"), plain), 1.5,
                           false});
        // The batch row has no plain loop of its own and is measured against the one in
        // python_read.
        targets.push_back({"python batch vs plain loop", ratio(find(rows, "python_read_batch", "library"), plain),
                           1.5, false});
    }
    // Saving a consumer's position after every transaction: without sync
    // near a bare write and rename of a small file (the save also takes the
    // shared purge lock and opens the consumers directory); with sync (file,
    // rename, directory: three flushes where the floor has one) at least
    // 0.15 of one fdatasync.
    targets.push_back({"consumer commit vs write+rename floor", vs("consumer_commit", "floor"), 0.7, false});
    targets.push_back({"consumer commit sync vs fdatasync floor", vs("consumer_commit_sync", "floor"), 0.15, false});
    for (const char *w : {"tool_consumers_10000files", "tool_purge_10000files"})
        if (const Row *r = find(rows, w, "library"); r && r->error.empty())
            targets.push_back({std::string(w) + " with 100 consumers (ms)", r->real_ms, 1000.0, true});
    for (const auto &[name, value] : scaling) {
        if (name == "bisect_1G_vs_64M_time") targets.push_back({"bisect 1G / 64M time", value, 2.0, true});
        if (name == "own_trace_x8_vs_x1") targets.push_back({"8 writer threads vs 1", value, 5.0, false});
        // Taking the smaller of the value and its inverse makes the test work in both directions:
        // 1.25 becomes 0.8 and misses 0.9, and 0.95 stays 0.95 and meets it.
        if (name == "read_2G_vs_256M")
            targets.push_back({"read rates 2G, 256M: lower / higher", std::min(value, 1.0 / value), 0.9, false});
        // The size test must come first: the subtraction is unsigned and would wrap for a name
        // shorter than the tail.
        const auto ends_with = [&](const std::string &tail) {
            return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
        };
        // Catches the dump ratios. The bisect figure has the same ending and already got its
        // target above, so it is excluded to avoid a second entry. Cutting five characters removes
        // "_time": dump_dsn_1G_vs_64M_time becomes "dump_dsn_1G_vs_64M time".
        if (ends_with("_1G_vs_64M_time") && name != "bisect_1G_vs_64M_time")
            targets.push_back({name.substr(0, name.size() - 5) + " time", value, 2.0, true});
        if (name == "dump_last10_1G_ms") targets.push_back({"dump --last 10 of 1 GiB (ms)", value, 50.0, true});
        if (ends_with("_per_file_spread")) targets.push_back({name + " 1000/10000 (max/min)", value, 2.0, true});
        // The two memory endings do not overlap: tool_check_peak_rss_mib gets the 16 MiB goal
        // here, and tool_check_100000files_rss_mib gets the 64 MiB goal on the next line.
        if (ends_with("_peak_rss_mib")) targets.push_back({name, value, 16.0, true});
        if (ends_with("_100000files_rss_mib")) targets.push_back({name, value, 64.0, true});
    }
    for (const auto &[impl, x] : follow_files)
        targets.push_back({std::string("follower cpu per file 50000/5000 (") + impl + ")", x, 1.5, true});
    if (waiting) {
        targets.push_back({"wake p99 with wait (us)", waiting->counters.at("p99_us"), 1000.0, true});
        targets.push_back({"follower cpu with wait (%)", waiting->counters.at("cpu_pct"), 5.0, true});
    if (const Row *r = find(rows, "follow_publish_2000", "cpu"); r != nullptr && r->counters.count("cpu_pct"))
        targets.push_back({"publisher cpu at 2000 records/s (%)", r->counters.at("cpu_pct"), 5.0, true});
    if (const Row *r = find(rows, "follow_subscribe_2000", "cpu"); r != nullptr && r->counters.count("cpu_pct"))
        targets.push_back({"subscriber cpu at 2000 records/s (%)", r->counters.at("cpu_pct"), 3.0, true});
    }
    printf("\ntargets\n");
    int missed = 0;
    for (const Target &t : targets) {
        // The test for a value above 0 keeps a figure that was not measured from passing a "below"
        // target, since 0 is under any such goal. A value equal to its goal is met for ">=" and
        // missed for "<".
        bool met = t.value > 0 && (t.below ? t.value < t.goal : t.value >= t.goal);
        missed += !met;
        printf("  %-48s %10.2f  %s %-8.2f %s\n", t.what.c_str(), t.value, t.below ? "<" : ">=", t.goal,
               met ? "met" : "MISSED");
        out["targets"].push_back({{"target", t.what}, {"value", t.value}, {"goal", t.goal}, {"met", met}});
    }
    if (argc > 2) {
        std::ofstream o(argv[2]);
        o << out.dump(2) << "\n";
    }
    return 0;
}
