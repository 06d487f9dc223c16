// The counters behind faultseam.h.  Built without the redirection, so the
// names below are the C library's own.
#include "faultseam.h"

#include <dirent.h>
#include <string.h>
#include <limits.h>

#include <fstream>
#include <iterator>
#include <map>

namespace zel_fault {

// Shared by every wrapper below: next_call_fails advances its counters, and the write and read
// helpers look at `partial` once a call is chosen to fail.
Plan plan;

namespace {

// State of the directory log. `seen` is the baseline for the next comparison, so `ops` always
// describes how the files got from their state at start_recording to `seen`.
struct Recorder {
    bool on = false;
    std::string dir;
    std::map<std::string, std::string> seen; // name -> bytes, as last looked at
    std::vector<Op> ops;
};
Recorder rec;

// Reads each trace file whole through the file system, so bytes still held in a stream's buffer do
// not show. A directory that cannot be opened gives an empty map.
std::map<std::string, std::string> trace_files(const std::string &dir) {
    std::map<std::string, std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        // The length test must come first: for a shorter name the unsigned size() - 4 would wrap
        // and compare would throw.
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".trc") != 0) continue;
        std::ifstream in(dir + "/" + name, std::ios::binary);
        out[name].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    closedir(d);
    return out;
}

} // namespace

// Logs what changed in the directory since it was last looked at.
void record_changes() {
    if (!rec.on) return;
    std::map<std::string, std::string> now = trace_files(rec.dir);
    // Files are visited in name order, so changes to several files between two looks are logged by
    // name, not by time.
    for (const auto &[name, bytes] : now) {
        auto old = rec.seen.find(name);
        std::string before;
        if (old == rec.seen.end()) rec.ops.push_back({Op::create, name, 0, {}});
        else before = old->second;
        // A new file has an empty `before`: if it is still empty the create entry is all,
        // otherwise a write at offset 0 follows it.
        if (bytes == before) continue;
        // A shrunk file is logged as cut first, then `before` is cut alike, so that only bytes
        // that differ within the new length become a write. This also keeps `before` no longer
        // than `bytes`, which the scan below relies on.
        if (bytes.size() < before.size()) {
            rec.ops.push_back({Op::truncate, name, bytes.size(), {}});
            before.resize(bytes.size());
            if (bytes == before) continue;
        }
        size_t first = 0;
        while (first < before.size() && before[first] == bytes[first]) ++first;
        size_t last = bytes.size(); // one past the last changed byte
        // The common tail is dropped only at equal length: "abcd" to "abXd" logs "X" at offset 2.
        // In a grown file everything from the first difference on is logged: "abcd" to "abcdef"
        // gives "ef" at 4.
        if (before.size() == bytes.size())
            while (last > first && before[last - 1] == bytes[last - 1]) --last;
        rec.ops.push_back({Op::write, name, first, bytes.substr(first, last - first)});
    }
    rec.seen = std::move(now);
}

void record_sync(int fd) {
    if (!rec.on) return;
    // Pending changes go in before the barrier, since a reader of the log takes a barrier to cover
    // only the entries ahead of it.
    record_changes();
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        rec.ops.push_back({Op::sync_dir, {}, 0, {}});
        return;
    }
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink adds no terminating zero, so the string is built from the returned length. Only the
    // last path component is kept, to match the names in the other entries.
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return;
    const std::string path(target, static_cast<size_t>(n));
    rec.ops.push_back({Op::sync_file, path.substr(path.rfind('/') + 1), 0, {}});
}

void start_recording(const std::string &dir) {
    rec = Recorder{};
    rec.dir = dir;
    // The files' present contents become the baseline, so they are not logged as creations or
    // writes.
    rec.seen = trace_files(dir);
    rec.on = true;
}

size_t recorded_count() {
    record_changes();
    return rec.ops.size();
}

std::vector<Op> stop_recording() {
    // This last look has to precede clearing `on`, because record_changes does nothing once
    // recording is off.
    record_changes();
    rec.on = false;
    return std::move(rec.ops);
}

