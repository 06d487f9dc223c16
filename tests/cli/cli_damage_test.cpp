// Damage costs the damaged frames and nothing else.  A table of damage done
// to frame 10 of the 100 frames of a closed file (a flipped byte in opener,
// body and closer, a length one off or 0xFFFF, zeroed bytes, garbage
// inserted between frames, a bad frame at the very end), each judged four
// ways: the library's reader (with its reporter), the scanner, `zeltrace
// dump` and `zeltrace check`.  All four must give exactly the intact frames
// and the same damaged spans.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "cli_util.h"
#include "kit.h"
#include "tracing.h"

namespace {

using nlohmann::json;

constexpr int kFirstFile = 100; // records in file 1; file 2 holds 5 more
constexpr int kRecords = kFirstFile + 5;
const std::string kAlias = "orders";

struct Span {
    long offset, length;
    bool operator==(const Span &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Span &s) { return os << "[" << s.offset << "+" << s.length << "]"; }

// Where the records are and what they are: what a reader must give back.
struct Verdict {
    std::vector<int> records; // numbers of the records read, in order
    std::vector<Span> spans;  // damaged spans of file 1
};

// A trace of two files written by the library, file 1 closed by rotation
// after record 100; the test damages file 1 only.
class DamagedTrace {
public:
    DamagedTrace() {
        const std::vector<zel::record> recs = clitest::numbered_range(1, kRecords);
        // The size limit that rotates right after record 100.
        zeltest::TempDir scratch;
        clitest::write_trace(scratch.path(), kAlias, {recs.begin(), recs.begin() + kFirstFile}, 0);
        const uint64_t limit = clitest::size_of(clitest::trace_path(scratch.path(), kAlias, 1));
        clitest::write_trace(dir(), kAlias, recs, limit);
        offsets_ = clitest::frame_offsets(file1());
        EXPECT_EQ(offsets_.size(), static_cast<size_t>(kFirstFile));
        offsets_.push_back(clitest::size_of(file1()));
    }

    const std::string &dir() const { return dir_.path(); }
    std::string file1() const { return clitest::trace_path(dir(), kAlias, 1); }
    // Offset of the frame of record n (1-based); n = 101: the end of file 1.
    long frame(int n) const { return static_cast<long>(offsets_.at(static_cast<size_t>(n - 1))); }

    // Verbs of damage.
    void flip(long at) const { clitest::flip_byte(file1(), static_cast<uint64_t>(at)); }
    void put(long at, const std::string &bytes) const {
        std::string b = clitest::read_file(file1());
        b.replace(static_cast<size_t>(at), bytes.size(), bytes);
        clitest::write_file(file1(), b);
    }
    void put_length(int n, uint16_t length) const {
        put(frame(n) + 6, std::string(reinterpret_cast<const char *>(&length), 2));
    }
    uint16_t length_of(int n) const { return static_cast<uint16_t>(frame(n + 1) - frame(n) - TRC_FRAME_OVERHEAD); }
    void insert(long at, const std::string &bytes) const {
        std::string b = clitest::read_file(file1());
        b.insert(static_cast<size_t>(at), bytes);
        clitest::write_file(file1(), b);
    }

    // The library's reader from the first frame of file 1 to the end, with
    // the spans its reporter was told of.
    Verdict read() const {
        Verdict v;
        actloader_t *rd = actloader(kAlias.c_str(), dir().c_str(), 0);
        if (rd == nullptr) {
            ADD_FAILURE() << "actloader: " << trcerrno;
            return v;
        }
        actloader_set_reporter(
            rd,
            [](void *ctx, const tracing_damage_report *r) {
                if (r->seqno == 1) static_cast<Verdict *>(ctx)->spans.push_back({r->offset, r->length});
                return 0;
            },
            &v);
        EXPECT_EQ(actloader_seek_sequence(rd, 1), 1);
        for (int calls = 0; calls < 1000; ++calls) {
            tracing_record r{};
            if (rd->get_next_record(rd, &r) > 0) {
                v.records.push_back(number_of(zel::record::from_c(r)));
                free(r.data);
            } else if (actloader_read_status(rd) != TRC_READ_DAMAGE) {
                break;
            }
        }
        rd->tfree(rd);
        return v;
    }

    Verdict scan() const {
        Verdict v;
        for (const zel::scan_item &it : zel::scanner::trace(dir(), kAlias)) {
            if (it.what == zel::scan_item::kind::frame) v.records.push_back(number_of(*it.rec));
            if (it.what == zel::scan_item::kind::damage && it.seq == 1) v.spans.push_back({it.offset, it.length});
            EXPECT_NE(it.what, zel::scan_item::kind::incomplete) << it.damage.reason;
        }
        return v;
    }

