/*
 * Crash-tests a trace: a writer child is killed with SIGKILL at random moments, and after each
 * kill the files on disk are compared with the ids the writer acknowledged and the ids a
 * concurrent reader returned. Control runs in a loop of start, pause, kill, reap, look and judge;
 * if the newest file is torn or closed, the repair tool has to run before a writer can continue. A
 * look scans the files into a snapshot, and the judging methods compare that snapshot with the
 * line files the children append to. The order matters: the writer must be reaped before the look,
 * and its acknowledgements read before the next first id is chosen. After the last kill a writer
 * runs to its end, the reader must reach the final record, and the totals are printed.
 */
#include "driver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "children.h"
#include "proc.h"
#include "scan.h"
#include "tracing.h"

namespace torture {

namespace {

constexpr const char *kAlias = "torture";
// Size limits of the writer runs: one that rotates before nearly every
// record, and two that let a few to a few dozen records share a file.
constexpr int64_t kRotateSizes[] = {2600, 9000, 40000};
// Records of the last, unkilled writer run.
constexpr long kFinalCount = 25;
// Safety nets against a hung child; never reached by a working library.
constexpr int kStatusTimeoutMs = 60000;
// Counted in the 10 ms pauses of the final wait, so it allows 12000 polls of the reader.
constexpr long kReaderDeadlineUs = 120L * 1000 * 1000;

// Reads what a child appended to a line file since the last call.
class LineFile {
public:
    explicit LineFile(std::string path) : path_(std::move(path)) {}
    const std::string &path() const { return path_; }
    // Returns complete lines only; an unfinished last line stays in pending_ until its newline
    // arrives. With "12\n13\n1" in the file it returns "12" and "13", leaving offset_ at 6 and "1"
    // pending, and the next call reads from byte 7. A file that does not exist yet gives no lines.
    std::vector<std::string> new_lines() {
        std::vector<std::string> lines;
        const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return lines;
        char buf[65536];
        ssize_t n;
        // offset_ is where pending_ begins in the file, so the sum is the first byte not read yet.
        while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(offset_ + pending_.size()))) > 0)
            pending_.append(buf, static_cast<size_t>(n));
        close(fd);
        size_t start = 0, nl;
        while ((nl = pending_.find('\n', start)) != std::string::npos) {
            lines.push_back(pending_.substr(start, nl - start));
            start = nl + 1;
        }
        // Both change by the same amount, which keeps offset_ plus the pending length at the next
        // unread byte; changing one alone would skip or repeat bytes.
        offset_ += start;
        pending_.erase(0, start);
        return lines;
    }

private:
    std::string path_;
    uint64_t offset_ = 0;
    std::string pending_;
};

std::string describe(const FileState &f) {
    std::string s = "file " + std::to_string(f.seq) + " (" + std::to_string(f.size) + " bytes, ";
    switch (f.tail) {
    case Tail::kWhole: s += f.size == 0 ? "empty" : f.frames.empty() ? "header only" : "whole"; break;
    case Tail::kPartialHeader: s += "partial header"; break;
    case Tail::kTorn: s += "torn frame at " + std::to_string(f.tail_offset); break;
    case Tail::kDamaged: s += "damaged: " + f.damage; break;
    }
    s += f.closed ? ", closed)" : ")";
    return s;
}

// Returns the bytes from an offset to the end of the file. A file that cannot be opened gives an
// empty string, just as one with nothing after the offset does.
std::string read_range(const std::string &path, uint64_t from) {
    std::string out;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[65536];
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(from + out.size()))) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// State of one run. The counters and acked_ grow over the whole run, while a View is taken afresh
// whenever the disk may have changed.
class Torture {
public:
    explicit Torture(const Options &o) : o_(o), rng_(o.seed) {}
    int main();

private:
    struct View {
        std::vector<FileState> files; // 1..newest
        std::vector<Frame> frames;    // of every file, in order
    };

