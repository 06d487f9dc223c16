// Frame checksums: the CRC32C (held to a bitwise implementation of its
// own here), what a writer with and without TRC_OPT_CHECKSUM puts in the
// brackets, and a table of single-bit flips at every byte of a frame's body
// through the reader (with its reporter), the scanner, seek, bisection and
// actracer_last_record.  A checksummed frame with a flipped bit is never a
// record and always one damage report at its offset; the same flips in a
// frame without checksum keep the base format's behaviour.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <zel/tracing.hpp>

#include "format/crc32c.h"
#include "kit.h"
#include "tracing.h"

namespace {

// CRC32C bit by bit: reflected polynomial 0x82F63B78, initial value and
// final xor 0xFFFFFFFF.
uint32_t bitwise_crc32c(const void *data, size_t n) {
    const auto *p = static_cast<const uint8_t *>(data);
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
    }
    return ~c;
}

TEST(Crc32c, KnownValueAndBitwiseOracle) {
    EXPECT_EQ(tracing_crc32c(0, "123456789", 9), 0xE3069283u);
    EXPECT_EQ(bitwise_crc32c("123456789", 9), 0xE3069283u);
    EXPECT_EQ(tracing_crc32c(0, "", 0), 0u);
    EXPECT_EQ(tracing_crc32c(7, nullptr, 0), 7u);
    EXPECT_EQ(tracing_crc32c(0, nullptr, 3), 0u);
    std::mt19937 rng(20261222);
    std::vector<uint8_t> buf(5000);
    for (auto &b : buf) b = static_cast<uint8_t>(rng());
    // Every length up to 300 and a few long ones, at every alignment of 8;
    // split anywhere, the continued CRC is the whole one.
    for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{4095}, size_t{4992}})
        for (size_t a = 0; a < 8; ++a) EXPECT_EQ(tracing_crc32c(0, buf.data() + a, n), bitwise_crc32c(buf.data() + a, n));
    for (size_t n = 0; n <= 300; ++n) {
        const uint32_t whole = bitwise_crc32c(buf.data(), n);
        ASSERT_EQ(tracing_crc32c(0, buf.data(), n), whole) << n;
        const size_t cut = n / 3;
        EXPECT_EQ(tracing_crc32c(tracing_crc32c(0, buf.data(), cut), buf.data() + cut, n - cut), whole) << n;
    }
}

// Each form of the library's CRC32C that this processor runs, by itself:
// the table, one chain of crc32 instructions, three interleaved chains.
using zel_format::Crc32cForm;

std::vector<std::pair<Crc32cForm, const char *>> runnable_forms() {
    std::vector<std::pair<Crc32cForm, const char *>> out;
    for (auto f : {std::pair{Crc32cForm::table, "table"}, std::pair{Crc32cForm::chain, "chain"},
                   std::pair{Crc32cForm::interleaved, "interleaved"}})
        if (zel_format::crc32c_form_available(f.first)) out.push_back(f);
    return out;
}

TEST(Crc32c, TheChosenFormIsTheBestThisProcessorRuns) {
    const auto forms = runnable_forms();
    ASSERT_FALSE(forms.empty());
    EXPECT_EQ(forms.front().first, Crc32cForm::table); // always there
    EXPECT_EQ(zel_format::crc32c_form(), forms.back().first);
    EXPECT_EQ(zel_format::crc32c_hardware(), forms.back().first != Crc32cForm::table);
    EXPECT_FALSE(zel_format::crc32c_form_available(static_cast<Crc32cForm>(99)));
    EXPECT_EQ(zel_format::crc32c_extend_form(static_cast<Crc32cForm>(99), 5, "abc", 3), 5u);
    std::printf("crc32c forms here:");
    for (const auto &f : forms) std::printf(" %s", f.second);
    std::printf("\n");
}

