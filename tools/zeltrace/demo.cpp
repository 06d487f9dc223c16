// zeltrace demo [DIR]: writes a realistic sample trace (a few thousand
// changes over a few tables, several files by a small size limit), follows
// it from a second process (this program's `dump --follow`) while it is
// written, then shows what is there and what to try next.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>

#include "command.h"
#include "jsonl.h"
#include "sysinfo.h"
#include "text.h"
#include "tracedir.h"

// Generates random shop transactions, appends them with the zel writer and checks that a live
// reader process sees exactly the same records. Shop turns a seeded generator into records, and
// run() appends each one and keeps it in `written` as the reference. Follower owns a child started
// through spawn_self() and collects its JSON lines through LineReader, which run() has to drain
// regularly while it writes. Once writing ends, run() stops the follower, compares line i with
// record i, runs two more children for display and folds all the results into one exit status.
extern char **environ;

namespace zeltrace {
namespace {

constexpr const char *kAlias = "demo";

struct Options {
    std::string dir;
    int records = 3000;
    bool no_checksum = false;
    double rate = 0; // records per second; 0: as fast as the writer goes
    std::string size = "64K";
};

// Command codes of the sample (the library does not interpret them).
enum : uint8_t { kInsert = 1, kUpdate = 2, kDelete = 3 };

// A small shop: customers, orders, their items and payments.
class Shop {
public:
    // The seed fixes which rows are picked, while the start time comes from the clock, so two runs
    // give the same changes with different time stamps.
    explicit Shop(uint32_t seed) : rng_(seed), start_(std::time(nullptr)) {}

    // The records of the next transaction, all with its commit change number.
    std::vector<zel::record> transaction() {
        ++tx_;
        // Commit numbers rise by 7 per transaction: the first gets 0.1.100007, the second
        // 0.1.100014. All records of one transaction share the number.
        const zel::dsn commit{0, 1, 100000u + tx_ * 7u};
        std::vector<zel::record> out;
        // Ten equally likely kinds: 0 inserts a customer, 1 updates one, 2 to 7 place an order, 8
        // updates an order and 9 deletes one.
        const int kind = pick(0, 9);
        // The first transaction inserts a customer whatever was drawn, because the later pick(1,
        // customers_) needs an upper bound of at least 1.
        if (kind == 0 || customers_ == 0) {
            out.push_back(customer(kInsert));
        } else if (kind == 1) {
            out.push_back(customer(kUpdate));
        } else if (kind <= 7) {
            const int order = ++orders_;
            out.push_back(order_row(kInsert, order));
            // An order transaction holds 2 to 6 records: the order, one to four items and, in two
            // cases out of three, a payment.
            const int items = pick(1, 4);
            for (int i = 1; i <= items; ++i) out.push_back(item(order, i));
            if (pick(0, 2) > 0) out.push_back(payment(order));
        } else if (kind == 8) {
            // The max keeps the range valid while no order exists yet, as uniform_int_distribution
            // requires lo <= hi. Order 1 is then named.
            out.push_back(order_row(kUpdate, pick(1, std::max(1, orders_))));
        } else {
            out.push_back(order_row(kDelete, pick(1, std::max(1, orders_))));
        }
        const std::string ts = timestamp();
        // Transaction 33 gives "6.1.1033": 3 + 33 % 5, 33 % 32 and 1000 + 33. The first two parts
        // repeat; the last one keeps the id unique within a run.
        const std::string txid = fmt::format("{}.{}.{}", 3 + tx_ % 5, tx_ % 32, 1000 + tx_);
        for (size_t i = 0; i < out.size(); ++i) {
            zel::record &r = out[i];
            r.timestamp = ts;
            r.tx_index = static_cast<int16_t>(i);
            // Set on every record but the last, so three records carry index 0, 1, 2 and continue
            // 1, 1, 0. Readers such as dump's Window take tx_index 0 as the start of a
            // transaction.
            r.tx_continue = i + 1 < out.size() ? 1 : 0;
            r.commit_dsn = commit;
            r.tx_id = txid;
            r.sequence = static_cast<int32_t>(++seq_);
            // The block moves on every 40 records and the offset wraps below 8192: record 80 gets
            // block 4098 and offset 8960 % 8192 = 768.
            r.block = static_cast<int32_t>(4096 + seq_ / 40);
            r.offset = static_cast<int32_t>((seq_ * 112) % 8192);
            // The middle part depends only on the length of the table name (ORDERS: 6 * 97 = 582,
            // written 0246) and the tail is the record's sequence number, so no two records share
            // a rowid.
            r.rowid = fmt::format("AAAS{:04X}AAF{:07X}", r.object.size() * 97 % 0xFFFF, seq_);
        }
        return out;
    }

private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    // Values are carried as text whatever the type code: the callers pass 2 with numbers, 1 with
    // words and 12 with time stamps. A null column drops its value, so is_null is what tells it
    // from an empty string.
    static zel::column col(int16_t no, int16_t type, std::string value, bool null = false) {
        zel::column c;
        c.colno = no;
        c.type = type;
        c.is_null = null ? 1 : 0;
        c.value = null ? std::string() : std::move(value);
        return c;
    }

