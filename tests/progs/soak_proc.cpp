// The processes of the retention soak (tests/retention/soak_test.cpp):
//
//   soak_proc writer DIR ALIAS SECONDS DONE
//       appends record 1, 2, ... (one transaction each, change number
//       0.0.n, flushed) rotating every 4 KiB for SECONDS, then writes the
//       count into DONE (written whole by rename).
//   soak_proc consumer DIR ALIAS NAME OUT DELAY_US DONE
//       resumes under NAME and reads on; for each record appends its number
//       to OUT, then commits under NAME; DELAY_US pause after each.  Ends
//       once it has the count DONE names.  Exit 3: the registered position
//       did not hold; 4: a gap or damage stood in the way; 5: a record came
//       that is not the one after the last.
//   soak_proc purger DIR ALIAS SECONDS
//       every 200 ms a purge keeping 2 files (applied); checks that what
//       stays is no more than the kept files plus what consumers hold.  Prints
//       "purges P removed R maxfiles F" at the end; exit 6 when it found
//       more than that.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zel/tracing.hpp>

namespace {

using clk = std::chrono::steady_clock;

std::optional<long> read_count(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return std::nullopt;
    long n = -1;
    const bool ok = std::fscanf(f, "%ld", &n) == 1;
    std::fclose(f);
    if (!ok) return std::nullopt;
    return n;
}

zel::record numbered(long n) {
    zel::record r;
    r.command = 1;
    r.type = 2;
    r.timestamp = "2026-01-01 00:00:00";
    r.schema = "S";
    r.object = "T";
    zel::column c;
    c.colno = 1;
    c.value = "record " + std::to_string(n) + std::string(static_cast<size_t>(n % 5) * 8, 'x');
    r.columns.push_back(c);
    r.rowid = "R" + std::to_string(n);
    r.commit_dsn = zel::dsn{0, static_cast<std::uint32_t>(n >> 32), static_cast<std::uint32_t>(n)};
    return r;
}

long number_of(const zel::dsn &d) { return (static_cast<long>(d.wrap) << 32) | d.base; }

int writer(const std::string &dir, const std::string &alias, double seconds, const std::string &done) {
    zel::writer_options o;
    o.size_limit = 4096;
    zel::writer w(dir, alias, o);
    const auto end = clk::now() + std::chrono::duration<double>(seconds);
    long n = 0;
    while (clk::now() < end) {
        w.append(numbered(++n));
        w.flush();
        std::this_thread::sleep_for(std::chrono::microseconds(2000));
    }
    const std::string tmp = done + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) return 1;
    std::fprintf(f, "%ld\n", n);
    std::fclose(f);
    return std::rename(tmp.c_str(), done.c_str()) == 0 ? 0 : 1;
}

int consumer(const std::string &dir, const std::string &alias, const std::string &name, const std::string &out,
             long delay_us, const std::string &done) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    zel::reader rd(dir, alias);
    const zel::position_status st = rd.resume(name);
    if (st != zel::position_status::ok) {
        std::fprintf(stderr, "%s: resume: %s\n", name.c_str(), zel::to_string(st));
        return 3;
    }
    const std::optional<zel::position> at = rd.position();
    long last = at && at->index > 0 ? number_of(at->commit_dsn) : 0;
    if (at && at->index == 0 && at->seq != 1) {
        std::fprintf(stderr, "%s: registered at the start of file %d\n", name.c_str(), at->seq);
        return 3;
    }
    for (;;) {
        zel::read_result r = rd.read();
        if (r.what == zel::read_result::kind::record && r.rec) {
            const long n = number_of(r.rec->commit_dsn);
            if (n != last + 1) {
                std::fprintf(stderr, "%s: record %ld after %ld\n", name.c_str(), n, last);
                return 5;
            }
            const std::string line = std::to_string(n) + "\n";
            if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
            rd.commit(name, false);
            last = n;
            if (delay_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            continue;
        }
        // The successor itself present: it appeared (or got its header)
        // between the reader's attempt to open it and the look for later
        // files, a rotation in progress; reading again opens it.
        if (r.what == zel::read_result::kind::gap && r.gap.next == r.gap.after + 1) continue;
        if (r.what == zel::read_result::kind::gap || r.what == zel::read_result::kind::damage) {
            std::fprintf(stderr, "%s: %s after record %ld\n", name.c_str(),
                         r.what == zel::read_result::kind::gap ? "a gap" : "damage", last);
            return 4;
        }
        const std::optional<long> total = read_count(done);
        if (total && last >= *total) return 0;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
}

std::vector<int> trace_seqs(const std::string &dir, const std::string &alias) {
    std::vector<int> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return out;
    const std::string pre = alias + "_";
    while (const dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n.size() > pre.size() + 4 && n.compare(0, pre.size(), pre) == 0 && n.compare(n.size() - 4, 4, ".trc") == 0)
            out.push_back(std::atoi(n.c_str() + pre.size()));
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

int purger(const std::string &dir, const std::string &alias, double seconds) {
    const auto end = clk::now() + std::chrono::duration<double>(seconds);
    long purges = 0, removed = 0;
    size_t maxfiles = 0;
    zel::purge_policy p;
    p.keep_files = 2;
    p.apply = true;
    while (clk::now() < end) {
        // Consumers only move on, so what they hold before the purge bounds
        // what it must keep.
        int held = 1 << 30;
        for (const zel::consumer &c : zel::consumers::list(dir, alias)) held = std::min(held, c.valid ? c.pos.seq : 0);
        const std::vector<int> before = trace_seqs(dir, alias);
        const zel::purge_result r = zel::purge(dir, alias, p);
        ++purges;
        removed += r.count;
        const std::vector<int> after = trace_seqs(dir, alias);
        maxfiles = std::max(maxfiles, after.size());
        if (!before.empty() && !after.empty()) {
            const int bound = std::min(held, before.back() - 1);
            if (after.front() < bound) {
                std::fprintf(stderr, "purge left file %d; consumers hold from %d, the newest was %d\n", after.front(),
                             held, before.back());
                return 6;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::printf("purges %ld removed %ld maxfiles %zu\n", purges, removed, maxfiles);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    try {
        const std::string role = argc > 1 ? argv[1] : "";
        if (role == "writer" && argc == 6) return writer(argv[2], argv[3], std::atof(argv[4]), argv[5]);
        if (role == "consumer" && argc == 8)
            return consumer(argv[2], argv[3], argv[4], argv[5], std::atol(argv[6]), argv[7]);
        if (role == "purger" && argc == 5) return purger(argv[2], argv[3], std::atof(argv[4]));
        std::fprintf(stderr, "usage: soak_proc writer|consumer|purger ...\n");
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "soak_proc: %s\n", e.what());
        return 1;
    }
}
