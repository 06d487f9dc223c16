// Faults below the library: a file size limit and a full file system, a
// header rewrite torn between its sectors, a rotation whose next file
// cannot be created, and single stream calls failing once or for good.
//
// The verdicts are taken from the files: the trace on disk (read with the
// torture scanner, which shares no code with the library) and what a fresh
// reader returns from it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "faultseam.h"
#include "records.h"
#include "scan.h"
#include "kit.h"
#include "torture_trace.h"
#include "tracing.h"

namespace {

using torture::FileState;
using torture::OwnedRecord;
using torture::Tail;
using zeltest::TempDir;

constexpr char kAlias[] = "f";

// The trace as the files hold it.
struct Disk {
    std::vector<FileState> files;
    std::vector<uint64_t> ids; // of every whole frame, in file order

    const FileState &newest() const { return files.back(); }
    bool whole() const {
        for (const FileState &f : files)
            if (f.tail != Tail::kWhole) return false;
        return true;
    }
    bool damaged() const {
        for (const FileState &f : files)
            if (f.tail == Tail::kDamaged) return true;
        return false;
    }
};

Disk look(const std::string &dir) {
    Disk d;
    const int newest = get_last_tracing_seq(dir.c_str(), kAlias);
    for (int seq = 1; seq <= newest; ++seq) {
        d.files.push_back(torture::scan_file(torture::file_path(dir, kAlias, seq), seq));
        for (const torture::Frame &f : d.files.back().frames) d.ids.push_back(f.id);
    }
    return d;
}

// A writer over the trace; a new trace takes its begin values from record
// `first`.
actracer_t *open_writer(const std::string &dir, int64_t rotate, int options, uint64_t first) {
    actracer_t *w = actracer(kAlias, dir.c_str(), rotate, 0, options);
    if (w != nullptr && w->header.extract.version[0] == '\0') {
        OwnedRecord r;
        torture::make_record(first, false, r);
        w->set_extract(w, &r.rec.transaction.commit_dsn, r.rec.header.timestamp);
    }
    return w;
}

bool append(actracer_t *w, uint64_t id) {
    OwnedRecord r;
    torture::make_record(id, false, r);
    return w->append_record(w, &r.rec);
}

// What a fresh reader returns from the first record on; nullopt when no
// reader can be created.
std::optional<std::vector<uint64_t>> read_trace(const std::string &dir) {
    return torture::read_trace_ids(dir, kAlias);
}

bool strictly_rising(const std::vector<uint64_t> &ids) {
    for (size_t i = 1; i < ids.size(); ++i)
        if (ids[i] <= ids[i - 1]) return false;
    return true;
}

// Whether every id of `part` is in `all` (both rising).
bool contained(const std::vector<uint64_t> &part, const std::vector<uint64_t> &all) {
    size_t j = 0;
    for (uint64_t id : part) {
        while (j < all.size() && all[j] < id) ++j;
        if (j == all.size() || all[j] != id) return false;
    }
    return true;
}

int open_descriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

// ---- running out of room -------------------------------------------------

// The child of a full-disk case appends until an append (or, without
// TRC_OPT_FLUSH, a flush) reports false, reports what was acknowledged,
// waits until the parent has looked at the file and made room, and appends
// once more.  Its lines on `out`: "A id" acknowledged, "FULL", "AFTER id".
enum class Room { file_size_limit, small_tmpfs };

struct FullCase {
    const char *name;
    Room room;
    int options;
};

// Printed by its name, in test names and failure messages.
void PrintTo(const FullCase &c, std::ostream *os) { *os << c.name; }

void full_child(const std::string &dir, const FullCase &c, int out, int go) {
    signal(SIGXFSZ, SIG_IGN);
    auto say = [&](const std::string &s) {
        const std::string line = s + "\n";
        (void)!write(out, line.data(), line.size());
    };
    actracer_t *w = open_writer(dir, 0, c.options, 1);
    if (w == nullptr) _exit(10);
    if (c.room == Room::file_size_limit) {
        struct rlimit rl;
        getrlimit(RLIMIT_FSIZE, &rl);
        rl.rlim_cur = 24 * 1024;
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(11);
    }
    const bool flush_each = (c.options & TRC_OPT_FLUSH) != 0;
    std::vector<uint64_t> pending;
    uint64_t id = 1;
    for (; id < 100000; ++id) {
        bool ok = append(w, id);
        if (ok) pending.push_back(id);
        // Without flushing per record, every third record is flushed; what
        // a flush reported true for is acknowledged.
        if (ok && !flush_each && id % 3 == 0) ok = w->tflush(w);
        if (!ok) break;
        if (flush_each || id % 3 == 0) {
            for (uint64_t p : pending) say("A " + std::to_string(p));
            pending.clear();
        }
    }
    say("FULL");
    char b;
    if (read(go, &b, 1) != 1) _exit(13);
    if (c.room == Room::file_size_limit) {
        struct rlimit rl;
        getrlimit(RLIMIT_FSIZE, &rl);
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_FSIZE, &rl);
    }
    for (int i = 0; i < 3; ++i) {
        ++id;
        if (!append(w, id) || !w->tflush(w)) _exit(14);
        say("AFTER " + std::to_string(id));
    }
    w->tfree(w);
    _exit(0);
}