    static zel::record row(uint8_t command, const char *object) {
        zel::record r;
        r.command = command;
        r.type = 1;
        r.schema = "SHOP";
        r.object = object;
        return r;
    }

    zel::record customer(uint8_t command) {
        static const char *first[] = {"Ada", "Brin", "Chen", "Dalia", "Emeka", "Farah", "Goran", "Hana", "Ivo", "Jun"};
        static const char *last[] = {"Moreau", "Okafor", "Lindqvist", "Tanaka", "Silva", "Novak", "Haddad", "Kowal"};
        // An insert takes the next id; an update picks among the ids already given, so customers_
        // must be above 0 by then.
        const int id = command == kInsert ? ++customers_ : pick(1, customers_);
        zel::record r = row(command, "CUSTOMERS");
        r.columns.push_back(col(1, 2, std::to_string(id)));
        // The name is derived from the id rather than drawn, so an update repeats the name its
        // insert had. The pairs start over after 40 ids, the least common multiple of 10 and 8.
        r.columns.push_back(col(2, 1, fmt::format("{} {}", first[id % 10], last[id % 8])));
        r.columns.push_back(col(3, 1, fmt::format("customer{}@example.com", id)));
        // Null in about one case out of four and an empty string otherwise, so the sample holds
        // both and a reader that mixes them up fails the comparison in run().
        r.columns.push_back(col(4, 1, "", pick(0, 3) == 0));
        // Here data_length is the number of columns, not of bytes, so it is set after the last
        // push_back.
        r.data_length = static_cast<int32_t>(r.columns.size());
        return r;
    }

    // A delete carries only the key column. An insert starts in state NEW, and an update moves to
    // one of the three later states, in no particular order.
    zel::record order_row(uint8_t command, int order) {
        static const char *states[] = {"NEW", "PAID", "SHIPPED", "DONE"};
        zel::record r = row(command, "ORDERS");
        r.columns.push_back(col(1, 2, std::to_string(order)));
        if (command != kDelete) {
            r.columns.push_back(col(2, 2, std::to_string(pick(1, std::max(1, customers_)))));
            r.columns.push_back(col(3, 1, states[command == kInsert ? 0 : pick(1, 3)]));
            // transaction() has already advanced tx_, so this value equals the time stamp the
            // record itself gets.
            r.columns.push_back(col(4, 12, timestamp()));
        }
        r.data_length = static_cast<int32_t>(r.columns.size());
        return r;
    }

    zel::record item(int order, int line) {
        static const char *products[] = {"tea 250g", "coffee beans 1kg", "mug", "kettle", "filter papers", "honey"};
        zel::record r = row(kInsert, "ORDER_ITEMS");
        r.columns.push_back(col(1, 2, std::to_string(order)));
        r.columns.push_back(col(2, 2, std::to_string(line)));
        r.columns.push_back(col(3, 1, products[pick(0, 5)]));
        r.columns.push_back(col(4, 2, std::to_string(pick(1, 6))));
        // The fraction is padded to two digits, so 12 and 5 give 12.05 and not 12.5.
        r.columns.push_back(col(5, 2, fmt::format("{}.{:02d}", pick(2, 80), pick(0, 99))));
        r.data_length = static_cast<int32_t>(r.columns.size());
        return r;
    }