bool next_call_fails(const char *name) {
    if (plan.mode == Mode::off) return false;
    // Calls filtered out here are not counted, so `at` then numbers only the calls of that one
    // name.
    if (plan.only != nullptr && strcmp(name, plan.only) != 0) return false;
    const long n = ++plan.calls;
    // With `at` 3, `once` fails call 3 alone, while `from` fails 3, 4, 5 and so on.
    const bool fail = plan.mode == Mode::once ? n == plan.at : n >= plan.at;
    // Only the pointer is kept, so `name` must outlive the plan; the wrappers pass string
    // literals.
    if (fail && plan.fired++ == 0) plan.first_failed = name;
    return fail;
}

void arm(Mode mode, long at, bool partial) {
    // A fresh Plan also clears `only`, so a caller must set that after arming.
    plan = Plan{};
    plan.mode = mode;
    plan.at = at;
    plan.partial = partial;
}

// Only the mode changes, so `calls`, `fired` and `first_failed` can still be read afterwards.
void disarm() { plan.mode = Mode::off; }

} // namespace zel_fault

using zel_fault::next_call_fails;
using zel_fault::plan;
using zel_fault::record_changes;
using zel_fault::record_sync;

namespace {
// The result of a call after which the directory is looked at.
template <typename T> T recorded(T result) {
    // The argument was evaluated before this function was entered, so the wrapped call has already
    // taken effect when the directory is read.
    record_changes();
    return result;
}
} // namespace

// A plan armed at a call beyond the last one counts the calls of a step
// without failing any; a plan that is off does not count.

FILE *zel_fault_fopen(const char *path, const char *mode) {
    if (next_call_fails("fopen")) {
        errno = EMFILE;
        return nullptr;
    }
    return fopen(path, mode);
}

// The real call comes in as `write`, so the locked and unlocked variants share one failure path.
template <typename Write>
static size_t failing_write(const char *name, const void *p, size_t size, size_t n, FILE *fp, Write write) {
    if (!next_call_fails(name)) return write(p, size, n, fp);
    size_t moved = 0;
    if (plan.partial && size * n > 1) {
        // Half the bytes reach the file, as in a write cut short.
        moved = write(p, 1, size * n / 2, fp);
        (void)fflush(fp);
    }
    errno = ENOSPC;
    // Whole items are reported, as fwrite does: one item of 24 bytes moves 12 and returns 0, four
    // items of 8 move 16 and return 2.
    return moved / size;
}

size_t zel_fault_fwrite(const void *p, size_t size, size_t n, FILE *fp) {
    return recorded(failing_write("fwrite", p, size, n, fp, [](const void *a, size_t b, size_t c, FILE *d) {
        return fwrite(a, b, c, d);
    }));
}

size_t zel_fault_fwrite_unlocked(const void *p, size_t size, size_t n, FILE *fp) {
    return recorded(failing_write("fwrite_unlocked", p, size, n, fp, [](const void *a, size_t b, size_t c, FILE *d) {
        return fwrite_unlocked(a, b, c, d);
    }));
}

int zel_fault_fflush(FILE *fp) {
    // An injected failure skips the real flush, so the buffered bytes stay in the stream.
    if (next_call_fails("fflush")) {
        errno = ENOSPC;
        return EOF;
    }
    return recorded(fflush(fp));
}

int zel_fault_fflush_unlocked(FILE *fp) {
    if (next_call_fails("fflush_unlocked")) {
        errno = ENOSPC;
        return EOF;
    }
    return recorded(fflush_unlocked(fp));
}

int zel_fault_fseek(FILE *fp, long off, int whence) {
    if (next_call_fails("fseek")) {
        errno = EIO;
        return -1;
    }
    // Seeking can write out buffered output, hence the look at the directory.
    return recorded(fseek(fp, off, whence));
}

int zel_fault_fseeko(FILE *fp, off_t off, int whence) {
    if (next_call_fails("fseeko")) {
        errno = EIO;
        return -1;
    }
    return recorded(fseeko(fp, off, whence));
}

int zel_fault_ftruncate(int fd, off_t len) {
    if (next_call_fails("ftruncate")) {
        errno = EIO;
        return -1;
    }
    // A shorter length is logged as a truncation, a longer one as a write of the zeros added.
    return recorded(ftruncate(fd, len));
}

template <typename Read>
static size_t failing_read(const char *name, void *p, size_t size, size_t n, FILE *fp, Read read) {
    if (!next_call_fails(name)) return read(p, size, n, fp);
    size_t moved = 0;
    // The half that was read is left in the caller's buffer and the stream has moved past it,
    // though the call reports a failure.
    if (plan.partial && size * n > 1) moved = read(p, 1, size * n / 2, fp);
    errno = EIO;
    return moved / size;
}