// A tmpfs of a few pages mounted over a directory; unmounted on release.
class SmallTmpfs {
public:
    explicit SmallTmpfs(const std::string &dir) : dir_(dir) {
        mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0;
    }
    ~SmallTmpfs() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    std::string dir_;
    bool mounted_ = false;
};

class FullDisk : public testing::TestWithParam<FullCase> {};

TEST_P(FullDisk, AppendsReportFalseLeaveNoTornFrameAndContinueOnceRoomReturns) {
    const FullCase &c = GetParam();
    TempDir tmp;
    std::string dir = tmp.path();
    std::optional<SmallTmpfs> fs;
    std::string filler;
    if (c.room == Room::small_tmpfs) {
        if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
        dir = tmp.file("mnt");
        mkdir(dir.c_str(), 0755);
        fs.emplace(dir);
        if (!fs->mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here";
        // Most of the room goes to a filler that is removed later.
        filler = dir + "/filler";
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
        const std::string block(36 * 1024, 'x');
        ASSERT_EQ(write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
        close(fd);
    }

    int out[2], go[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(out[0]);
        close(go[1]);
        full_child(dir, c, out[1], go[0]);
    }
    close(out[1]);
    close(go[0]);
    FILE *lines = fdopen(out[0], "r");
    std::vector<uint64_t> acked, after;
    bool full = false;
    char line[128];
    while (fgets(line, sizeof line, lines) != nullptr) {
        unsigned long long id = 0;
        if (sscanf(line, "A %llu", &id) == 1) acked.push_back(id);
        if (strncmp(line, "FULL", 4) == 0) {
            full = true;
            // The child waits: the file is as the failure left it.
            const Disk d = look(dir);
            EXPECT_TRUE(d.whole()) << torture::scan_file(d.newest().path, 1).damage;
            EXPECT_TRUE(contained(acked, d.ids));
            EXPECT_GT(acked.size(), 2u) << "the room ran out before the first records";
            if (!filler.empty()) unlink(filler.c_str());
            ASSERT_EQ(write(go[1], "g", 1), 1);
        }
        if (sscanf(line, "AFTER %llu", &id) == 1) after.push_back(id);
    }
    fclose(lines);
    close(go[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(full);
    ASSERT_EQ(after.size(), 3u);

    const Disk d = look(dir);
    EXPECT_TRUE(d.whole());
    EXPECT_TRUE(strictly_rising(d.ids));
    EXPECT_TRUE(contained(acked, d.ids));
    EXPECT_TRUE(contained(after, d.ids));
    const auto read = read_trace(dir);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, d.ids);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FullDisk,
    testing::Values(FullCase{"size_limit_flush", Room::file_size_limit, TRC_OPT_FLUSH},
                    FullCase{"size_limit_buffered", Room::file_size_limit, 0},
                    FullCase{"tmpfs_flush", Room::small_tmpfs, TRC_OPT_FLUSH},
                    FullCase{"tmpfs_buffered", Room::small_tmpfs, 0}),
    [](const testing::TestParamInfo<FullCase> &i) { return std::string(i.param.name); });

// ---- a header rewrite torn between its sectors -----------------------------

// Runs zeltrace with the arguments; its exit status.
int zeltrace(const std::vector<std::string> &args) {
#ifdef ZELTRACE_PATH
    std::string cmd = ZELTRACE_PATH;
    for (const std::string &a : args) cmd += " '" + a + "'";
    cmd += " >/dev/null 2>&1";
    const int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
#else
    (void)args;
    return -2;
#endif
}

void put_header(const std::string &path, const tracing_file_header &h) {
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
    close(fd);
}

TEST(TornHeader, EveryMixOfOldAndNewSectorsIsRetriedNeverTakenAsClosed) {
    TempDir tmp;
    const std::string dir = tmp.path();
    const std::string file1 = torture::file_path(dir, kAlias, 1);
    actracer_t *w = open_writer(dir, 0, TRC_OPT_FLUSH, 1);
    ASSERT_NE(w, nullptr);
    for (uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(append(w, id));
    w->tfree(w);
    const FileState before = torture::scan_file(file1, 1);
    const tracing_file_header old_header = before.header;

    // A reader follows file 1 to its end.
    actloader_t *r = actloader(kAlias, dir.c_str(), 0);
    ASSERT_NE(r, nullptr);
    ACDSN zero{0, 0, 0};
    r->search_file_scn(r, &zero);
    r->seek_position(r, TRC_FIRST_FRAME_OFFSET);
    for (int i = 0; i < 3; ++i) {
        tracing_record rec{};
        ASSERT_GT(r->get_next_record(r, &rec), 0);
        free(rec.data);
    }
    tracing_record none{};
    ASSERT_EQ(r->get_next_record(r, &none), 0);

    // The writer comes back with other os and db blocks and rotates on its
    // first record: file 1 gets its closed header, every sector different.
    w = open_writer(dir, TRC_HEADER_SIZE + 1, TRC_OPT_FLUSH, 4);
    ASSERT_NE(w, nullptr);
    tracing_os os{};
    snprintf(os.hostname, sizeof os.hostname, "elsewhere");
    w->set_os(w, &os);
    tracing_database db{};
    snprintf(db.db_name, sizeof db.db_name, "other");
    w->set_db(w, &db);
    ASSERT_TRUE(append(w, 4));
    w->tfree(w);
    const tracing_file_header new_header = torture::scan_file(file1, 1).header;
    ASSERT_TRUE(torture::scan_file(file1, 1).closed);
    const std::string file2 = torture::file_path(dir, kAlias, 2);
    ASSERT_EQ(torture::scan_file(file2, 2).frames.size(), 1u);

    for (unsigned mask = 1; mask < 15; ++mask) {
        SCOPED_TRACE("sectors from the new header: mask " + std::to_string(mask));
        tracing_file_header mix;
        for (unsigned s = 0; s < 4; ++s) {
            const auto *from = reinterpret_cast<const char *>((mask >> s & 1) ? &new_header : &old_header);
            memcpy(reinterpret_cast<char *>(&mix) + s * TRC_BLOCK_SIZE, from + s * TRC_BLOCK_SIZE,
                   TRC_BLOCK_SIZE);
        }
        ASSERT_FALSE(checksum_header(&mix));
        put_header(file1, mix);

        tracing_record rec{};
        EXPECT_EQ(r->get_next_record(r, &rec), 0);
        EXPECT_TRUE(r->is_current);
        EXPECT_EQ(r->ts.seqno, 1);

        // A reader that meets the torn header as its newest file's does not
        // take the file for closed either.
        ASSERT_EQ(rename(file2.c_str(), (file2 + ".away").c_str()), 0);
        actloader_t *fresh = actloader(kAlias, dir.c_str(), 0);
        if (fresh != nullptr) {
            EXPECT_TRUE(fresh->is_current);
            tracing_record rec2{};
            EXPECT_LE(fresh->get_next_record(fresh, &rec2), 0);
            EXPECT_EQ(fresh->ts.seqno, 1);
            fresh->tfree(fresh);
        }
        ASSERT_EQ(rename((file2 + ".away").c_str(), file2.c_str()), 0);

        if (zeltrace({"check", dir, kAlias}) != -2) {
            EXPECT_EQ(zeltrace({"check", dir, kAlias}), 1);
            EXPECT_EQ(zeltrace({"check", file1}), 1);
        }
    }

    // The rewrite completes: the reader moves on to the record in file 2.
    put_header(file1, new_header);
    tracing_record rec{};
    ASSERT_GT(r->get_next_record(r, &rec), 0);
    EXPECT_EQ(torture::record_id(rec), 4u);
    EXPECT_EQ(r->ts.seqno, 2);
    free(rec.data);
    r->tfree(r);
}

// ---- a rotation whose next file cannot be created ------------------------

struct Obstacle {
    const char *name;
    void (*place)(const std::string &path);
    void (*remove)(const std::string &path);
};

// Printed by its name, in test names and failure messages.
void PrintTo(const Obstacle &c, std::ostream *os) { *os << c.name; }

const Obstacle kObstacles[] = {
    {"directory", [](const std::string &p) { mkdir(p.c_str(), 0755); },
     [](const std::string &p) { rmdir(p.c_str()); }},
    {"dangling_symlink", [](const std::string &p) { (void)!symlink("no-such-dir/x.trc", p.c_str()); },
     [](const std::string &p) { unlink(p.c_str()); }},
};

// The body length of record `id` as the writer frames it.
int64_t body_size(uint64_t id) {
    TempDir tmp;
    actracer_t *w = open_writer(tmp.path(), 0, TRC_OPT_FLUSH, id);
    if (w == nullptr || !append(w, id)) return 0;
    w->tfree(w);
    const FileState f = torture::scan_file(torture::file_path(tmp.path(), kAlias, 1), 1);
    return static_cast<int64_t>(f.size) - TRC_HEADER_SIZE - TRC_FRAME_OVERHEAD;
}

class FailedRotation : public testing::TestWithParam<Obstacle> {};

TEST_P(FailedRotation, KeepsWritingToTheOldFileWhichStaysCurrent) {
    TempDir tmp;
    const std::string dir = tmp.path();
    const std::string file1 = torture::file_path(dir, kAlias, 1);
    const std::string file2 = torture::file_path(dir, kAlias, 2);
    // Record 1 just fits the size limit; every later record rotates.
    actracer_t *w = open_writer(dir, TRC_HEADER_SIZE + body_size(1), TRC_OPT_FLUSH, 1);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(append(w, 1));
    actloader_t *r = actloader(kAlias, dir.c_str(), 0);
    ASSERT_NE(r, nullptr);

    GetParam().place(file2);
    ASSERT_TRUE(append(w, 2));
    ASSERT_TRUE(append(w, 3));
    EXPECT_EQ(w->ts.seqno, 1);
    EXPECT_EQ(check_header(file1.c_str()), 0) << "the old file must stay current";
    EXPECT_EQ(torture::scan_file(file1, 1).frames.size(), 3u);
    for (uint64_t want : {2u, 3u}) {
        tracing_record rec{};
        ASSERT_GT(r->get_next_record(r, &rec), 0);
        EXPECT_EQ(torture::record_id(rec), want);
        free(rec.data);
    }

    GetParam().remove(file2);
    ASSERT_TRUE(append(w, 4));
    EXPECT_EQ(w->ts.seqno, 2);
    w->tfree(w);
    const FileState f1 = torture::scan_file(file1, 1);
    EXPECT_TRUE(f1.closed);
    const ACDSN four = torture::dsn_of(4);
    EXPECT_EQ(dsncmp(&f1.header.extract.end_commit_dsn, &four), 0);
    tracing_record rec{};
    ASSERT_GT(r->get_next_record(r, &rec), 0);
    EXPECT_EQ(torture::record_id(rec), 4u);
    free(rec.data);
    r->tfree(r);
    EXPECT_EQ(look(dir).ids, (std::vector<uint64_t>{1, 2, 3, 4}));
}

INSTANTIATE_TEST_SUITE_P(Faults, FailedRotation, testing::ValuesIn(kObstacles),
                         [](const testing::TestParamInfo<Obstacle> &i) { return std::string(i.param.name); });

// ---- single calls failing --------------------------------------------------

// One API call of a scenario: whether a fault fired while it ran and what
// it reported.
struct Step {
    std::string what;
    bool fired = false;
    bool ok = false;
    uint64_t id = 0; // appends: the record
};

class Steps {
public:
    // Runs `call`, noting whether the seam failed a call inside it.
    template <typename F> bool run(const std::string &what, uint64_t id, F call) {
        const long before = zel_fault::plan.fired;
        Step s;
        s.what = what;
        s.id = id;
        s.ok = call();
        s.fired = zel_fault::plan.fired != before;
        steps_.push_back(s);
        return s.ok;
    }
    const std::vector<Step> &all() const { return steps_; }

private:
    std::vector<Step> steps_;
};

// Open, append across rotations, close, resume, append, flush, close.
void writer_scenario(const std::string &dir, Steps &steps) {
    actracer_t *w = nullptr;
    auto open = [&](uint64_t first) {
        // A failed constructor leaves nothing behind, so a second try is
        // what a caller does.
        for (int i = 0; i < 2 && w == nullptr; ++i)
            steps.run("actracer", 0, [&] { return (w = open_writer(dir, 5000, TRC_OPT_FLUSH, first)) != nullptr; });
        return w != nullptr;
    };
    if (!open(1)) return;
    for (uint64_t id = 1; id <= 6; ++id) steps.run("append", id, [&] { return append(w, id); });
    w->tfree(w);
    w = nullptr;
    if (!open(7)) return;
    for (uint64_t id = 7; id <= 9; ++id) steps.run("append", id, [&] { return append(w, id); });
    steps.run("tflush", 0, [&] { return w->tflush(w); });
    w->tfree(w);
}

// From the first record on, as a careful caller positions: the search and
// the seek are repeated when their results show they did not get there.
void reader_scenario(const std::string &dir, Steps &steps, std::vector<uint64_t> *got) {
    actloader_t *r = nullptr;
    for (int i = 0; i < 2 && r == nullptr; ++i)
        steps.run("actloader", 0, [&] { return (r = actloader(kAlias, dir.c_str(), 0)) != nullptr; });
    if (r == nullptr) return;
    ACDSN zero{0, 0, 0};
    for (int i = 0; i < 2; ++i)
        if (steps.run("search_file_scn", 0, [&] { return r->search_file_scn(r, &zero) == 1; })) break;
    for (int i = 0; i < 2; ++i)
        if (steps.run("seek_position", 0,
                      [&] { return r->seek_position(r, TRC_FIRST_FRAME_OFFSET) == TRC_FIRST_FRAME_OFFSET; }))
            break;
    for (int idle = 0; idle < 4;) {
        tracing_record rec{};
        long pos = 0;
        steps.run("get_next_record", 0, [&] { return (pos = r->get_next_record(r, &rec)) > 0; });
        if (pos <= 0) {
            ++idle;
            continue;
        }
        idle = 0;
        const uint64_t id = torture::record_id(rec);
        EXPECT_EQ(torture::record_mismatch(id, rec), "") << "record " << id;
        free(rec.data);
        got->push_back(id);
    }
    r->tfree(r);
}

struct FaultPlan {
    const char *name;
    zel_fault::Mode mode;
    bool partial;
};

// Printed by its name, in test names and failure messages.
void PrintTo(const FaultPlan &c, std::ostream *os) { *os << c.name; }

const FaultPlan kPlans[] = {
    {"once", zel_fault::Mode::once, false},
    {"once_partial", zel_fault::Mode::once, true},
    {"from_k_on", zel_fault::Mode::from, false},
    {"from_k_on_partial", zel_fault::Mode::from, true},
};

// The calls of a scenario, counted on a run without faults.
template <typename F> long count_calls(F scenario) {
    zel_fault::arm(zel_fault::Mode::from, LONG_MAX, false);
    scenario();
    const long n = zel_fault::plan.calls;
    zel_fault::disarm();
    return n;
}

class FailingCall : public testing::TestWithParam<FaultPlan> {};

TEST_P(FailingCall, WriterReportsEveryFailureAndLeavesNoCorruptRecord) {
    const FaultPlan &p = GetParam();
    const long calls = count_calls([] {
        TempDir tmp;
        Steps s;
        writer_scenario(tmp.path(), s);
    });
    ASSERT_GT(calls, 20);
    for (long k = 1; k <= calls; ++k) {
        SCOPED_TRACE("failing call " + std::to_string(k) + " of " + std::to_string(calls));
        TempDir tmp;
        const int fds = open_descriptors();
        Steps steps;
        zel_fault::arm(p.mode, k, p.partial);
        writer_scenario(tmp.path(), steps);
        zel_fault::disarm();
        SCOPED_TRACE(std::string("first failed call: ") +
                     (zel_fault::plan.first_failed ? zel_fault::plan.first_failed : "none"));
        EXPECT_EQ(open_descriptors(), fds) << "a descriptor leaked";

        const Disk d = look(tmp.path());
        EXPECT_FALSE(d.damaged());
        EXPECT_TRUE(strictly_rising(d.ids));
        std::vector<uint64_t> acked;
        for (const Step &s : steps.all()) {
            if (s.what == "append" && s.ok) acked.push_back(s.id);
            // Once means one failure: every step without it succeeds, and
            // the step with it reports it unless its work was done anyway.
            if (p.mode == zel_fault::Mode::once && !s.fired) {
                EXPECT_TRUE(s.ok) << s.what << " " << s.id;
            }
        }
        EXPECT_TRUE(contained(acked, d.ids)) << "an acknowledged record is missing";
        if (p.mode == zel_fault::Mode::once) {
            // After one failure the trace is whole, every record that was
            // not acknowledged is absent, and a writer can continue it.
            EXPECT_TRUE(d.whole());
            EXPECT_EQ(acked, d.ids);
            actracer_t *w = actracer(kAlias, tmp.path().c_str(), 5000, 0, TRC_OPT_FLUSH);
            EXPECT_NE(w, nullptr) << "trcerrno " << trcerrno;
            if (w != nullptr) w->tfree(w);
        }
        if (const auto read = read_trace(tmp.path())) {
            EXPECT_TRUE(contained(*read, d.ids));
            EXPECT_TRUE(strictly_rising(*read));
        }
        if (HasFailure()) break;
    }
}

TEST_P(FailingCall, ReaderReportsEveryFailureAndNeverLosesItsPlace) {
    const FaultPlan &p = GetParam();
    TempDir tmp;
    // A trace of three files, the last one current.
    {
        actracer_t *w = open_writer(tmp.path(), 3000, TRC_OPT_FLUSH, 1);
        ASSERT_NE(w, nullptr);
        for (uint64_t id = 1; id <= 12; ++id) ASSERT_TRUE(append(w, id));
        w->tfree(w);
    }
    const Disk d = look(tmp.path());
    ASSERT_GE(d.files.size(), 3u);
    ASSERT_EQ(d.ids.size(), 12u);

    const long calls = count_calls([&] {
        Steps s;
        std::vector<uint64_t> got;
        reader_scenario(tmp.path(), s, &got);
    });
    ASSERT_GT(calls, 20);
    for (long k = 1; k <= calls; ++k) {
        SCOPED_TRACE("failing call " + std::to_string(k) + " of " + std::to_string(calls));
        const int fds = open_descriptors();
        Steps steps;
        std::vector<uint64_t> got;
        zel_fault::arm(p.mode, k, p.partial);
        reader_scenario(tmp.path(), steps, &got);
        zel_fault::disarm();
        SCOPED_TRACE(std::string("first failed call: ") +
                     (zel_fault::plan.first_failed ? zel_fault::plan.first_failed : "none"));
        EXPECT_EQ(open_descriptors(), fds) << "a descriptor leaked";
        EXPECT_TRUE(strictly_rising(got)) << "a record came twice or out of order";
        EXPECT_TRUE(contained(got, d.ids));
        // One failure costs a call, never a record.
        if (p.mode == zel_fault::Mode::once) {
            EXPECT_EQ(got, d.ids);
        }
        if (HasFailure()) break;
    }
    EXPECT_EQ(look(tmp.path()).ids, d.ids) << "the reader changed the trace";
}

INSTANTIATE_TEST_SUITE_P(Faults, FailingCall, testing::ValuesIn(kPlans),
                         [](const testing::TestParamInfo<FaultPlan> &i) { return std::string(i.param.name); });

} // namespace