TEST(Crc32c, EveryFormAtEveryLengthAndStartAgainstTheOracle) {
    std::mt19937 rng(20261225);
    std::vector<uint8_t> buf(10000 + 16);
    for (auto &b : buf) b = static_cast<uint8_t>(rng());
    // Every length to 1200 (one chain below 80 bytes, three from 80 on,
    // every split of the words in three) at 8-byte alignment and at one odd
    // start; the lengths around the block of the interleaved form (3 KiB)
    // and its multiples, and around the switch to three chains, at every
    // start modulo 8.
    std::vector<std::pair<size_t, size_t>> cases; // (start, length)
    for (size_t n = 0; n <= 1200; ++n) {
        cases.emplace_back(0, n);
        cases.emplace_back(1 + n % 7, n);
    }
    for (size_t edge : {size_t{24}, size_t{72}, size_t{80}, size_t{88}, size_t{96}, size_t{1024}, size_t{3072},
                        size_t{3080}, size_t{6144}, size_t{9216}, size_t{10000}})
        for (size_t n = edge - 17; n <= edge + 17 && n <= 10000; ++n)
            for (size_t a = 0; a < 8; ++a) cases.emplace_back(a, n);
    for (const auto &[form, name] : runnable_forms()) {
        SCOPED_TRACE(name);
        for (const auto &[a, n] : cases) {
            const uint32_t want = bitwise_crc32c(buf.data() + a, n);
            ASSERT_EQ(zel_format::crc32c_extend_form(form, 0, buf.data() + a, n), want) << "start " << a << " length " << n;
            if (form == zel_format::crc32c_form()) {
                ASSERT_EQ(tracing_crc32c(0, buf.data() + a, n), want);
            }
        }
    }
}

TEST(Crc32c, EveryFormContinuesAnyCrcAtAnyCut) {
    std::mt19937 rng(7);
    std::vector<uint8_t> buf(7000);
    for (auto &b : buf) b = static_cast<uint8_t>(rng());
    for (const auto &[form, name] : runnable_forms()) {
        SCOPED_TRACE(name);
        for (size_t n : {size_t{79}, size_t{80}, size_t{300}, size_t{301}, size_t{3072 + 5}, size_t{7000}}) {
            const uint32_t whole = bitwise_crc32c(buf.data(), n);
            for (size_t cut = 0; cut <= n; cut += (n < 400 ? 1 : 97)) {
                const uint32_t first = zel_format::crc32c_extend_form(form, 0, buf.data(), cut);
                ASSERT_EQ(zel_format::crc32c_extend_form(form, first, buf.data() + cut, n - cut), whole)
                    << "length " << n << " cut " << cut;
            }
        }
    }
}

TEST(Crc32c, EveryFormOnUniformBytes) {
    // All-zero and all-one words: a lost shift or a missing stream shows
    // here as well as on random bytes.
    for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
        const std::vector<uint8_t> buf(6200, fill);
        for (const auto &[form, name] : runnable_forms())
            for (size_t n : {size_t{80}, size_t{81}, size_t{300}, size_t{3071}, size_t{3072}, size_t{3073}, size_t{6200}})
                EXPECT_EQ(zel_format::crc32c_extend_form(form, 0, buf.data(), n), bitwise_crc32c(buf.data(), n))
                    << name << " fill " << int(fill) << " length " << n;
    }
}

// ---- a trace of three records, the middle one of a given shape ------------------

zel::record plain_record(int n) {
    zel::record r;
    r.command = 1;
    r.type = 2;
    r.timestamp = "2026-12-22 10:00:00.000";
    r.sequence = n;
    r.schema = "SHOP";
    r.object = "ORDERS";
    r.rowid = "AAAR" + std::to_string(n);
    r.commit_dsn = zel::dsn{0, 1, static_cast<uint32_t>(100 + n)};
    r.tx_id = "tx" + std::to_string(n);
    return r;
}

struct Shape {
    const char *name;
    zel::record (*make)();
};

const Shape kShapes[] = {
    {"no_columns", [] { return plain_record(2); }},
    {"three_columns",
     [] {
         zel::record r = plain_record(2);
         for (int16_t i = 1; i <= 3; ++i) r.columns.push_back(zel::column{i, 0, 1, 0, "value " + std::to_string(i)});
         return r;
     }},
    {"long_values", // column values the writer sends past its buffer
     [] {
         zel::record r = plain_record(2);
         r.columns.push_back(zel::column{1, 0, 1, 0, std::string(3000, 'a')});
         r.columns.push_back(zel::column{2, 0, 1, 0, std::string(1500, 'b')});
         r.columns.push_back(zel::column{3, 0, 1, 1, ""});
         return r;
     }},
};

void PrintTo(const Shape &s, std::ostream *os) { *os << s.name; }

constexpr const char *kAlias = "orders";