    // Records a failure without stopping anything itself; the kill loop in main() ends once
    // failures_ is no longer zero, so the files stay close to the state that failed.
    void fail(const std::string &what) {
        ++failures_;
        fprintf(stderr, "torture: FAIL after kill %ld: %s\n", kills_, what.c_str());
    }
    void note(const std::string &what) {
        if (o_.verbose) fprintf(stderr, "torture: kill %ld: %s\n", kills_, what.c_str());
    }
    // Both ends are included. The draws come from the seeded generator, but where a kill lands in
    // the writer also depends on scheduling.
    long random_between(long lo, long hi) {
        return std::uniform_int_distribution<long>(lo, hi)(rng_);
    }

    View look();
    void judge(const View &v, bool final_look);
    void judge_check(const View &v, bool final_look);
    void judge_reader(const View &v, bool final_look);
    pid_t spawn_writer(const View &v, long count, int *status_fd);
    pid_t start_writer(long count, bool *repaired);
    bool repair(const View &v);
    uint64_t next_id(const View &v) const;

    Options o_;
    std::mt19937_64 rng_;
    std::string dir_, self_;
    // Point to locals of main() and are valid only while it runs.
    LineFile *acks_ = nullptr, *reads_ = nullptr;
    // Cache by sequence number that spares look() from scanning old files again after each kill.
    std::map<int, FileState> settled_; // closed files below the newest
    // Ids in the order of the acknowledgement file; only judge() adds to it.
    std::vector<uint64_t> acked_;
    size_t reader_pos_ = 0; // records the reader has returned so far
    uint64_t last_read_ = 0;

    long kills_ = 0, failures_ = 0;
    // The highest counts reported so far, so that a later look reports a loss or duplicate again
    // only if the number has grown.
    long lost_ = 0, duplicated_ = 0;
    long cuts_ = 0, continued_ = 0, plain_resumes_ = 0, torn_seen_ = 0, closed_seen_ = 0;
};

// Builds the snapshot from file 1 to the newest. The newest file is scanned on each look, because
// a writer or a repair may have changed it.
Torture::View Torture::look() {
    View v;
    const int newest = get_last_tracing_seq(dir_.c_str(), kAlias);
    for (int seq = 1; seq <= newest; ++seq) {
        auto it = settled_.find(seq);
        if (it != settled_.end() && seq < newest) {
            v.files.push_back(it->second);
        } else {
            v.files.push_back(scan_file(file_path(dir_, kAlias, seq), seq));
        }
    }
    for (const FileState &f : v.files) {
        // Only a closed, whole file with a successor is settled. One that breaks this rule is
        // scanned again next time, so its fault is not frozen in the cache.
        if (f.seq < newest && f.closed && f.tail == Tail::kWhole && !settled_.count(f.seq))
            settled_.emplace(f.seq, f);
        v.frames.insert(v.frames.end(), f.frames.begin(), f.frames.end());
    }
    return v;
}

// Takes the larger of the last acknowledged id and the last id in the trace, plus one. A kill
// between append and acknowledgement leaves the trace ahead: acknowledged 41 and trace 42 give 43.
// If record 42 was only torn, 42 is used again. Counting acknowledged ids too keeps a lost id from
// being reused, which would hide the loss. An empty trace starts at 1.
uint64_t Torture::next_id(const View &v) const {
    uint64_t m = acked_.empty() ? 0 : acked_.back();
    if (!v.frames.empty() && v.frames.back().id > m) m = v.frames.back().id;
    return m + 1;
}