    zel::record payment(int order) {
        zel::record r = row(kInsert, "PAYMENTS");
        r.columns.push_back(col(1, 2, std::to_string(order)));
        r.columns.push_back(col(2, 1, pick(0, 1) ? "card" : "transfer"));
        r.columns.push_back(col(3, 2, fmt::format("{}.{:02d}", pick(5, 300), pick(0, 99))));
        r.data_length = static_cast<int32_t>(r.columns.size());
        return r;
    }

    // About twenty transactions a second from the start of the run.
    std::string timestamp() const {
        // Transaction 22 lies at 1034 ms, which is one second after the start with fraction .034.
        // The fixed-width form sorts as text in time order, which dump's --since and --until
        // comparisons rely on.
        const uint64_t ms = uint64_t{tx_} * 47;
        const std::time_t t = start_ + static_cast<std::time_t>(ms / 1000);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
        return fmt::format("{}.{:03d}", buf, ms % 1000);
    }

    std::mt19937 rng_;
    std::time_t start_;
    uint32_t tx_ = 0;
    uint32_t seq_ = 0;
    int customers_ = 0, orders_ = 0;
};

tracing_database shop_db_block() {
    // The braces zero the whole block first, so the fields not set below are zero. Each string
    // copied in must fit its fixed array with the closing zero byte.
    tracing_database db{};
    db.type = 144;
    std::strcpy(db.db_name, "shop");
    std::strcpy(db.instance_name, "shop01");
    std::strcpy(db.version, "15.4");
    std::strcpy(db.banner, "sample shop database of zeltrace demo");
    return db;
}

// A child process running this program with `args`, its stdout in a pipe
// (when `capture`) or ours.
struct Child {
    pid_t pid = -1;
    int out = -1;
};

// Runs the executable at `self` under the name "zeltrace". The pointers in argv borrow from
// `args`, which outlives the call. With `capture` the caller owns the returned read end and must
// close it; without it `out` stays -1. The caller also has to reap the pid.
Child spawn_self(const std::string &self, const std::vector<std::string> &args, bool capture) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("zeltrace"));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    Child c;
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (capture) {
        // Close-on-exec keeps both pipe ends out of the child; the dup2 below gives it a copy on
        // stdout without that flag.
        if (pipe2(fds, O_CLOEXEC) != 0) throw Failure(kDamaged, fmt::format("cannot make a pipe: {}", strerror(errno)));
        posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    }
    // The child may write to the same stdout, so text still buffered here has to go out first to
    // keep the output in order.
    std::fflush(stdout);
    const int rc = posix_spawn(&c.pid, self.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // While this process held the write end, the reader would never see end of file, and drain()
    // could not tell that the child is gone.
    if (capture) close(fds[1]);
    if (rc != 0) {
        if (capture) close(fds[0]);
        // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
        throw Failure(kDamaged, about(self, fmt::format("cannot start: {}", strerror(rc))));
    }
    c.out = fds[0];
    return c;
}

int wait_child(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal reports 128 plus its number, as shells do: SIGKILL (9) gives 137,
    // which cannot pass for a normal kOk.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Reads what the follower has printed so far, line by line.
class LineReader {
public:
    // Non-blocking reads let the writing loop poll without stalling. Takes ownership of the
    // descriptor. The two ends of a pipe have separate status flags, so the child's writes still
    // block.
    explicit LineReader(int fd) : fd_(fd) { fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK); }
    ~LineReader() { close(fd_); }

    // Appends complete lines to `lines`; false once the pipe is closed.
    bool drain(std::vector<std::string> &lines) {
        char buf[65536];
        for (;;) {
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n > 0) {
                partial_.append(buf, static_cast<size_t>(n));
                size_t nl;
                // One read may hold many lines or end inside one; the rest stays in partial_ until
                // its newline arrives.
                while ((nl = partial_.find('\n')) != std::string::npos) {
                    lines.push_back(partial_.substr(0, nl));
                    partial_.erase(0, nl + 1);
                }
                continue;
            }
            if (n == 0) return false;
            // EAGAIN means the pipe is empty for now, and EINTR is simply retried at the next
            // call; other errors count as closed.
            return errno == EAGAIN || errno == EINTR;
        }
    }

private:
    int fd_;
    std::string partial_;
};