size_t zel_fault_fread(void *p, size_t size, size_t n, FILE *fp) {
    return failing_read("fread", p, size, n, fp, [](void *a, size_t b, size_t c, FILE *d) {
        return fread(a, b, c, d);
    });
}

size_t zel_fault_fread_unlocked(void *p, size_t size, size_t n, FILE *fp) {
    return failing_read("fread_unlocked", p, size, n, fp, [](void *a, size_t b, size_t c, FILE *d) {
        return fread_unlocked(a, b, c, d);
    });
}

ssize_t zel_fault_pread(int fd, void *p, size_t n, off_t off) {
    // A failing pread moves nothing, even in a `partial` plan.
    if (next_call_fails("pread")) {
        errno = EIO;
        return -1;
    }
    return pread(fd, p, n, off);
}

// Closing is neither counted nor made to fail, but it writes out what is buffered and so is
// recorded.
int zel_fault_fclose(FILE *fp) { return recorded(fclose(fp)); }

int zel_fault_fdatasync(int fd) {
    if (next_call_fails("fdatasync")) {
        errno = EIO;
        return -1;
    }
    const int rc = fdatasync(fd);
    // A barrier is logged only for a sync that succeeded; an injected failure returns earlier,
    // without syncing.
    if (rc == 0) record_sync(fd);
    return rc;
}

int zel_fault_fsync(int fd) {
    if (next_call_fails("fsync")) {
        errno = EIO;
        return -1;
    }
    const int rc = fsync(fd);
    if (rc == 0) record_sync(fd);
    return rc;
}

ssize_t zel_fault_writev(int fd, const struct iovec *iov, int n) {
    if (!next_call_fails("writev")) return recorded(writev(fd, iov, n));
    ssize_t moved = 0;
    if (plan.partial && n > 0 && iov[0].iov_len > 1) {
        // Half of the first piece reaches the file, as in a write cut short.
        moved = recorded(write(fd, iov[0].iov_base, iov[0].iov_len / 2));
        // Here the cut shows as a short count, not as an error: a first piece of 100 bytes returns
        // 50 and errno is not set, yet the plan counts the call as fired. The later pieces are not
        // written.
        if (moved > 0) return moved;
    }
    errno = ENOSPC;
    return -1;
}

// The names the library's objects call, once combined with --wrap (see
// faultseam.h).
extern "C" {
// C linkage keeps these names unmangled, so that they match the symbols --wrap refers to.
FILE *__wrap_fopen(const char *path, const char *mode) { return zel_fault_fopen(path, mode); }
size_t __wrap_fwrite(const void *p, size_t size, size_t n, FILE *fp) { return zel_fault_fwrite(p, size, n, fp); }
size_t __wrap_fwrite_unlocked(const void *p, size_t size, size_t n, FILE *fp) {
    return zel_fault_fwrite_unlocked(p, size, n, fp);
}
int __wrap_fflush(FILE *fp) { return zel_fault_fflush(fp); }
int __wrap_fflush_unlocked(FILE *fp) { return zel_fault_fflush_unlocked(fp); }
int __wrap_fseek(FILE *fp, long off, int whence) { return zel_fault_fseek(fp, off, whence); }
int __wrap_fseeko(FILE *fp, off_t off, int whence) { return zel_fault_fseeko(fp, off, whence); }
int __wrap_ftruncate(int fd, off_t len) { return zel_fault_ftruncate(fd, len); }
size_t __wrap_fread(void *p, size_t size, size_t n, FILE *fp) { return zel_fault_fread(p, size, n, fp); }
size_t __wrap_fread_unlocked(void *p, size_t size, size_t n, FILE *fp) {
    return zel_fault_fread_unlocked(p, size, n, fp);
}
ssize_t __wrap_pread(int fd, void *p, size_t n, off_t off) { return zel_fault_pread(fd, p, n, off); }
int __wrap_fclose(FILE *fp) { return zel_fault_fclose(fp); }
int __wrap_fdatasync(int fd) { return zel_fault_fdatasync(fd); }
int __wrap_fsync(int fd) { return zel_fault_fsync(fd); }
ssize_t __wrap_writev(int fd, const struct iovec *iov, int n) { return zel_fault_writev(fd, iov, n); }
}