// Every acknowledged record once, in order; older files closed, whole and
// meeting their successors at one change number.
void Torture::judge(const View &v, bool final_look) {
    // Must come before the loss count below, and before the next writer start, since next_id()
    // reads acked_.
    for (const std::string &line : acks_->new_lines()) acked_.push_back(strtoull(line.c_str(), nullptr, 10));

    for (size_t i = 0; i < v.files.size(); ++i) {
        const FileState &f = v.files[i];
        const bool newest = i + 1 == v.files.size();
        if (f.tail == Tail::kDamaged) fail("damage in " + describe(f));
        // The newest file is exempt, as a kill may leave it open, torn or with part of a header.
        if (!newest && (f.tail != Tail::kWhole || !f.closed || !f.has_header))
            fail("an older file is not closed and whole: " + describe(f));
        if (!newest && i + 1 < v.files.size() && v.files[i + 1].has_header &&
            dsncmp(&f.header.extract.end_commit_dsn,
                   &v.files[i + 1].header.extract.begin_commit_dsn) != 0)
            fail("file " + std::to_string(f.seq) + " does not end where file " +
                 std::to_string(f.seq + 1) + " begins");
    }

    // Equal neighbours are duplicates: ids 5, 6, 6, 7 count one. A gap in the ids is no failure
    // here; it shows up below if the missing id was acknowledged.
    long dups = 0;
    for (size_t i = 1; i < v.frames.size(); ++i) {
        if (v.frames[i].id == v.frames[i - 1].id)
            ++dups;
        else if (v.frames[i].id < v.frames[i - 1].id)
            fail("record " + std::to_string(v.frames[i].id) + " follows record " +
                 std::to_string(v.frames[i - 1].id));
    }
    if (dups > duplicated_) {
        fail(std::to_string(dups) + " records are in the trace more than once");
        duplicated_ = dups;
    }

    // Walks both ascending lists once, and j never moves back. With 1, 2, 3 acknowledged and 1, 3
    // in the trace, id 2 stops at frame 3 and counts as lost, then id 3 matches that same frame.
    long lost = 0;
    size_t j = 0;
    for (uint64_t id : acked_) {
        while (j < v.frames.size() && v.frames[j].id < id) ++j;
        if (j == v.frames.size() || v.frames[j].id != id) ++lost;
    }
    if (lost > lost_) {
        fail(std::to_string(lost) + " acknowledged records are missing from the trace");
        lost_ = lost;
    }
    judge_check(v, final_look);
    judge_reader(v, final_look);
}

// zeltrace check: 3 for a torn last frame of the newest file, 0 otherwise.
void Torture::judge_check(const View &v, bool final_look) {
    if (v.files.empty()) return;
    const FileState &newest = v.files.back();
    const bool torn = newest.tail == Tail::kTorn || newest.tail == Tail::kPartialHeader;
    if (torn) ++torn_seen_;
    if (newest.closed) ++closed_seen_;
    // The whole trace at the end; after a kill the two files it may have
    // touched, which keeps a long run linear in its length.
    std::vector<std::string> args = {o_.zeltrace, "check"};
    if (final_look) {
        args.insert(args.end(), {dir_, kAlias});
    } else {
        // The second newest file is included because the killed writer may have closed it during a
        // rotation.
        if (v.files.size() > 1) args.push_back(v.files[v.files.size() - 2].path);
        args.push_back(newest.path);
    }
    std::string out;
    const int rc = torture::run(args, &out);
    const int want = torn ? 3 : 0;
    // On the final look a torn tail is no longer excused: the last writer ended by itself, so the
    // exit status must be 0.
    if (rc != want || (final_look && rc != 0))
        fail("zeltrace check exited " + std::to_string(rc) + ", expected " + std::to_string(want) +
             " for " + describe(newest) + ":\n" + out);
}