    // dump's records and the offsets it complains about on standard error.
    Verdict dump(std::string *err) const {
        Verdict v;
        const clitest::Run r = clitest::zeltrace({"dump", dir(), kAlias, "--format", "jsonl"});
        EXPECT_EQ(r.status, 1) << r.err;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            v.records.push_back(number_of_rowid(json::parse(line)["transaction"]["rowid"].get<std::string>()));
        *err = r.err;
        return v;
    }

    // check's damaged spans of file 1.
    std::vector<Span> check() const {
        const clitest::Run r = clitest::zeltrace({"check", dir(), kAlias, "--json"});
        EXPECT_EQ(r.status, 1) << r.out;
        std::vector<Span> spans;
        const json j = clitest::json_of(r);
        for (const json &d : j["files"][0]["damage"]) spans.push_back({d["offset"], d["length"]});
        return spans;
    }

private:
    static int number_of_rowid(const std::string &rowid) { return std::stoi(rowid.substr(4)) - 100000; }
    static int number_of(const zel::record &r) {
        const int n = number_of_rowid(r.rowid);
        EXPECT_EQ(r, clitest::numbered(n)) << "record " << n << " came back changed";
        return n;
    }

    zeltest::TempDir dir_;
    std::vector<uint64_t> offsets_;
};

struct Case {
    const char *name;
    std::function<void(const DamagedTrace &)> damage;
    std::vector<int> lost;                                 // record numbers
    std::function<std::vector<Span>(const DamagedTrace &)> spans; // as every reader must report them
};

// Printed by its name, in test names and failure messages.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// The span from the frame of record `from` up to the frame of record `to`.
std::vector<Span> from_to(const DamagedTrace &t, int from, int to) { return {{t.frame(from), t.frame(to) - t.frame(from)}}; }

const std::vector<Case> &cases() {
    static const std::vector<Case> c = {
        {"opener flag flipped", [](const DamagedTrace &t) { t.flip(t.frame(10) + 4); }, {10},
         [](const DamagedTrace &t) { return from_to(t, 10, 11); }},
        {"opener tba flipped", [](const DamagedTrace &t) { t.flip(t.frame(10) + 9); }, {10},
         [](const DamagedTrace &t) { return from_to(t, 10, 11); }},
        {"body byte flipped", [](const DamagedTrace &t) { t.flip(t.frame(10) + TRC_BRACKET_SIZE); }, {10},
         [](const DamagedTrace &t) { return from_to(t, 10, 11); }},
        {"closer flag flipped", [](const DamagedTrace &t) { t.flip(t.frame(11) - TRC_BRACKET_SIZE + 4); }, {10},
         [](const DamagedTrace &t) { return from_to(t, 10, 11); }},
        {"closer index flipped", [](const DamagedTrace &t) { t.flip(t.frame(11) - TRC_BRACKET_SIZE); }, {10},
         [](const DamagedTrace &t) { return from_to(t, 10, 11); }},
        {"length one more", [](const DamagedTrace &t) { t.put_length(10, t.length_of(10) + 1); }, {10},
         [](const DamagedTrace &t) { return from_to(t, 10, 11); }},
        {"length one less", [](const DamagedTrace &t) { t.put_length(10, t.length_of(10) - 1); }, {10},
         [](const DamagedTrace &t) { return from_to(t, 10, 11); }},
        {"length 0xFFFF", [](const DamagedTrace &t) { t.put_length(10, 0xFFFF); }, {10},
         [](const DamagedTrace &t) { return from_to(t, 10, 11); }},
        {"16 zeroed bytes across two frames", [](const DamagedTrace &t) { t.put(t.frame(11) - 8, std::string(16, '\0')); },
         {10, 11}, [](const DamagedTrace &t) { return from_to(t, 10, 12); }},
        {"garbage inserted between frames", [](const DamagedTrace &t) { t.insert(t.frame(11), std::string(37, '(')); },
         {}, [](const DamagedTrace &t) { return std::vector<Span>{{t.frame(11), 37}}; }},
        {"bad frame at the very end", [](const DamagedTrace &t) { t.flip(t.frame(101) - TRC_BRACKET_SIZE + 4); }, {100},
         [](const DamagedTrace &t) { return from_to(t, 100, 101); }},
    };
    return c;
}

class Damage : public testing::TestWithParam<Case> {};

} // namespace

TEST_P(Damage, EveryReaderGivesTheIntactFramesAndTheSameSpans) {
    const Case &c = GetParam();
    DamagedTrace t;
    const std::vector<Span> spans = c.spans(t); // offsets as they were before the damage
    c.damage(t);

    std::vector<int> want;
    for (int n = 1; n <= kRecords; ++n)
        if (std::find(c.lost.begin(), c.lost.end(), n) == c.lost.end()) want.push_back(n);

    const Verdict read = t.read();
    EXPECT_EQ(read.records, want) << "the reader";
    EXPECT_EQ(read.spans, spans) << "the reader's reports";

    const Verdict scanned = t.scan();
    EXPECT_EQ(scanned.records, want) << "the scanner";
    EXPECT_EQ(scanned.spans, spans) << "the scanner's damage";

    std::string err;
    const Verdict dumped = t.dump(&err);
    EXPECT_EQ(dumped.records, want) << "zeltrace dump";
    for (const Span &s : spans)
        EXPECT_NE(err.find("damaged at offset " + std::to_string(s.offset)), std::string::npos) << err;

    EXPECT_EQ(t.check(), spans) << "zeltrace check";
}

INSTANTIATE_TEST_SUITE_P(Table, Damage, testing::ValuesIn(cases()), [](const auto &info) {
    std::string n = info.param.name;
    for (char &ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

TEST(DamageRepair, RefusedUnlessAskedThenTheFileIsRewrittenWithoutTheDamagedFrame) {
    DamagedTrace t;
    const long bad = t.frame(10), next = t.frame(11);
    t.put_length(10, t.length_of(10) + 1);
    const std::string before = clitest::read_file(t.file1());

    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"repair", t.dir(), kAlias, "--apply"}, {"repair", t.dir(), kAlias}}) {
        const clitest::Run r = clitest::zeltrace(args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("--drop-damaged"), std::string::npos) << r.err;
        EXPECT_EQ(clitest::read_file(t.file1()), before) << "nothing changed";
    }
    const clitest::Run dry = clitest::zeltrace({"repair", t.dir(), kAlias, "--drop-damaged"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(clitest::read_file(t.file1()), before) << "a dry run changes nothing";

    const clitest::Run r = clitest::zeltrace({"repair", t.dir(), kAlias, "--drop-damaged", "--apply"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The removed bytes are kept beside the file.
    const std::string side = t.file1() + ".cut-" + std::to_string(bad);
    EXPECT_EQ(clitest::read_file(side), before.substr(static_cast<size_t>(bad), static_cast<size_t>(next - bad)));
    EXPECT_EQ(clitest::size_of(t.file1()), before.size() - static_cast<size_t>(next - bad));

    const clitest::Run check = clitest::zeltrace({"check", t.dir(), kAlias});
    EXPECT_EQ(check.status, 0) << check.out;
    std::vector<int> want;
    for (int n = 1; n <= kRecords; ++n)
        if (n != 10) want.push_back(n);
    EXPECT_EQ(t.read().records, want);
    EXPECT_TRUE(t.read().spans.empty());
}

TEST(DamageRepair, AnEndIsIncompleteOnlyWhenNoGoodFrameFollows) {
    // The newest, current file: record 102's length one off, records 103 to
    // 105 whole after it.  That is damage, not a torn tail.
    DamagedTrace t;
    const std::string newest = clitest::trace_path(t.dir(), kAlias, 2);
    const std::vector<uint64_t> frames = clitest::frame_offsets(newest);
    ASSERT_EQ(frames.size(), 5u);
    const uint16_t len = static_cast<uint16_t>(frames[2] - frames[1] - TRC_FRAME_OVERHEAD);
    {
        std::string b = clitest::read_file(newest);
        const uint16_t wrong = len + 1;
        b.replace(frames[1] + 6, 2, std::string(reinterpret_cast<const char *>(&wrong), 2));
        clitest::write_file(newest, b);
    }
    const std::string before = clitest::read_file(newest);
    const clitest::Run check = clitest::zeltrace({"check", t.dir(), kAlias, "--json"});
    EXPECT_EQ(check.status, 1) << check.out;
    const json j = clitest::json_of(check);
    EXPECT_EQ(j["files"][1]["end"], "damaged");
    EXPECT_EQ(j["files"][1]["frames"], 4);
    EXPECT_EQ(j["files"][1]["check_tracing"]["verdict"], 0); // its last frame is whole, and check says so
    const clitest::Run repair = clitest::zeltrace({"repair", t.dir(), kAlias, "--apply"});
    EXPECT_EQ(repair.status, 1) << repair.out;
    EXPECT_EQ(clitest::read_file(newest), before) << "no good frame was cut";

    // A torn tail with nothing good after it is incomplete, and repair cuts it.
    clitest::truncate_to(newest, frames[4] + 20);
    clitest::write_file(newest, clitest::read_file(newest).replace(frames[1] + 6, 2,
                                                                    std::string(reinterpret_cast<const char *>(&len), 2)));
    const clitest::Run torn = clitest::zeltrace({"check", t.dir(), kAlias});
    EXPECT_EQ(torn.status, 3) << torn.out;
    const clitest::Run cut = clitest::zeltrace({"repair", t.dir(), kAlias, "--apply"});
    EXPECT_EQ(cut.status, 0) << cut.out << cut.err;
    EXPECT_EQ(clitest::size_of(newest), frames[4]);
}