// True when "zeltrace" on PATH is this program.
bool on_path(const std::string &self) {
    const char *path = getenv("PATH");
    if (path == nullptr) return false;
    struct stat me, other;
    if (stat(self.c_str(), &me) != 0) return false;
    std::string_view rest(path);
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        const std::string dir(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        const std::string candidate = (dir.empty() ? "." : dir) + "/zeltrace";
        // Comparing inode and device instead of path text also accepts a symbolic or hard link to
        // this program.
        if (stat(candidate.c_str(), &other) == 0 && other.st_ino == me.st_ino && other.st_dev == me.st_dev) return true;
    }
    return false;
}

// `zeltrace dump DIR demo --follow --format jsonl` in a second process.
// The process is stopped (SIGINT, then SIGKILL if it must) and reaped on
// every path.
class Follower {
public:
    Follower(const std::string &self, const std::string &dir) {
        const Child c = spawn_self(self, {"dump", dir, kAlias, "--follow", "--format", "jsonl"}, true);
        pid_ = c.pid;
        out_.emplace(c.out);
    }
    ~Follower() {
        if (pid_ > 0) {
            // Reached with a live pid only when finish() has not run, as when an exception leaves
            // run(). The wait after it keeps a zombie from staying behind.
            kill(pid_, SIGKILL);
            wait_child(pid_);
        }
    }
    // A copy would kill and reap the same child a second time.
    Follower(const Follower &) = delete;
    Follower &operator=(const Follower &) = delete;

    void drain(std::vector<std::string> &lines) {
        if (open_) open_ = out_->drain(lines);
    }