// The reader returns only records of the trace, each once, in order: what
// it has returned so far is a prefix of the trace, and, at the end, all of it.
void Torture::judge_reader(const View &v, bool final_look) {
    // The reader is still running, but the writer is already reaped, so the snapshot holds
    // whatever records the reader can have returned by now.
    for (const std::string &line : reads_->new_lines()) {
        if (line.compare(0, 4, "BAD ") == 0 || line.compare(0, 6, "ORDER ") == 0) {
            fail("reader: " + line);
            continue;
        }
        const uint64_t id = strtoull(line.c_str(), nullptr, 10);
        if (reader_pos_ >= v.frames.size() || v.frames[reader_pos_].id != id) {
            fail("reader returned record " + std::to_string(id) + " where the trace holds " +
                 (reader_pos_ < v.frames.size() ? "record " + std::to_string(v.frames[reader_pos_].id)
                                                : std::string("nothing more")));
        }
        // Advances after a mismatch too, so that reader_pos_ stays the number of id lines read;
        // BAD and ORDER lines do not count.
        ++reader_pos_;
        last_read_ = id;
    }
    if (final_look && reader_pos_ != v.frames.size())
        fail("reader returned " + std::to_string(reader_pos_) + " records of " +
             std::to_string(v.frames.size()));
}

// Repairs what the writer refuses.  True when the trace changed as the
// repair said it would.
bool Torture::repair(const View &v) {
    // The caller comes here only after a refusal that the disk state called for, so there is a
    // newest file and it is torn or closed. The reference into v keeps describing the state before
    // the repair.
    const FileState &newest = v.files.back();
    std::vector<std::string> base = {o_.zeltrace, "repair", dir_, kAlias};
    if (newest.closed) base.push_back("--continue");
    std::string out;
    int rc = torture::run(base, &out);
    const View before = look();
    if (rc != 0) {
        fail("zeltrace repair (dry run) exited " + std::to_string(rc) + " on " + describe(newest) +
             ":\n" + out);
        return false;
    }
    // The dry run must leave both the number of files and the size of the newest one as they were.
    if (before.files.size() != v.files.size() || before.files.back().size != newest.size) {
        fail("zeltrace repair without --apply changed the trace");
        return false;
    }

    const bool torn = newest.tail == Tail::kTorn || newest.tail == Tail::kPartialHeader;
    // A torn frame is cut at its own start, a partial header at 0, which leaves an empty file.
    // With a torn frame at 5000 in a file of 5300 bytes, the last 300 bytes are the tail.
    const uint64_t cut_at = newest.tail == Tail::kTorn ? newest.tail_offset : 0;
    // Read before the repair is applied, because afterwards these bytes are gone from the file
    // itself.
    const std::string tail = torn ? read_range(newest.path, cut_at) : std::string();
    std::vector<std::string> apply = base;
    apply.push_back("--apply");
    rc = torture::run(apply, &out);
    if (rc != 0) {
        fail("zeltrace repair --apply exited " + std::to_string(rc) + " on " + describe(newest) +
             ":\n" + out);
        return false;
    }
    const View after = look();
    // Sequence numbers start at 1 and indexes at 0. Going by number finds the same file even if
    // the repair has added a successor.
    const FileState &cut = after.files[newest.seq - 1];
    if (torn) {
        if (cut.size != cut_at || cut.tail != Tail::kWhole) {
            fail("after zeltrace repair --apply: " + describe(cut) + ", expected a cut at " +
                 std::to_string(cut_at));
            return false;
        }
        // The cut bytes are kept beside the file.
        bool kept = false;
        // The name of the copy is not assumed beyond being the trace file's path, a dot and some
        // suffix; what counts is that the content equals the saved tail exactly.
        for (const auto &e : std::filesystem::directory_iterator(dir_)) {
            const std::string name = e.path().string();
            if (name.rfind(newest.path + ".", 0) == 0 && name != newest.path &&
                read_range(name, 0) == tail)
                kept = true;
        }
        if (!kept) fail("the bytes cut from " + describe(newest) + " are not kept beside it");
        ++cuts_;
        note("repair cut " + describe(newest));
    }
    if (newest.closed) {
        // Exactly one file may have been added.
        if (after.files.size() != v.files.size() + 1) {
            fail("zeltrace repair --continue --apply created no successor of " + describe(newest));
            return false;
        }
        const FileState &next = after.files.back();
        const tracing_extract &e = next.header.extract, &p = newest.header.extract;
        // Names the first mismatch found. The successor must be a header alone that takes over the
        // end values, os block and db block of the closed file and carries its own path.
        std::string wrong;
        if (next.size != TRC_HEADER_SIZE || !next.has_header || next.closed)
            wrong = "not a current header alone";
        else if (dsncmp(&e.begin_commit_dsn, &p.end_commit_dsn) != 0 ||
                 strncmp(e.begin_timestamp, p.end_timestamp, sizeof e.begin_timestamp - 1) != 0)
            wrong = "its begin values are not the end values of the closed file";
        else if (memcmp(&next.header.os, &newest.header.os, sizeof next.header.os) != 0 ||
                 memcmp(&next.header.db, &newest.header.db, sizeof next.header.db) != 0)
            wrong = "its os or db block differs";
        else if (strncmp(next.header.meta.filename, next.path.c_str(), sizeof next.header.meta.filename) != 0)
            wrong = "meta.filename is not its path";
        if (!wrong.empty()) {
            fail("the successor that zeltrace repair created is not what a rotation writes (" + wrong +
                 "): " + describe(next));
            return false;
        }
        ++continued_;
        note("repair continued " + describe(newest));
    }
    return true;
}

