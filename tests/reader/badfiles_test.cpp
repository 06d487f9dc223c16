// Damaged traces at scale: a small real trace of two files (file 1 closed,
// file 2 current), cut at every byte offset and, for every frame byte and a
// sample of header bytes, with one bit flipped.  For each damaged copy:
//   - the reader never crashes and hands out only records that were
//     written, none twice, in the order written; it hands out every record
//     whose frame lies before the damage; a flipped bit inside a body (which
//     no frame field can reveal) may change that one record and no other;
//   - `zeltrace check DIR ALIAS` (on a sample of these, one process each)
//     calls the trace damaged (exit 1), or, when the only problem is an
//     incomplete last frame of the current file, incomplete (exit 3); never
//     fine when a frame or header is broken.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kit.h"
#include "tracing.h"

extern char **environ;

namespace {

constexpr char kAlias[] = "bad";
constexpr int kFiles = 2;
using Bytes = std::string;

std::string key_of(const tracing_record &r) {
    std::ostringstream o;
    const tracing_record_header &h = r.header;
    o << int(h.command) << '|' << int(h.type) << '|' << h.data_length << '|' << h.timestamp << '|'
      << h.sequence << '|' << h.block << '|' << h.offset << '|' << h.tx_index << '|'
      << int(h.tx_continue) << '|' << h.col_count << '|' << h.schema << '|' << h.object;
    for (int i = 0; i < h.col_count && r.data != nullptr; ++i) {
        const tracing_record_data &c = r.data[i];
        o << "|c" << c.colno << ',' << int(c.flag) << ',' << c.type << ',' << int(c.is_null) << ','
          << c.length << ',' << std::string(c.str, std::min<uint32_t>(c.length, TRC_VALUE_LEN));
    }
    const tracing_record_transaction &t = r.transaction;
    o << "|x" << t.rowid << ',' << t.commit_dsn.high << '.' << t.commit_dsn.wrap << '.'
      << t.commit_dsn.base << ',' << t.tx_id;
    return o.str();
}

struct Frame {
    long start, body, end; // opener, body and one past the closer
};

struct TraceFile {
    Bytes bytes;
    std::vector<Frame> frames;
    int first_record; // index into Trace::keys of the file's first frame
};

// The intact trace, written once by the library's writer.
struct Trace {
    std::vector<std::string> keys; // written records in order
    TraceFile file[kFiles];
};

std::string path_of(const std::string &dir, int seq) {
    char p[TRC_PATH_MAX];
    snprintf(p, sizeof p, "%s/%s_%06d.trc", dir.c_str(), kAlias, seq);
    return p;
}

Bytes slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void spill(const std::string &path, const Bytes &b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(b.data(), static_cast<std::streamsize>(b.size()));
}

std::vector<Frame> walk_frames(const Bytes &b) {
    std::vector<Frame> out;
    long at = TRC_FIRST_FRAME_OFFSET;
    while (at + TRC_FRAME_OVERHEAD <= static_cast<long>(b.size())) {
        tracing_record_bracket op;
        memcpy(&op, b.data() + at, sizeof op);
        const long end = at + TRC_FRAME_OVERHEAD + op.length;
        out.push_back(Frame{at, at + TRC_BRACKET_SIZE, end});
        at = end;
    }
    return out;
}

const Trace &trace() {
    static const Trace t = [] {
        Trace t;
        zeltest::TempDir dir;
        // Three small records per file: the size limit lets the fourth
        // rotate.  Every record differs in every field group.
        actracer_t *w = actracer(kAlias, dir.path().c_str(), TRC_HEADER_SIZE + 300, 0, TRC_OPT_FLUSH);
        if (w == nullptr) return t;
        ACDSN begin{0, 0, 1};
        char ts[] = "2026-01-01 00:00:00";
        w->set_extract(w, &begin, ts);
        for (int i = 0; i < 6; ++i) {
            tracing_record rec;
            tracing_record_data col[2];
            memset(&rec, 0, sizeof rec);
            memset(col, 0, sizeof col);
            rec.header.command = static_cast<uint8_t>(1 + i);
            rec.header.sequence = 100 + i;
            rec.header.tx_index = static_cast<int16_t>(i % 2);
            rec.header.col_count = static_cast<int16_t>(i % 3);
            snprintf(rec.header.timestamp, TRC_TIMESTAMP_LEN, "2026-01-01 00:00:0%d", i);
            snprintf(rec.header.schema, TRC_SCHEMA_LEN, "app");
            snprintf(rec.header.object, TRC_OBJECT_LEN, "orders%d", i);
            for (int c = 0; c < rec.header.col_count; ++c) {
                col[c].colno = static_cast<int16_t>(c + 1);
                col[c].length = 4;
                snprintf(col[c].str, sizeof col[c].str, "v%d%02d", c, i % 100);
            }
            rec.data = col;
            snprintf(rec.transaction.rowid, TRC_ROWID_LEN, "row%d", i);
            rec.transaction.commit_dsn = ACDSN{0, 0, 10u * (i + 1)};
            snprintf(rec.transaction.tx_id, TRC_TXID_LEN, "tx%d", i);
            if (!w->append_record(w, &rec)) break;
            t.keys.push_back(key_of(rec));
        }
        w->tfree(w);
        int first = 0;
        for (int f = 0; f < kFiles; ++f) {
            t.file[f].bytes = slurp(path_of(dir.path(), f + 1));
            t.file[f].frames = walk_frames(t.file[f].bytes);
            t.file[f].first_record = first;
            first += static_cast<int>(t.file[f].frames.size());
        }
        return t;
    }();
    return t;
}

// ---- damage --------------------------------------------------------------

enum class Kind { Cut, Flip };

struct Damage {
    int file; // 0 or 1
    Kind kind;
    long at; // cut length, or the flipped byte
    std::string describe() const {
        return std::string(kind == Kind::Cut ? "cut file " : "flip in file ") +
               std::to_string(file + 1) + " at " + std::to_string(at);
    }
};

// Where a byte offset of a file lies.
enum class Place { Header, Bracket, LooseBracket, Body, Boundary, MidFrame };

// For a flipped byte: header, a bracket field the frame's integrity rests on
// (index, flag, length, the opener's tba), a field whose damage need not be
// detected (the unused byte, the closer's tba), or a body byte.
Place place_of_byte(const TraceFile &f, long at) {
    if (at < TRC_HEADER_SIZE) return Place::Header;
    for (const Frame &fr : f.frames) {
        if (at >= fr.end) continue;
        if (at >= fr.body && at < fr.end - TRC_BRACKET_SIZE) return Place::Body;
        const bool opener = at < fr.body;
        const long off = at - (opener ? fr.start : fr.end - TRC_BRACKET_SIZE);
        if (off == static_cast<long>(offsetof(tracing_record_bracket, unused))) return Place::LooseBracket;
        if (!opener && off >= static_cast<long>(offsetof(tracing_record_bracket, tba))) return Place::LooseBracket;
        return Place::Bracket;
    }
    return Place::Body; // unreachable for bytes inside the file
}

// For a cut: inside the header, at a frame boundary, or inside a frame.
Place place_of_cut(const TraceFile &f, long at) {
    if (at < TRC_HEADER_SIZE) return Place::Header;
    if (at == TRC_HEADER_SIZE) return Place::Boundary;
    for (const Frame &fr : f.frames)
        if (at == fr.end) return Place::Boundary;
    return Place::MidFrame;
}

void apply(const Damage &d, Bytes out[kFiles]) {
    for (int f = 0; f < kFiles; ++f) out[f] = trace().file[f].bytes;
    Bytes &b = out[d.file];
    if (d.kind == Kind::Cut) b.resize(static_cast<size_t>(d.at));
    else b[static_cast<size_t>(d.at)] ^= static_cast<char>(1u << (d.at % 8));
}

void lay_out(const std::string &dir, const Damage &d) {
    Bytes files[kFiles];
    apply(d, files);
    std::filesystem::create_directories(dir);
    for (int f = 0; f < kFiles; ++f) spill(path_of(dir, f + 1), files[f]);
}

// Every cut shorter than the file; a flip in every frame byte and in a
// sample of header bytes.
std::vector<Damage> all_damage(Kind kind) {
    std::vector<Damage> out;
    for (int f = 0; f < kFiles; ++f) {
        const long size = static_cast<long>(trace().file[f].bytes.size());
        for (long at = 0; at < size; ++at) {
            if (kind == Kind::Flip && at < TRC_HEADER_SIZE && at % 61 != 0) continue;
            out.push_back(Damage{f, kind, at});
        }
    }
    return out;
}

// ---- reading -------------------------------------------------------------

struct Outcome {
    bool opened = false;
    std::vector<int> got; // indices into trace().keys; -1 for a record never written
};

Outcome read_back(const std::string &dir) {
    Outcome o;
    actloader_t *l = actloader(kAlias, dir.c_str(), 0);
    if (l == nullptr) return o;
    o.opened = true;
    ACDSN zero{0, 0, 0};
    l->search_file_scn(l, &zero); // back to file 1
    l->seek_record(l, 1);
    const auto &keys = trace().keys;
    for (int call = 0, zeros = 0; call < 64 && zeros < 4; ++call) {
        tracing_record rec;
        memset(&rec, 0, sizeof rec);
        if (l->get_next_record(l, &rec) <= 0) {
            ++zeros;
            continue;
        }
        zeros = 0;
        auto it = std::find(keys.begin(), keys.end(), key_of(rec));
        o.got.push_back(it == keys.end() ? -1 : static_cast<int>(it - keys.begin()));
        free(rec.data);
    }
    l->tfree(l);
    return o;
}

// The number of records, from the start of the trace, that lie wholly before
// the damage and so must be read back.
int promised(const Damage &d) {
    const TraceFile &f = trace().file[d.file];
    if (d.at < TRC_HEADER_SIZE) {
        // A broken header of the newest file still leaves file 1 readable
        // (when the loader opens at all); a broken file 1 promises nothing.
        return d.file == 0 ? 0 : f.first_record;
    }
    int n = 0;
    for (const Frame &fr : f.frames) {
        if (fr.end > d.at) break;
        ++n;
    }
    return f.first_record + n;
}

// The reader's verdict on one damaged trace: empty when it behaved.
std::string judge_reader(const Damage &d, const std::string &dir, const Outcome &o) {
    const TraceFile &f = trace().file[d.file];
    if (!o.opened) {
        // Refusing to open is fine only when the newest file fails validation.
        if (d.file == kFiles - 1 && check_tracing(path_of(dir, kFiles).c_str()) != 0) return "";
        return "no loader";
    }
    int foreign = 0, last = -1;
    std::set<int> seen;
    for (int i : o.got) {
        if (i < 0) {
            ++foreign;
            continue;
        }
        if (!seen.insert(i).second) return "record " + std::to_string(i) + " twice";
        if (i < last) return "record " + std::to_string(i) + " out of order";
        last = i;
    }
    const bool body_flip = d.kind == Kind::Flip && place_of_byte(f, d.at) == Place::Body;
    if (foreign > (body_flip ? 1 : 0)) return std::to_string(foreign) + " records never written";
    const int must = promised(d);
    for (int i = 0; i < must; ++i)
        if (!seen.count(i)) return "record " + std::to_string(i) + " lost";
    return "";
}

void expect_reader_copes(Kind kind) {
    ASSERT_EQ(trace().keys.size(), 6u);
    ASSERT_EQ(trace().file[0].frames.size(), 3u) << "the fixture should rotate after 3 records";
    zeltest::TempDir root;
    std::vector<std::string> faults;
    for (const Damage &d : all_damage(kind)) {
        lay_out(root.path(), d); // both files rewritten for every case
        const std::string verdict = judge_reader(d, root.path(), read_back(root.path()));
        if (!verdict.empty()) faults.push_back(d.describe() + ": " + verdict);
    }
    std::string first;
    for (size_t i = 0; i < faults.size() && i < 12; ++i) first += "\n  " + faults[i];
    EXPECT_TRUE(faults.empty()) << faults.size() << " damaged traces misread:" << first;
}

// The fixture itself: undamaged, the trace reads back whole and in order.
TEST(BadFiles, IntactTraceReadsWhole) {
    zeltest::TempDir dir;
    for (int f = 0; f < kFiles; ++f) spill(path_of(dir.path(), f + 1), trace().file[f].bytes);
    const Outcome o = read_back(dir.path());
    ASSERT_TRUE(o.opened);
    EXPECT_EQ(o.got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(BadFiles, EveryCutReadsOnlyWrittenRecords) { expect_reader_copes(Kind::Cut); }
TEST(BadFiles, FlippedBitsReadOnlyWrittenRecords) { expect_reader_copes(Kind::Flip); }

// ---- zeltrace check ----------------------------------------------------------

// Exit statuses that describe the damage correctly: bit k set for status k.
unsigned allowed_check_status(const Damage &d) {
    constexpr unsigned ok = 1u << 0, damaged = 1u << 1, incomplete = 1u << 3;
    const bool current = d.file == kFiles - 1;
    const TraceFile &f = trace().file[d.file];
    if (d.kind == Kind::Cut) {
        switch (place_of_cut(f, d.at)) {
        case Place::Boundary: return current ? ok : ok | damaged; // looks like a shorter file
        case Place::MidFrame: return current ? incomplete : damaged;
        default:
            if (current && d.at == 0) return ok | damaged | incomplete; // not yet written
            return current ? damaged | incomplete : damaged;
        }
    }
    switch (place_of_byte(f, d.at)) {
    case Place::Header:
    case Place::Bracket: return current ? damaged | incomplete : damaged;
    default: return ok | damaged | incomplete; // undetectable without a body checksum
    }
}

// Each run of the tool costs a process, so it sees a sample: cuts at both
// sides of every frame boundary, right after each opener, in each body and
// before each closer; flips in every bracket field, in each body and in the
// header's checksum, change numbers and padding.
std::vector<Damage> tool_sample() {
    std::vector<Damage> out;
    for (int f = 0; f < kFiles; ++f) {
        const TraceFile &tf = trace().file[f];
        const long size = static_cast<long>(tf.bytes.size());
        auto cut = [&](long at) {
            if (at >= 0 && at < size) out.push_back(Damage{f, Kind::Cut, at});
        };
        auto flip = [&](long at) {
            if (at >= 0 && at < size) out.push_back(Damage{f, Kind::Flip, at});
        };
        for (long at : {0L, 1L, static_cast<long>(TRC_HEADER_SIZE) - 1}) cut(at);
        flip(offsetof(tracing_file_header, meta.cksum));
        flip(offsetof(tracing_file_header, extract.begin_commit_dsn));
        flip(offsetof(tracing_file_header, extract.end_commit_dsn));
        flip(offsetof(tracing_file_header, db.pad5));
        for (const Frame &fr : tf.frames) {
            const long closer = fr.end - TRC_BRACKET_SIZE;
            for (long at : {fr.start, fr.start + 1, fr.body, (fr.body + closer) / 2, closer, fr.end - 1}) cut(at);
            for (long bracket : {fr.start, closer})
                for (size_t field : {offsetof(tracing_record_bracket, index), offsetof(tracing_record_bracket, flag),
                                     offsetof(tracing_record_bracket, unused), offsetof(tracing_record_bracket, length),
                                     offsetof(tracing_record_bracket, tba)})
                    flip(bracket + static_cast<long>(field));
            flip(fr.body);
            flip((fr.body + closer) / 2);
        }
    }
    return out;
}

struct CheckRun {
    pid_t pid;
    Damage d;
};

// `zeltrace check DIR ALIAS`, output discarded; returns the child.
pid_t start_check(const std::string &tool, const std::string &dir) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{tool, "check", dir, kAlias};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

std::string tool_path() {
#ifdef ZELTRACE_BIN
    if (access(ZELTRACE_BIN, X_OK) == 0) return ZELTRACE_BIN;
#endif
    return "";
}

TEST(BadFiles, CheckCallsEveryDamagedTraceDamaged) {
    const std::string tool = tool_path();
    if (tool.empty()) GTEST_SKIP() << "zeltrace is not built";
    ASSERT_EQ(trace().file[0].frames.size(), 3u);

    std::vector<Damage> sample = tool_sample();
    zeltest::TempDir root;
    std::vector<std::string> faults;
    constexpr size_t kAtOnce = 8;
    for (size_t i = 0; i < sample.size(); i += kAtOnce) {
        std::vector<CheckRun> runs;
        for (size_t j = i; j < sample.size() && j < i + kAtOnce; ++j) {
            const std::string dir = root.file("v" + std::to_string(j));
            lay_out(dir, sample[j]);
            runs.push_back(CheckRun{start_check(tool, dir), sample[j]});
        }
        for (const CheckRun &r : runs) {
            int st = 0;
            if (r.pid < 0 || waitpid(r.pid, &st, 0) != r.pid) {
                faults.push_back(r.d.describe() + ": could not run zeltrace");
                continue;
            }
            if (!WIFEXITED(st)) {
                faults.push_back(r.d.describe() + ": zeltrace died of signal " + std::to_string(WTERMSIG(st)));
                continue;
            }
            const int code = WEXITSTATUS(st);
            if (code > 3 || !(allowed_check_status(r.d) & (1u << code)))
                faults.push_back(r.d.describe() + ": exit " + std::to_string(code));
        }
        for (size_t j = i; j < sample.size() && j < i + kAtOnce; ++j)
            std::filesystem::remove_all(root.file("v" + std::to_string(j)));
    }
    std::string first;
    for (size_t i = 0; i < faults.size() && i < 12; ++i) first += "\n  " + faults[i];
    EXPECT_TRUE(faults.empty()) << faults.size() << " of " << sample.size()
                                << " verdicts wrong:" << first;
}

} // namespace