// The fixture's verbs: write the three records, flip one bit, read with the
// reporter, scan; frame offsets as the writer put them.
struct Trace {
    zeltest::TempDir tmp;
    std::string path;
    std::vector<zel::record> recs;
    std::vector<uint64_t> at; // frame offsets, and the end

    Trace(const zel::record &middle, bool checksum) {
        recs = {plain_record(1), middle, plain_record(3)};
        zel::writer_options o;
        o.checksum = checksum;
        zel::writer w(tmp.path(), kAlias, o);
        w.set_extract(recs[0].commit_dsn, recs[0].timestamp);
        uint64_t off = TRC_FIRST_FRAME_OFFSET;
        for (const zel::record &r : recs) {
            at.push_back(off);
            off += TRC_FRAME_OVERHEAD + r.body_size();
            EXPECT_TRUE(w.append(r));
        }
        at.push_back(off);
        EXPECT_TRUE(w.flush());
        path = zeltest::trace_path(tmp.path(), kAlias, 1);
        bytes = zeltest::read_bytes(path);
    }
    zeltest::ByteVector bytes; // as written

    void restore() const { zeltest::write_file(path, bytes); }
    // XORs one byte in place (a whole-file rewrite per flip would cost the
    // table its speed).
    void flip(uint64_t offset, uint8_t mask) const {
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        uint8_t b = 0;
        ASSERT_EQ(pread(fd, &b, 1, static_cast<off_t>(offset)), 1);
        b = static_cast<uint8_t>(b ^ mask);
        ASSERT_EQ(pwrite(fd, &b, 1, static_cast<off_t>(offset)), 1);
        close(fd);
    }
    uint64_t body_of(size_t k) const { return at[k] + TRC_BRACKET_SIZE; }
    size_t body_size(size_t k) const { return at[k + 1] - at[k] - TRC_FRAME_OVERHEAD; }
};

struct Read {
    std::vector<zel::record> recs;
    std::vector<tracing_damage_report> reports; // path and reason not kept
};

int keep_report(void *ctx, const tracing_damage_report *r) {
    tracing_damage_report copy = *r;
    copy.path = nullptr;
    copy.reason = nullptr;
    static_cast<Read *>(ctx)->reports.push_back(copy);
    return 0;
}

Read read_all(const Trace &t) {
    Read out;
    actloader_t *l = actloader(kAlias, t.tmp.path().c_str(), 0);
    if (l == nullptr) return out;
    actloader_set_reporter(l, keep_report, &out);
    actloader_seek_begin(l);
    for (int calls = 0; calls < 20; ++calls) {
        tracing_record r{};
        const long pos = l->get_next_record(l, &r);
        if (pos > 0) {
            out.recs.push_back(zel::record::from_c(r));
            free(r.data);
        } else if (actloader_read_status(l) != TRC_READ_DAMAGE) {
            break;
        }
    }
    l->tfree(l);
    return out;
}

struct Scan {
    std::vector<long> frames;
    std::vector<tracing_damage_report> damage;
};

Scan scan_all(const Trace &t) {
    Scan out;
    tracing_scanner *s = tracing_scan_file(t.path.c_str(), TRC_SCAN_DECODE);
    if (s == nullptr) return out;
    tracing_scan_item it;
    for (int k; (k = tracing_scan_next(s, &it)) != TRC_SCAN_END;) {
        if (k == TRC_SCAN_FRAME) out.frames.push_back(it.offset);
        if (k == TRC_SCAN_DAMAGE || k == TRC_SCAN_INCOMPLETE) out.damage.push_back(it.damage);
        if (k == TRC_SCAN_ERROR) break;
    }
    tracing_scan_free(s);
    return out;
}

class Flips : public ::testing::TestWithParam<Shape> {};