// Starts a writer that continues after the last record of the trace, with
// one of the size limits; *status_fd receives the read end of its status
// pipe.
pid_t Torture::spawn_writer(const View &v, long count, int *status_fd) {
    int p[2];
    // Close-on-exec keeps stray copies of the pipe out of other children, where an open write end
    // would hide the writer's death.
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    // The range must match the number of entries in kRotateSizes.
    const int64_t rotate = kRotateSizes[random_between(0, 2)];
    std::vector<std::string> argv = {self_, "writer", dir_, kAlias, acks_->path(),
                                     std::to_string(next_id(v)), std::to_string(rotate)};
    // A negative count leaves the argument out, and the writer then appends until it is killed.
    if (count >= 0) argv.push_back(std::to_string(count));
    const pid_t pid = spawn(argv, p[1]);
    // With the parent's copy closed, a writer that dies before reporting gives end of file on the
    // read end; otherwise the wait in start_writer() would last until the poll timeout.
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        return -1;
    }
    *status_fd = p[0];
    return pid;
}

// Starts a writer and waits until it has the trace open.  When actracer
// refuses the trace, the refusal must be the one the state on disk calls
// for, and after zeltrace repair the writer must open it.
pid_t Torture::start_writer(long count, bool *repaired) {
    *repaired = false;
    // Two attempts are enough: the first may be refused and repaired, the second has to open the
    // trace.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const View v = look();
        const FileState *newest = v.files.empty() ? nullptr : &v.files.back();
        const bool torn = newest && (newest->tail == Tail::kTorn || newest->tail == Tail::kPartialHeader);
        const bool closed = newest && newest->closed;
        // A torn tail decides before closed does; 0 means that the writer must open the trace.
        const int expected = torn ? ETRC_BLOCKADDR : closed ? ETRC_NOTCURRENT : 0;

        int status_fd = -1;
        const pid_t pid = spawn_writer(v, count, &status_fd);
        if (pid < 0) {
            fail("cannot start a writer");
            return -1;
        }
        std::string status;
        struct pollfd pfd = {status_fd, POLLIN, 0};
        // The status line may arrive in pieces. The loop ends at its newline, at end of file or
        // error, or when one poll times out.
        while (status.find('\n') == std::string::npos && poll(&pfd, 1, kStatusTimeoutMs) > 0) {
            char buf[64];
            const ssize_t n = read(status_fd, buf, sizeof buf);
            if (n <= 0) break;
            status.append(buf, static_cast<size_t>(n));
        }
        close(status_fd);
        if (status.rfind("R", 0) == 0) {
            if (expected != 0)
                fail("the writer opened " + describe(*newest) + ", which it should refuse with " +
                     std::to_string(expected));
            // Counts only resumptions of an existing trace that needed no repair first.
            if (attempt == 0 && newest) ++plain_resumes_;
            return pid;
        }
        // "E 1006\n" gives 1006; a status without that prefix, or none at all, gives -1.
        const int code = status.rfind("E ", 0) == 0 ? atoi(status.c_str() + 2) : -1;
        // The refused writer is reaped before the repair touches the files.
        const int rc = wait_child(pid);
        if (code < 0) {
            fail("a writer ended (" + std::to_string(rc) + ") before it opened the trace");
            return -1;
        }
        if (code != expected || expected == 0) {
            fail("the writer refused " + (newest ? describe(*newest) : std::string("an empty trace")) +
                 " with " + std::to_string(code) + ", expected " +
                 (expected ? std::to_string(expected) : std::string("no refusal")));
            return -1;
        }
        if (attempt > 0 || !repair(v)) break;
        *repaired = true;
    }
    fail("the writer cannot continue the trace");
    return -1;
}

