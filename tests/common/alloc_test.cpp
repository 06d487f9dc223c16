// Heap use on the record paths, counted by a hook on the process allocator.
//
// In steady state an append allocates nothing, and a read allocates only
// what the caller receives and frees (the column array, and the body copy
// when a raw frame is asked for); a poll that finds nothing new allocates
// nothing.  seek_record and seek_scn hold no more memory on a long file
// than on a short one.
//
// The hook: in a plain build this program defines malloc and its relatives
// over glibc's __libc_ entry points, so every allocation of the process
// (the library and msgpack-c included) passes through it.  Under
// AddressSanitizer, which owns malloc, the sanitizer's allocation hooks
// take its place.  Only allocations made by the thread inside an
// AllocWatch are counted.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "kit.h"
#include "tracing.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEL_ALLOC_HOOK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEL_ALLOC_HOOK_ASAN 1
#endif
#endif

namespace {

constexpr int kKeptSizes = 64;

// Written only by the thread that counts; the hook runs in that thread.
struct Tally {
    long calls = 0;      // malloc, calloc, realloc and aligned variants
    long frees = 0;
    long live = 0;       // bytes allocated minus bytes freed since reset
    long peak = 0;       // highest `live`
    size_t sizes[kKeptSizes] = {}; // of the last kKeptSizes allocations
};

thread_local bool t_counting = false;
thread_local Tally t_tally;

void note_alloc(size_t bytes) {
    if (!t_counting) return;
    t_tally.sizes[t_tally.calls % kKeptSizes] = bytes;
    t_tally.calls++;
    t_tally.live += long(bytes);
    if (t_tally.live > t_tally.peak) t_tally.peak = t_tally.live;
}

void note_free(size_t bytes) {
    if (!t_counting) return;
    t_tally.frees++;
    t_tally.live -= long(bytes);
}

} // namespace

#ifdef ZEL_ALLOC_HOOK_ASAN
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                              void (*free_hook)(const volatile void *));
size_t __sanitizer_get_allocated_size(const volatile void *p);
}

namespace {
void on_malloc(const volatile void *p, size_t n) {
    if (p) note_alloc(n);
}
void on_free(const volatile void *p) {
    if (p) note_free(__sanitizer_get_allocated_size(p));
}
const int installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
} // namespace

#else
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

void *malloc(size_t n) {
    void *p = __libc_malloc(n);
    if (p) note_alloc(malloc_usable_size(p));
    return p;
}

void *calloc(size_t count, size_t n) {
    void *p = __libc_calloc(count, n);
    if (p) note_alloc(malloc_usable_size(p));
    return p;
}

void *realloc(void *old, size_t n) {
    size_t before = old ? malloc_usable_size(old) : 0;
    void *p = __libc_realloc(old, n);
    if (p) {
        if (old) note_free(before);
        note_alloc(malloc_usable_size(p));
    }
    return p;
}

void free(void *p) {
    if (p) note_free(malloc_usable_size(p));
    __libc_free(p);
}

void *memalign(size_t align, size_t n) {
    void *p = __libc_memalign(align, n);
    if (p) note_alloc(malloc_usable_size(p));
    return p;
}

void *aligned_alloc(size_t align, size_t n) { return memalign(align, n); }

int posix_memalign(void **out, size_t align, size_t n) {
    void *p = memalign(align, n);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
} // extern "C"
#endif