TEST_P(Flips, ChecksummedFrameIsNeverARecordAndAlwaysOneReport) {
    const Trace t(GetParam().make(), true);
    const std::vector<zel::record> around = {t.recs[0], t.recs[2]};
    const std::vector<long> around_at = {static_cast<long>(t.at[0]), static_cast<long>(t.at[2])};
    for (size_t i = 0; i < t.body_size(1); ++i) {
        const auto mask = static_cast<uint8_t>(1u << (i % 8));
        t.flip(t.body_of(1) + i, mask);
        const Read r = read_all(t);
        ASSERT_EQ(r.recs, around) << "body byte " << i;
        ASSERT_EQ(r.reports.size(), 1u) << "body byte " << i;
        EXPECT_EQ(r.reports[0].offset, static_cast<long>(t.at[1]));
        EXPECT_EQ(r.reports[0].length, static_cast<long>(t.at[2] - t.at[1]));
        EXPECT_EQ(r.reports[0].verdict, TRC_FRAME_BAD_CHECKSUM);
        const Scan s = scan_all(t);
        ASSERT_EQ(s.frames, around_at) << "body byte " << i;
        ASSERT_EQ(s.damage.size(), 1u) << "body byte " << i;
        EXPECT_EQ(s.damage[0].offset, static_cast<long>(t.at[1]));
        EXPECT_EQ(s.damage[0].verdict, TRC_FRAME_BAD_CHECKSUM);
        t.flip(t.body_of(1) + i, mask);
    }
    // The checksum in the closer's tba, and the unused bytes, flipped too.
    for (uint64_t off : {t.at[2] - 4, t.at[2] - 1, t.at[1] + 5, t.at[2] - 7}) {
        t.flip(off, 1);
        const Read r = read_all(t);
        EXPECT_EQ(r.recs, around) << off;
        ASSERT_EQ(r.reports.size(), 1u) << off;
        EXPECT_EQ(r.reports[0].offset, static_cast<long>(t.at[1])) << off;
        t.restore();
    }
}

TEST_P(Flips, FrameWithoutChecksumKeepsTheBaseBehaviour) {
    const Trace t(GetParam().make(), false);
    size_t changed_as_good = 0;
    for (size_t i = 0; i < t.body_size(1); ++i) {
        t.flip(t.body_of(1) + i, static_cast<uint8_t>(1u << (i % 8)));
        const Read r = read_all(t);
        // Either the changed body still decodes (a record, no report) or it
        // is a bad body: never a checksum verdict, the frames around intact.
        ASSERT_GE(r.recs.size(), 2u);
        EXPECT_EQ(r.recs.front(), t.recs[0]);
        EXPECT_EQ(r.recs.back(), t.recs[2]);
        if (r.recs.size() == 3) {
            EXPECT_TRUE(r.reports.empty());
            if (r.recs[1] != t.recs[1]) ++changed_as_good;
        } else {
            ASSERT_EQ(r.reports.size(), 1u);
            EXPECT_EQ(r.reports[0].verdict, TRC_FRAME_BAD_BODY);
        }
        t.flip(t.body_of(1) + i, static_cast<uint8_t>(1u << (i % 8)));
    }
    EXPECT_GT(changed_as_good, t.body_size(1) / 2) << "most flips of an unchecked body go unnoticed";
}