// Returns 0 for a pass, 1 for a failed run and 2 if the directory or the reader could not be set
// up.
int Torture::main() {
    self_ = self_path();
    bool made_dir = false;
    if (o_.dir.empty()) {
        const char *t = getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/zel-torture-XXXXXX";
        // mkdtemp replaces the six X characters in place, so tmpl holds the real name afterwards.
        if (mkdtemp(tmpl.data()) == nullptr) {
            perror("torture: mkdtemp");
            return 2;
        }
        o_.dir = tmpl;
        made_dir = true;
    }
    // Kept apart from the trace directory, so that the line files never mix with the trace files
    // and the copies of cut bytes.
    const std::string work = o_.dir + "/work";
    dir_ = o_.dir + "/trace";
    std::filesystem::create_directories(dir_);
    std::filesystem::create_directories(work);
    LineFile acks(work + "/acknowledged"), reads(work + "/read");
    acks_ = &acks;
    reads_ = &reads;
    printf("torture: seed %llu, %ld kills, trace in %s\n", static_cast<unsigned long long>(o_.seed),
           o_.kills, dir_.c_str());
    // With stdout going to a file or pipe, the seed would otherwise stay in the buffer and be
    // missing if the run were cut short.
    fflush(stdout);

    // One reader serves the whole run. It starts before any writer and has to follow the trace
    // across the kills and repairs.
    const pid_t reader = spawn({self_, "reader", dir_, kAlias, reads.path()});
    if (reader < 0) {
        fprintf(stderr, "torture: cannot start the reader\n");
        return 2;
    }

    bool repaired = false;
    while (kills_ < o_.kills && failures_ == 0) {
        // Now and then the kill lands while the writer starts up.
        const bool early = random_between(0, 19) == 0;
        pid_t w;
        int status_fd = -1;
        // About one round in twenty. The writer is not waited for, so the kill can land before,
        // during or shortly after its opening of the trace.
        if (early) {
            const View v = look();
            const FileState *newest = v.files.empty() ? nullptr : &v.files.back();
            // A writer would be refused in this state, so there would be no start-up to interrupt.
            if (newest && (newest->tail != Tail::kWhole || newest->closed)) {
                w = start_writer(-1, &repaired); // the state needs a repair first
            } else {
                w = spawn_writer(v, -1, &status_fd);
                pause_us(random_between(0, 3000));
            }
        } else {
            w = start_writer(-1, &repaired);
            // One round in ten kills within 300 microseconds of the opening, so that the first
            // appends are hit more often than the long waits would manage.
            const bool soon = random_between(0, 9) == 0;
            pause_us(random_between(0, soon ? 300 : o_.max_wait_us));
        }
        if (w < 0) break;
        kill(w, SIGKILL);
        // Reaping makes sure the writer can change nothing more before the look below.
        const int rc = wait_child(w);
        // Held open until the child is gone, since writing to a pipe that has no reader raises
        // SIGPIPE and would end the writer before its kill.
        if (status_fd >= 0) close(status_fd);
        // 128 + 9 = 137 is the kill itself. kExitRefused is a writer that actracer had turned away
        // before the signal came.
        if (rc != 128 + SIGKILL && rc != kExitRefused)
            fail("the writer ended with status " + std::to_string(rc) + " before its kill");
        // Counted before judging, so that failure messages name the kill they follow.
        ++kills_;
        const View v = look();
        note(v.files.empty() ? std::string("no file yet") : describe(v.files.back()));
        judge(v, false);
    }

    if (failures_ == 0) {
        const pid_t w = start_writer(kFinalCount, &repaired);
        const int rc = w < 0 ? -1 : wait_child(w);
        if (w >= 0 && rc != 0) fail("the last writer exited " + std::to_string(rc));
    }
    // The reader ends at the final record; give it what time it needs.
    long waited = 0;
    // Stays -1 until the reader has ended by itself; exit codes and signals are folded into one
    // number, 128 + signal for the latter.
    int reader_rc = -1;
    while (waited < kReaderDeadlineUs) {
        int status = 0;
        const pid_t r = waitpid(reader, &status, WNOHANG);
        if (r == reader) {
            reader_rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // After a failure the final record may never be written, so waiting for the reader is
        // pointless.
        if (failures_ > 0) break;
        pause_us(10000);
        waited += 10000;
    }
    if (reader_rc < 0) {
        kill(reader, SIGKILL);
        wait_child(reader);
        if (failures_ == 0) fail("the reader did not reach the last record");
    } else if (reader_rc != 0) {
        fail("the reader exited " + std::to_string(reader_rc));
    }
    const View v = look();
    // Completeness is demanded only of a run without failures so far; a run that broke off has no
    // final record for the reader to reach.
    judge(v, failures_ == 0);

    const long acknowledged = static_cast<long>(acked_.size());
    const long in_trace = static_cast<long>(v.frames.size());
    printf("kills survived:          %ld\n", failures_ == 0 ? kills_ : kills_ - 1);
    printf("records acknowledged:    %ld\n", acknowledged);
    printf("records lost:            %ld\n", lost_);
    printf("records duplicated:      %ld\n", duplicated_);
    // Whole records without an acknowledgement: with 103 in the trace, 100 acknowledged and 2 of
    // those lost, 98 acknowledged ones are present and 5 are not acknowledged.
    printf("records in the trace:    %ld (%ld whole but not acknowledged: killed before the ack)\n",
           in_trace, in_trace - acknowledged + lost_);
    printf("records read by reader:  %zu\n", reader_pos_);
    printf("files in the trace:      %zu\n", v.files.size());
    printf("torn last frames seen:   %ld (cut by zeltrace repair: %ld)\n", torn_seen_, cuts_);
    printf("closed newest files:     %ld (continued by zeltrace repair --continue: %ld)\n",
           closed_seen_, continued_);
    printf("plain resumptions:       %ld\n", plain_resumes_);
    printf("result:                  %s\n", failures_ == 0 ? "PASS" : "FAIL");
    // Only a directory created here is removed, and only after a pass; one given by the caller or
    // left by a failure stays.
    if (failures_ == 0 && made_dir && !o_.keep) {
        // Taking the error code keeps a failed removal from throwing, so it cannot change the
        // result.
        std::error_code ec;
        std::filesystem::remove_all(o_.dir, ec);
    } else {
        printf("trace kept in %s\n", o_.dir.c_str());
    }
    return failures_ == 0 ? 0 : 1;
}

} // namespace

int drive(const Options &opts) {
    Options o = opts;
    // Seed 0 asks for a fresh one from the time and process id. main() prints the seed in use, so
    // the same choices can be asked for again.
    if (o.seed == 0) o.seed = static_cast<uint64_t>(time(nullptr)) ^ (static_cast<uint64_t>(getpid()) << 20);
    Torture t(o);
    return t.main();
}

} // namespace torture