namespace {

// Counts the allocations of this thread while it lives.
class AllocWatch {
public:
    AllocWatch() {
        t_tally = Tally{};
        t_counting = true;
    }
    ~AllocWatch() { t_counting = false; }
    AllocWatch(const AllocWatch &) = delete;
    AllocWatch &operator=(const AllocWatch &) = delete;
    Tally stop() {
        t_counting = false;
        return t_tally;
    }
};

std::string sizes_of(const Tally &t) {
    std::string s;
    for (long i = t.calls > kKeptSizes ? t.calls - kKeptSizes : 0; i < t.calls; i++)
        s += " " + std::to_string(t.sizes[i % kKeptSizes]);
    return s;
}

// Size of the allocation `back` places before the latest one.
size_t recent_size(const Tally &t, long back) { return t.sizes[(t.calls - 1 - back) % kKeptSizes]; }

// An allocation of `got` bytes (as the hook measures it) for a request of n.
bool fits(size_t got, size_t n) { return got >= n && got < n + 64; }

struct Shape {
    const char *name;
    int cols;
    int len;
};

const Shape kShapes[] = {{"small", 3, 8}, {"typical", 8, 16}, {"wide", 16, 4000}};

// One record of a shape; record i carries sequence i and change number i.
class Maker {
public:
    explicit Maker(const Shape &s) : cols_(size_t(s.cols)) {
        rec_.header.col_count = int16_t(s.cols);
        snprintf(rec_.header.timestamp, sizeof rec_.header.timestamp, "2026-12-22 18:00:00.000");
        snprintf(rec_.header.schema, sizeof rec_.header.schema, "SALES");
        snprintf(rec_.header.object, sizeof rec_.header.object, "ORDERS");
        snprintf(rec_.transaction.rowid, sizeof rec_.transaction.rowid, "AAAR3sAAEAAAACXAAA");
        snprintf(rec_.transaction.tx_id, sizeof rec_.transaction.tx_id, "0x0004.01a.00002f1c");
        for (int c = 0; c < s.cols; c++) {
            cols_[size_t(c)].colno = int16_t(c + 1);
            cols_[size_t(c)].length = uint32_t(s.len);
            memset(cols_[size_t(c)].str, 'a' + c, size_t(s.len));
        }
        rec_.data = cols_.data();
    }
    tracing_record *make(int i) {
        rec_.header.sequence = i;
        rec_.transaction.commit_dsn = ACDSN{0, 0, uint32_t(i)};
        return &rec_;
    }

private:
    tracing_record rec_{};
    std::vector<tracing_record_data> cols_;
};

constexpr const char *kAlias = "alloc";
constexpr int64_t kNoRotation = int64_t(1) << 32;

// Writes records 1..n of a shape into a new trace in `dir`; returns the
// offset of the last frame.
long write_trace(const std::string &dir, const Shape &s, int n) {
    actracer_t *w = actracer(kAlias, dir.c_str(), kNoRotation, 0, 0);
    if (w == nullptr) return -1;
    // Begin values set: the file is the trace's current file, as a live one.
    ACDSN begin{0, 0, 0};
    char stamp[TRC_TIMESTAMP_LEN] = "2026-12-22 18:00:00.000";
    w->set_extract(w, &begin, stamp);
    Maker maker(s);
    long last = -1;
    for (int i = 1; i <= n; i++) {
        last = long(w->ts.tba == 0 ? TRC_FIRST_FRAME_OFFSET : w->ts.tba);
        if (!w->append_record(w, maker.make(i))) last = -1;
    }
    w->tfree(w);
    return last;
}

// A loader on the trace in `dir`, standing at its first frame.
actloader_t *open_at_start(const std::string &dir) {
    actloader_t *l = actloader(kAlias, dir.c_str(), 0);
    if (l && l->seek_position(l, TRC_FIRST_FRAME_OFFSET) != TRC_FIRST_FRAME_OFFSET) {
        l->tfree(l);
        return nullptr;
    }
    return l;
}

struct AppendCase {
    const Shape &shape;
    int options;
};

void PrintTo(const AppendCase &c, std::ostream *os) { *os << c.shape.name << " options " << c.options; }

class AppendAllocation : public ::testing::TestWithParam<AppendCase> {};

TEST_P(AppendAllocation, SteadyStateAllocatesNothing) {
    const AppendCase &c = GetParam();
    zeltest::TempDir dir;
    actracer_t *w = actracer(kAlias, dir.path().c_str(), kNoRotation, 0, c.options);
    ASSERT_NE(w, nullptr) << trcstrerror(trcerrno);
    Maker maker(c.shape);
    int i = 0;
    // Warm-up: the header, the stream buffer, the body buffer's growth.
    for (; i < 20; i++) ASSERT_TRUE(w->append_record(w, maker.make(i + 1)));
    Tally t;
    {
        AllocWatch watch;
        bool ok = true;
        for (; i < 220; i++) ok = w->append_record(w, maker.make(i + 1)) && ok;
        t = watch.stop();
        EXPECT_TRUE(ok);
    }
    EXPECT_EQ(t.calls, 0) << "allocations of" << sizes_of(t);
    EXPECT_EQ(t.frees, 0);
    EXPECT_TRUE(w->tflush(w));
    w->tfree(w);
}

INSTANTIATE_TEST_SUITE_P(Shapes, AppendAllocation,
                         ::testing::Values(AppendCase{kShapes[0], 0}, AppendCase{kShapes[1], 0},
                                           AppendCase{kShapes[2], 0}, AppendCase{kShapes[1], TRC_OPT_FLUSH},
                                           AppendCase{kShapes[2], TRC_OPT_FLUSH},
                                           AppendCase{kShapes[1], TRC_OPT_THREADSAFE},
                                           AppendCase{kShapes[1], TRC_OPT_THREADSAFE | TRC_OPT_FLUSH}),
                         [](const auto &info) {
                             return std::string(info.param.shape.name) + "_options" +
                                    std::to_string(info.param.options);
                         });

struct ReadCase {
    const Shape &shape;
    bool with_buffer;
};

void PrintTo(const ReadCase &c, std::ostream *os) {
    *os << c.shape.name << (c.with_buffer ? " with buffer" : "");
}

class ReadAllocation : public ::testing::TestWithParam<ReadCase> {};

// Each record costs the caller's column array (and body copy), nothing else;
// polling at the end of the followed file costs nothing.
TEST_P(ReadAllocation, SteadyStateAllocatesOnlyWhatTheCallerOwns) {
    const ReadCase &c = GetParam();
    zeltest::TempDir dir;
    constexpr int kRecords = 220;
    ASSERT_GT(write_trace(dir.path(), c.shape, kRecords), 0);
    actloader_t *l = open_at_start(dir.path());
    ASSERT_NE(l, nullptr) << trcstrerror(trcerrno);

    auto read_one = [&](tracing_record *rec, tracing_record_buffer *buf) {
        return c.with_buffer ? l->get_next_record_with_buffer(l, rec, buf) : l->get_next_record(l, rec);
    };
    tracing_record rec;
    tracing_record_buffer buf;
    int got = 0;
    for (; got < 20; got++) {
        ASSERT_GT(read_one(&rec, &buf), 0);
        free(rec.data);
        if (c.with_buffer) free(buf.data);
    }

    const size_t columns = size_t(c.shape.cols) * sizeof(tracing_record_data);
    const long per_record = c.with_buffer ? 2 : 1;
    {
        AllocWatch watch;
        long before = 0;
        int wrong = 0;
        while (got < kRecords) {
            if (read_one(&rec, &buf) <= 0) break;
            got++;
            const Tally &now = t_tally;
            bool right = now.calls - before == per_record;
            if (right && c.with_buffer) {
                // The body copy and the column array, in either order.
                size_t a = recent_size(now, 0), b = recent_size(now, 1), body = buf.opener.length;
                right = (fits(a, columns) && fits(b, body)) || (fits(a, body) && fits(b, columns));
            } else if (right) {
                right = fits(recent_size(now, 0), columns);
            }
            wrong += !right;
            before = now.calls;
            free(rec.data);
            if (c.with_buffer) free(buf.data);
        }
        Tally t = watch.stop();
        EXPECT_EQ(got, kRecords);
        EXPECT_EQ(wrong, 0) << "records whose read allocated more than the caller receives; last:" << sizes_of(t);
        EXPECT_EQ(t.calls, per_record * (kRecords - 20));
        EXPECT_EQ(t.live, 0) << "bytes kept after the caller freed what it received";
    }
    {
        AllocWatch watch;
        for (int poll = 0; poll < 100; poll++) EXPECT_EQ(read_one(&rec, &buf), 0);
        Tally t = watch.stop();
        EXPECT_EQ(t.calls, 0) << "polling at the end allocates" << sizes_of(t);
    }
    l->tfree(l);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ReadAllocation,
                         ::testing::Values(ReadCase{kShapes[0], false}, ReadCase{kShapes[1], false},
                                           ReadCase{kShapes[2], false}, ReadCase{kShapes[1], true},
                                           ReadCase{kShapes[2], true}),
                         [](const auto &info) {
                             return std::string(info.param.shape.name) + (info.param.with_buffer ? "_buffer" : "");
                         });

// Peak heap held during a seek to the last record of a trace of n records.
struct SeekPeak {
    long by_record = -1;
    long by_scn = -1;
};

SeekPeak seek_peaks(int n) {
    SeekPeak p;
    zeltest::TempDir dir;
    const long last = write_trace(dir.path(), kShapes[1], n);
    if (last <= 0) return p;
    actloader_t *l = actloader(kAlias, dir.path().c_str(), 0);
    if (l == nullptr) return p;
    {
        AllocWatch watch;
        long pos = l->seek_record(l, n);
        Tally t = watch.stop();
        if (pos == last) p.by_record = t.peak;
    }
    {
        ACDSN before_last{0, 0, uint32_t(n - 1)};
        AllocWatch watch;
        long pos = l->seek_scn(l, &before_last);
        Tally t = watch.stop();
        if (pos == last) p.by_scn = t.peak;
    }
    l->tfree(l);
    return p;
}

TEST(SeekAllocation, MemoryDoesNotGrowWithTheFile) {
    // Twenty times the frames: a seek that kept the frames it passed would
    // hold hundreds of KiB more on the long file.
    const SeekPeak short_file = seek_peaks(100);
    const SeekPeak long_file = seek_peaks(2000);
    ASSERT_GE(short_file.by_record, 0) << "seek_record missed the last frame";
    ASSERT_GE(short_file.by_scn, 0) << "seek_scn missed the last record";
    ASSERT_GE(long_file.by_record, 0) << "seek_record missed the last frame";
    ASSERT_GE(long_file.by_scn, 0) << "seek_scn missed the last record";
    EXPECT_LE(long_file.by_record, short_file.by_record + 4096)
        << "seek_record peak bytes: " << short_file.by_record << " on 100 frames, " << long_file.by_record
        << " on 2000";
    EXPECT_LE(long_file.by_scn, short_file.by_scn + 4096)
        << "seek_scn peak bytes: " << short_file.by_scn << " on 100 records, " << long_file.by_scn << " on 2000";
}

} // namespace