INSTANTIATE_TEST_SUITE_P(Shapes, Flips, ::testing::ValuesIn(kShapes),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the bytes a writer writes ----------------------------------------------------

TEST(ChecksumWriter, BracketsOfBothFormsAndBothInOneFile) {
    zeltest::TempDir tmp;
    const std::string path = zeltest::trace_path(tmp.path(), kAlias, 1);
    const zel::record r = plain_record(1);
    // A writer without the option, one with it continuing the file, one
    // without again: each appends in its own form.
    for (int opts : {0, TRC_OPT_CHECKSUM, 0}) {
        actracer_t *w = actracer(kAlias, tmp.path().c_str(), 0, 0, opts);
        ASSERT_NE(w, nullptr);
        if (zeltest::file_size(path) > 0) {
            ASSERT_TRUE(w->load_header(w, nullptr));
        } else {
            ACDSN d{0, 1, 100};
            char ts[] = "2026-12-22 10:00:00.000";
            w->set_extract(w, &d, ts);
        }
        zel::c_record n = r.to_c();
        ASSERT_TRUE(w->append_record(w, &n.get()));
        w->tfree(w);
    }
    const zeltest::ByteVector b = zeltest::read_bytes(path);
    const size_t frame = TRC_FRAME_OVERHEAD + r.body_size();
    ASSERT_EQ(b.size(), TRC_HEADER_SIZE + 3 * frame);
    for (int k = 0; k < 3; ++k) {
        const size_t at = TRC_HEADER_SIZE + k * frame;
        tracing_record_bracket o, c;
        memcpy(&o, &b[at], sizeof o);
        memcpy(&c, &b[at + frame - TRC_BRACKET_SIZE], sizeof c);
        const bool summed = k == 1;
        EXPECT_EQ(o.unused, summed ? 1 : 0) << k;
        EXPECT_EQ(c.unused, summed ? 1 : 0) << k;
        EXPECT_EQ(o.tba, at);
        EXPECT_EQ(c.tba, summed ? bitwise_crc32c(&b[at + TRC_BRACKET_SIZE], r.body_size()) : 0u) << k;
    }
    // The base validator takes the checksummed last frame, and a file that
    // ends in one.
    EXPECT_EQ(check_tracing(path.c_str()), TRC_TRACING_OK);
    zeltest::truncate_to(path, TRC_HEADER_SIZE + 2 * frame);
    EXPECT_EQ(check_tracing(path.c_str()), TRC_TRACING_OK);
}

// Brackets that neither form allows.
TEST(ChecksumBrackets, OtherUnusedPairsAndAPlainCloserTbaAreDamage) {
    struct Case {
        const char *name;
        bool checksum;
        uint64_t from_closer_end; // byte counted back from the frame's end (0: the opener's unused byte)
        uint8_t mask;
        int verdict;
    };
    const Case cases[] = {
        {"opener unused 1 in a plain frame", false, 0, 1, TRC_FRAME_BAD_UNUSED},
        {"closer unused 1 in a plain frame", false, 7, 1, TRC_FRAME_BAD_UNUSED},
        {"opener unused 3 in a checksummed frame", true, 0, 2, TRC_FRAME_BAD_UNUSED},
        {"closer unused 0 in a checksummed frame", true, 7, 1, TRC_FRAME_BAD_UNUSED},
        {"plain closer tba not 0", false, 4, 1, TRC_FRAME_CLOSER_TBA},
        {"checksum in the closer changed", true, 1, 0x80, TRC_FRAME_BAD_CHECKSUM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Trace t(plain_record(2), c.checksum);
        t.flip(c.from_closer_end == 0 ? t.at[1] + 5 : t.at[2] - c.from_closer_end, c.mask);
        const Read r = read_all(t);
        EXPECT_EQ(r.recs, (std::vector<zel::record>{t.recs[0], t.recs[2]}));
        ASSERT_EQ(r.reports.size(), 1u);
        EXPECT_EQ(r.reports[0].offset, static_cast<long>(t.at[1]));
        EXPECT_EQ(r.reports[0].verdict, c.verdict);
    }
}

// ---- synchronisation, positioning, the last record ------------------------------------

TEST(ChecksumSync, ResynchronisationLandsOnAFrameWhoseChecksumHolds) {
    // Five frames; the opener of frame 1 broken and the body of frame 2
    // changed: the span runs from frame 1 to frame 3, the first frame that
    // is whole and whose body matches its checksum.
    zeltest::TempDir tmp;
    std::vector<zel::record> recs;
    for (int i = 1; i <= 5; ++i) recs.push_back(plain_record(i));
    zel::writer_options o;
    {
        zel::writer w(tmp.path(), kAlias, o);
        w.set_extract(recs[0].commit_dsn, recs[0].timestamp);
        for (const auto &r : recs) ASSERT_TRUE(w.append(r));
    }
    const std::string path = zeltest::trace_path(tmp.path(), kAlias, 1);
    std::vector<long> at;
    for (long off = TRC_FIRST_FRAME_OFFSET; at.size() < recs.size(); off += TRC_FRAME_OVERHEAD + recs[at.size() - 1].body_size())
        at.push_back(off);
    zeltest::flip_byte(path, at[1] + 4, 0x01);                  // opener flag
    zeltest::flip_byte(path, at[2] + TRC_BRACKET_SIZE + 3, 0x10); // body
    Read r;
    {
        actloader_t *l = actloader(kAlias, tmp.path().c_str(), 0);
        ASSERT_NE(l, nullptr);
        actloader_set_reporter(l, keep_report, &r);
        actloader_seek_begin(l);
        for (int calls = 0; calls < 20; ++calls) {
            tracing_record tr{};
            if (l->get_next_record(l, &tr) > 0) {
                r.recs.push_back(zel::record::from_c(tr));
                free(tr.data);
            } else if (actloader_read_status(l) != TRC_READ_DAMAGE) {
                break;
            }
        }
        l->tfree(l);
    }
    EXPECT_EQ(r.recs, (std::vector<zel::record>{recs[0], recs[3], recs[4]}));
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_EQ(r.reports[0].offset, at[1]);
    EXPECT_EQ(r.reports[0].length, at[3] - at[1]);
    // The scanner agrees.
    tracing_scanner *s = tracing_scan_file(path.c_str(), 0);
    ASSERT_NE(s, nullptr);
    tracing_scan_item it;
    std::vector<long> frames, spans;
    for (int k; (k = tracing_scan_next(s, &it)) != TRC_SCAN_END;) {
        if (k == TRC_SCAN_FRAME) frames.push_back(it.offset);
        if (k == TRC_SCAN_DAMAGE) spans.push_back(it.offset);
    }
    tracing_scan_free(s);
    EXPECT_EQ(frames, (std::vector<long>{at[0], at[3], at[4]}));
    EXPECT_EQ(spans, (std::vector<long>{at[1]}));
}

TEST(ChecksumPositions, SeekBisectAndLastRecordPassOverAChangedFrame) {
    const Trace t(plain_record(2), true);
    t.flip(t.body_of(2) + 1, 0x04); // the last frame
    {
        zel::writer_options o;
        zel::writer w(t.tmp.path(), kAlias, o);
        ASSERT_TRUE(w.load_header());
        tracing_record rec{};
        // The last frame is damaged: no last record.
        EXPECT_EQ(actracer_last_record(w.native(), &rec), -1);
    }
    t.restore();
    t.flip(t.body_of(1) + 2, 0x40); // the middle frame
    actloader_t *l = actloader(kAlias, t.tmp.path().c_str(), 0);
    ASSERT_NE(l, nullptr);
    Read r;
    actloader_set_reporter(l, keep_report, &r);
    // Past record 2 (commit 0.1.101) bisection and seek_scn stand before
    // record 3: the changed record 2 is not taken for the place.
    ACDSN d{0, 1, 101};
    const long by_bisect = actloader_bisect_dsn(l, &d);
    const long by_seek = l->seek_scn(l, &d);
    EXPECT_EQ(by_bisect, static_cast<long>(t.at[2]));
    EXPECT_EQ(by_seek, static_cast<long>(t.at[2]));
    tracing_record tr{};
    ASSERT_GT(l->get_next_record(l, &tr), 0);
    EXPECT_EQ(zel::record::from_c(tr), t.recs[2]);
    free(tr.data);
    // seek_record(2) stands before the second frame: the changed one is
    // damage there, never a record, and the third frame follows.
    EXPECT_EQ(l->seek_record(l, 2), static_cast<long>(t.at[1]));
    EXPECT_EQ(l->get_next_record(l, &tr), 0);
    EXPECT_EQ(actloader_read_status(l), TRC_READ_DAMAGE);
    ASSERT_GT(l->get_next_record(l, &tr), 0);
    EXPECT_EQ(zel::record::from_c(tr), t.recs[2]);
    free(tr.data);
    l->tfree(l);
    for (const auto &rep : r.reports) EXPECT_EQ(rep.verdict, TRC_FRAME_BAD_CHECKSUM);
    EXPECT_FALSE(r.reports.empty());
}

TEST(ChecksumFrame, ExportedHelperSealsAPlainFrame) {
    const std::string body = "0123456789abcdef";
    tracing_record_bracket o{1, TRC_FLAG_OPENER, 0, static_cast<uint16_t>(body.size()), 2048};
    tracing_record_bracket c{1, TRC_FLAG_CLOSER, 0, static_cast<uint16_t>(body.size()), 0};
    ASSERT_TRUE(tracing_checksum_frame(&o, &c, body.data()));
    EXPECT_EQ(o.unused, 1);
    EXPECT_EQ(c.unused, 1);
    EXPECT_EQ(c.tba, bitwise_crc32c(body.data(), body.size()));
    EXPECT_EQ(o.tba, 2048u);
    c.length = 3;
    EXPECT_FALSE(tracing_checksum_frame(&o, &c, body.data()));
    EXPECT_FALSE(tracing_checksum_frame(nullptr, &c, body.data()));
    EXPECT_STRNE(tracing_verdict_text(TRC_FRAME_BAD_CHECKSUM), tracing_verdict_text(12345));
}

} // namespace