    // Waits (30 seconds at most) until `expected` lines have come, stops the
    // process and returns its exit status.
    int finish(std::vector<std::string> &lines, size_t expected) {
        // Polls every 2 ms and ends when `done` holds, the limit has passed or the pipe is closed.
        // Draining inside the loop also keeps the child from blocking on a full pipe.
        const auto until = [&](auto done, std::chrono::seconds limit) {
            const auto deadline = std::chrono::steady_clock::now() + limit;
            while (open_ && !done() && std::chrono::steady_clock::now() < deadline) {
                const timespec pause = {0, 2 * 1000 * 1000};
                nanosleep(&pause, nullptr);
                drain(lines);
            }
        };
        until([&] { return lines.size() >= expected; }, std::chrono::seconds(30));
        kill(pid_, SIGINT);
        // The predicate never holds, so this waits for the pipe to close, for up to 10 seconds,
        // and still collects lines printed while the child shuts down.
        until([] { return false; }, std::chrono::seconds(10));
        if (open_) kill(pid_, SIGKILL);
        const int status = wait_child(pid_);
        // Marks the child as reaped, so that the destructor does not signal a pid the system may
        // have given to another process.
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    std::optional<LineReader> out_;
    bool open_ = true;
};

std::string make_dir(const Options &o) {
    if (o.dir.empty()) {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zeltrace-demo-XXXXXX";
        // mkdtemp replaces the X's in place, so `tmpl` holds the real directory name afterwards.
        if (mkdtemp(tmpl.data()) == nullptr) throw Failure(kDamaged, about(tmpl, strerror(errno)));
        return tmpl;
    }
    // Makes only the last path component; a missing parent is reported as a usage error.
    if (!is_directory(o.dir) && mkdir(o.dir.c_str(), 0755) != 0)
        throw Failure(kUsage, about(o.dir, fmt::format("cannot create the directory: {}", strerror(errno))));
    if (!list_trace(o.dir, kAlias).empty())
        throw Failure(kUsage, about(o.dir, fmt::format("already holds a trace \"{}\"; give a new or empty directory", kAlias)));
    return o.dir;
}

int run(const Options &o, const Context &ctx) {
    if (o.records < 1 || o.records > 1000000) throw Failure(kUsage, "--records: from 1 to 1000000");
    // Written as !(rate >= 0) so that NaN is refused too; a plain rate < 0 would let it through.
    if (!(o.rate >= 0) || o.rate > 1e6) throw Failure(kUsage, "--rate: from 0 (no pacing) to 1000000 records per second");
    const std::string dir = make_dir(o);
    const bool tty = isatty(STDERR_FILENO) == 1;
    fmt::print("zeltrace demo: writing a sample trace \"{}\" of {} changes into {}\n", kAlias, o.records, dir);
    fmt::print("  size limit {} per file, so the writer rotates; a second process follows the trace live\n", o.size);
    if (o.rate > 0)
        fmt::print("  paced at {} records per second (about {:.0f} s): other programs can join it meanwhile\n",
                   o.rate, o.records / o.rate);
    fmt::print("\n");

    zel::writer_options wo;
    wo.size = o.size;
    wo.flush_each = true; // every record reaches the file at once, for the follower
    wo.checksum = !o.no_checksum;
    // The lambda lets a try block surround the initialization of `w`. EINVAL, as for a size the
    // library rejects, becomes a usage error; other failures count as damage.
    zel::writer w = [&] {
        try {
            return zel::writer(dir, kAlias, wo);
        } catch (const zel::error &e) {
            throw Failure(e.code() == EINVAL ? kUsage : kDamaged, about(trace_file_path(dir, kAlias, 1), e.what()));
        }
    }();
    w.set_os(host_os_block());
    w.set_db(shop_db_block());

    Shop shop(20261222);
    std::vector<zel::record> written;
    written.reserve(static_cast<size_t>(o.records));
    std::optional<Follower> follower;
    std::vector<std::string> lines;
    size_t next_pause = 0;

    const auto started = std::chrono::steady_clock::now();
    install_interrupt_handlers();
    while (written.size() < static_cast<size_t>(o.records) && !interrupted) {
        for (zel::record &r : shop.transaction()) {
            // The limit counts records, not transactions, so the last transaction may be cut short
            // to meet it exactly.
            if (written.size() == static_cast<size_t>(o.records)) break;
            if (o.rate > 0) {
                // Record n is due n / rate seconds after the start.
                const auto due = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(written.size() / o.rate));
                while (std::chrono::steady_clock::now() < due && !interrupted) {
                    if (follower) follower->drain(lines);
                    const auto left = due - std::chrono::steady_clock::now();
                    // Sleeping at most 50 ms at a time keeps the follower's pipe drained and an
                    // interrupt quickly noticed, even at very low rates.
                    const auto step = std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50));
                    if (step > std::chrono::steady_clock::duration::zero()) {
                        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(step).count();
                        const timespec ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
                        nanosleep(&ts, nullptr);
                    }
                }
                if (interrupted) break;
            }
            // The extract position is that of the first record, known only now, so it is set once,
            // just before the first append.
            if (written.empty()) w.set_extract(r.commit_dsn, r.timestamp);
            if (!w.append(r)) throw Failure(kDamaged, about(w.path(), "the append failed"));
            // Moved only after the append has read it; `r` must not be used past this line.
            written.push_back(std::move(r));
        }
        // Once the trace has a whole frame a reader can open it.
        if (!follower) follower.emplace(ctx.self, dir);
        // Checked once per transaction: after 3 records the next pause is due at 53 or the first
        // transaction end beyond it. The drain below is what empties the pipe when no rate is set.
        if (written.size() >= next_pause) {
            // Now and then give the follower a moment, as a live capture would.
            next_pause = written.size() + 50;
            const timespec pause = {0, 2 * 1000 * 1000};
            nanosleep(&pause, nullptr);
            follower->drain(lines);
            // Progress goes to stderr, and only to a terminal, so redirected stdout holds just the
            // report.
            if (tty)
                fmt::print(stderr, "\r  written {:>6}   followed {:>6}   file {}\033[K", written.size(), lines.size(),
                           w.sequence());
        }
    }
    w.flush();
    if (written.empty()) {
        fmt::print("interrupted before the first record\n");
        return kOk;
    }
    if (!follower) follower.emplace(ctx.self, dir);
    // The newest sequence number doubles as the file count, because make_dir() refused a directory
    // that already held this trace and numbering starts at 1.
    const int files = w.sequence();
    // The follower reads as fast as it can; it is stopped once it has all.
    const int follower_status = follower->finish(lines, written.size());
    if (tty) fmt::print(stderr, "\r\033[K");

    size_t same = 0;
    for (size_t i = 0; i < lines.size() && i < written.size(); ++i) {
        const ParsedLine p = parse_record_line(lines[i]);
        // Compared by position, so one lost or doubled line makes the records after it differ as
        // well. A line that does not parse counts as unequal.
        if (p.record && *p.record == written[i]) ++same;
    }
    // Equal records alone are not enough: surplus lines or a follower that had to be killed also
    // make the demo fail.
    const bool followed_all = same == written.size() && lines.size() == written.size() && follower_status == kOk;
    fmt::print("writer:   {} records in {} files, the newest still current\n", written.size(), files);
    fmt::print("follower: {} records received live by `zeltrace dump --follow` in a second process, {} equal to "
               "what was written, in order{}\n\n",
               lines.size(), same, followed_all ? "" : fmt::format("  (FAILED, follower exit {})", follower_status));

    std::fflush(stdout);
    fmt::print("$ zeltrace stats {} {}\n", dir, kAlias);
    std::fflush(stdout);
    const int stats = wait_child(spawn_self(ctx.self, {"stats", dir, kAlias}, false).pid);
    fmt::print("\n$ zeltrace dump {} {} --limit 8\n", dir, kAlias);
    std::fflush(stdout);
    const int dump = wait_child(spawn_self(ctx.self, {"dump", dir, kAlias, "--limit", "8"}, false).pid);

    // With 3000 records this is the commit number of record 1500, which gives the --dsn example a
    // start well inside the trace.
    const std::string middle = written[written.size() / 2].commit_dsn.to_string();
    fmt::print("\nThe trace is in {}  (alias {}; command codes of the sample: 1 insert, 2 update, 3 delete)\n", dir,
               kAlias);
    fmt::print("Try next:\n");
    // The short name is suggested only if typing it can reach this program; otherwise the commands
    // show its own path.
    const std::string z = on_path(ctx.self) ? "zeltrace" : ctx.self;
    const std::pair<std::string, std::string> next[] = {
        {"the files, their change numbers and state", fmt::format("{} ls {} {}", z, dir, kAlias)},
        {"validate every frame and the file sequence", fmt::format("{} check {} {}", z, dir, kAlias)},
        {"every header field of a file", fmt::format("{} header {}", z, trace_file_path(dir, kAlias, 1))},
        {"records with their values", fmt::format("{} dump {} {} -v --object ORDERS --limit 3", z, dir, kAlias)},
        {"from the first transaction after a change number",
         fmt::format("{} dump {} {} --dsn {} --limit 5", z, dir, kAlias, middle)},
        {"follow it live (Ctrl-C ends)", fmt::format("{} dump {} {} --follow", z, dir, kAlias)},
        {"copy it record by record into the trace \"copy\"",
         fmt::format("{} dump {} {} --format jsonl | {} write {} copy", z, dir, kAlias, z, dir)},
    };
    for (const auto &[what, command] : next) fmt::print("  # {}\n  {}\n", what, command);
    return followed_all && stats == kOk && dump == kOk ? kOk : kDamaged;
}

} // namespace

void register_demo(CLI::App &app, Context &ctx) {
    // The callback holds a shared copy of this pointer, so the options CLI11 fills in while
    // parsing outlive this function. `ctx` is captured by reference and must live until parsing is
    // done.
    auto o = std::make_shared<Options>();
    CLI::App *sub = app.add_subcommand("demo", "Write a sample trace with rotation into DIR (or a new temporary "
                                               "directory), follow it live from a second process, show the result");
    sub->add_option("DIR", o->dir, "directory for the trace (created if missing; default: a new temporary one)");
    sub->add_option("--records", o->records, "how many changes to write (1 to 1000000)")->capture_default_str();
    sub->add_option("--rate", o->rate, "records per second, so that the demo lasts and other programs can follow it "
                                       "(0: as fast as possible)")
        ->capture_default_str();
    sub->add_option("--size", o->size, "size limit of a file")->capture_default_str();
    sub->add_flag("--no-checksum", o->no_checksum, "write frames without the CRC32C of their body");
    sub->callback([o, &ctx] { ctx.status = run(*o, ctx); });
}

} // namespace zeltrace
