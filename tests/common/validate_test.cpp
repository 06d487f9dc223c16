// Header checksum and the two file validators, on crafted files.
#include <gtest/gtest.h>
#include <murmurhash.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kit.h"
#include "tracing.h"

namespace {

// The checksum as the format defines it, computed without the library.
uint32_t header_hash(const tracing_file_header &h) {
    // Works on a copy because the field has to be zero while hashing: the sum cannot cover itself.
    // The caller's header stays as it was.
    tracing_file_header copy = h;
    copy.meta.cksum = 0;
    uint32_t out[1];
    lmmh_x86_32(&copy, sizeof copy, 0, out);
    return out[0];
}

tracing_file_header current_header() {
    tracing_file_header h;
    // The hash covers all bytes of the struct, including the tails behind short strings, so they
    // must start from a known value.
    memset(&h, 0, sizeof h);
    strcpy(h.meta.filename, "/data/trc/a_000001.trc");
    strcpy(h.extract.alias, "a");
    strcpy(h.extract.version, TRC_WRITER_VERSION);
    strcpy(h.extract.begin_timestamp, "2026-01-01 00:00:00");
    h.extract.begin_commit_dsn = ACDSN{0, 1, 100};
    // End values filled with ones mark a file that is still being written. Real values here turn
    // the verdict of check_header from 0 into -5, as the "closed file" case shows.
    memset(h.extract.end_timestamp, 0xFF, sizeof h.extract.end_timestamp);
    h.extract.end_commit_dsn = FFPADDING;
    h.db.type = 144;
    // Must come last: a field set after this would make the checksum stale.
    h.meta.cksum = header_hash(h);
    return h;
}

// A trace file image built in memory and written to disk: a header, then
// frames; each verb changes the image the way a writer or damage would.
class TraceImage {
public:
    // Resizing to the header's length also drops any frames already in the image, so this call
    // goes first in a chain.
    TraceImage &header(const tracing_file_header &h = current_header()) {
        bytes_.resize(sizeof h);
        memcpy(bytes_.data(), &h, sizeof h);
        return *this;
    }
    // Adds opener, body and closer. The opener's tba is its own offset in the file, taken before
    // anything is appended; the closer's is 0. The length counts the body alone: 10 bytes between
    // two 12-byte brackets make a frame of 34, which takes a 2048-byte header to 2082.
    TraceImage &frame(int32_t index, uint16_t body_len) {
        tracing_record_bracket opener{index, TRC_FLAG_OPENER, 0, body_len,
                                      static_cast<uint32_t>(bytes_.size())};
        tracing_record_bracket closer{index, TRC_FLAG_CLOSER, 0, body_len, 0};
        last_opener_ = bytes_.size();
        append(&opener, sizeof opener);
        bytes_.insert(bytes_.end(), body_len, 0xA5);
        append(&closer, sizeof closer);
        return *this;
    }
    // Edits a bracket of the last frame in place.
    TraceImage &opener(const std::function<void(tracing_record_bracket &)> &edit) {
        return bracket_at(last_opener_, edit);
    }
    // Finds the closer by counting back from the end of the image, so it has to be called before
    // the image is cut or extended.
    TraceImage &closer(const std::function<void(tracing_record_bracket &)> &edit) {
        return bracket_at(bytes_.size() - sizeof(tracing_record_bracket), edit);
    }
    // Needs an image at least as long as the header. The checksum is left as it was, so an edit
    // meant to pass that test must be followed by fix_checksum().
    TraceImage &edit_header(const std::function<void(tracing_file_header &)> &edit) {
        tracing_file_header h;
        memcpy(&h, bytes_.data(), sizeof h);
        edit(h);
        memcpy(bytes_.data(), &h, sizeof h);
        return *this;
    }
    TraceImage &fix_checksum() {
        return edit_header([](tracing_file_header &h) { h.meta.cksum = header_hash(h); });
    }
    // at() throws on an offset past the end, so a mistyped case cannot write outside the image.
    TraceImage &flip(size_t offset) {
        bytes_.at(offset) ^= 0x01;
        return *this;
    }
    // Cuts the image, or extends it with zero bytes, which is how the cases without a header get
    // their size.
    TraceImage &resize(size_t n) {
        bytes_.resize(n, 0);
        return *this;
    }
    TraceImage &drop_last_byte() {
        if (!bytes_.empty()) bytes_.pop_back();
        return *this;
    }
    size_t size() const { return bytes_.size(); }
    // Truncates an existing file, which lets the cases share one name, and returns the path so
    // that the call can be passed straight on.
    std::string write(const std::string &path) const {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes_.data()),
                  static_cast<std::streamsize>(bytes_.size()));
        return path;
    }

private:
    void append(const void *p, size_t n) {
        const auto *b = static_cast<const unsigned char *>(p);
        bytes_.insert(bytes_.end(), b, b + n);
    }
    // Copies the bracket out, edits it and copies it back, because an offset in a byte vector need
    // not be aligned for the struct.
    TraceImage &bracket_at(size_t off,
                           const std::function<void(tracing_record_bracket &)> &edit) {
        tracing_record_bracket br;
        memcpy(&br, bytes_.data() + off, sizeof br);
        edit(br);
        memcpy(bytes_.data() + off, &br, sizeof br);
        return *this;
    }
    std::vector<unsigned char> bytes_;
    size_t last_opener_ = 0;
};

// The file of the format's example: a header and one frame of 10 bytes,
// 2082 bytes in all, the opener at 2048.
TraceImage &one_frame(TraceImage &t) { return t.header().frame(1, 10); }

using Bracket = tracing_record_bracket;
using Header = tracing_file_header;

struct FileCase {
    const char *name;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    void (*make)(TraceImage &); // builds the file from nothing
    int tracing;                // expected check_tracing
    int header;                 // expected check_header
};

TEST(Validators, VerdictOnCraftedFiles) {
    // check_tracing judges from the end of the file. In the 2082-byte example the closer is at
    // 2070, so the opener is expected at 2070 - 12 - length = 2058 - length: 10 gives 2048, 1851
    // gives 207 (refused with -5), 1850 gives 208 (goes on to the comparison, -7), 60000 falls
    // before the file (-6). The smallest size to get past -2 is 232, which is 208 plus two
    // brackets. check_header looks at the header alone, so damaged frames leave it at 0.
    const FileCase cases[] = {
        {"empty", [](TraceImage &) {}, -9999, -2},
        {"100 bytes", [](TraceImage &t) { t.resize(100); }, -2, -2},
        {"231 bytes", [](TraceImage &t) { t.resize(231); }, -2, -2},
        {"232 zero bytes", [](TraceImage &t) { t.resize(232); }, -4, -3},
        {"1000 bytes of a current header", [](TraceImage &t) { t.header().resize(1000); }, -4,
         -3},
        {"header only", [](TraceImage &t) { t.header(); }, -4, 0},
        {"one frame of 10 bytes", [](TraceImage &t) { one_frame(t); }, 0, 0},
        {"frames of 0, 300 and 7 bytes",
         [](TraceImage &t) { t.header().frame(1, 0).frame(2, 300).frame(3, 7); }, 0, 0},
        {"a frame of the largest length", [](TraceImage &t) { t.header().frame(1, 65535); }, 0,
         0},
        {"only the last frame is checked",
         [](TraceImage &t) {
             // The edit comes between the two frames and so hits frame 1. Its wrong tba goes
             // unnoticed because frame 2 is the last.
             t.header().frame(1, 5).opener([](Bracket &b) { b.tba = 7; }).frame(2, 5);
         },
         0, 0},
        {"closer tba and unused bytes are not examined",
         [](TraceImage &t) {
             one_frame(t)
                 .closer([](Bracket &b) {
                     b.tba = 0xDEADBEEF;
                     b.unused = 9;
                 })
                 .opener([](Bracket &b) { b.unused = 7; });
         },
         0, 0},
        {"closer flag is an opener's",
         [](TraceImage &t) { one_frame(t).closer([](Bracket &b) { b.flag = TRC_FLAG_OPENER; }); },
         -4, 0},
        {"index 0 in both brackets",
         [](TraceImage &t) {
             // The brackets agree with each other here, so the refusal comes from the index
             // itself: 0 is out of range, as is -1 in the next case.
             one_frame(t).closer([](Bracket &b) { b.index = 0; }).opener([](Bracket &b) {
                 b.index = 0;
             });
         },
         -4, 0},
        {"closer index negative",
         [](TraceImage &t) { one_frame(t).closer([](Bracket &b) { b.index = -1; }); }, -4, 0},
        {"last frame short of one byte",
         [](TraceImage &t) {
             // With one byte gone, the last 12 bytes start one byte early and no longer line up as
             // a closer.
             one_frame(t).drop_last_byte();
         }, -4, 0},
        {"closer length puts the opener at 58",
         [](TraceImage &t) { one_frame(t).closer([](Bracket &b) { b.length = 2000; }); }, -5, 0},
        {"closer length puts the opener at 207",
         [](TraceImage &t) { one_frame(t).closer([](Bracket &b) { b.length = 1851; }); }, -5, 0},
        {"closer length puts the opener at 0",
         [](TraceImage &t) { one_frame(t).closer([](Bracket &b) { b.length = 2058; }); }, -5, 0},
        {"closer length puts the opener before the file",
         [](TraceImage &t) { one_frame(t).closer([](Bracket &b) { b.length = 60000; }); }, -6,
         0},
        {"closer length puts the opener at 208, inside the header",
         [](TraceImage &t) { one_frame(t).closer([](Bracket &b) { b.length = 1850; }); }, -7, 0},
        {"opener length differs",
         [](TraceImage &t) { one_frame(t).opener([](Bracket &b) { b.length = 11; }); }, -7, 0},
        {"opener index differs",
         [](TraceImage &t) { one_frame(t).opener([](Bracket &b) { b.index = 2; }); }, -7, 0},
        {"opener flag is a closer's",
         [](TraceImage &t) { one_frame(t).opener([](Bracket &b) { b.flag = TRC_FLAG_CLOSER; }); },
         -7, 0},
        {"opener tba 2049",
         [](TraceImage &t) { one_frame(t).opener([](Bracket &b) { b.tba = 2049; }); }, -8, 0},
        {"opener tba all ones",
         [](TraceImage &t) { one_frame(t).opener([](Bracket &b) { b.tba = 0xFFFFFFFFu; }); },
         -8, 0},
        {"header byte changed, checksum stale", [](TraceImage &t) { one_frame(t).flip(600); }, 0,
         -4},
        {"cksum field changed", [](TraceImage &t) { one_frame(t).flip(8); }, 0, -4},
        {"closed file",
         [](TraceImage &t) {
             // The checksum has to be renewed after the edit, or the verdict would be -4 for a
             // stale sum and the end values would not be reached.
             one_frame(t)
                 .edit_header([](Header &h) {
                     h.extract.end_commit_dsn = ACDSN{0, 1, 200};
                     strcpy(h.extract.end_timestamp, "2026-01-01 01:00:00");
                 })
                 .fix_checksum();
         },
         0, -5},
        {"end change number one below the padding",
         [](TraceImage &t) {
             // Differs from the padding by one in a single field, and that is enough for the file
             // to count as closed.
             one_frame(t)
                 .edit_header([](Header &h) { h.extract.end_commit_dsn.base = 0xFFFFFFFEu; })
                 .fix_checksum();
         },
         0, -5},
    };
    zeltest::TempDir dir;
    for (const auto &c : cases) {
        TraceImage image;
        c.make(image);
        const std::string path = image.write(dir.file("a_000001.trc"));
        EXPECT_EQ(check_tracing(path.c_str()), c.tracing) << c.name;
        EXPECT_EQ(check_header(path.c_str()), c.header) << c.name;
    }
}

TEST(Validators, PathThatCannotBeOpened) {
    zeltest::TempDir dir;
    const std::string missing = dir.file("a_000001.trc");
    EXPECT_EQ(check_tracing(missing.c_str()), -1);
    EXPECT_EQ(check_header(missing.c_str()), -1);
    EXPECT_EQ(check_tracing(nullptr), -1);
    EXPECT_EQ(check_header(nullptr), -1);
}

TEST(Validators, SizeKnownButBytesUnreadable) {
    // A sysfs attribute reports a size of one page but holds only a few
    // bytes: the size tests pass and the reads come back short.
    const char *path = "/sys/devices/system/cpu/online";
    // Systems without this sysfs entry skip the test instead of failing with -1.
    std::ifstream probe(path);
    if (!probe) GTEST_SKIP() << "no " << path;
    // With a size of 4096 the closer would be read at 4084, far behind the few bytes that exist.
    EXPECT_EQ(check_tracing(path), -3);
    EXPECT_EQ(check_header(path), -3);
}

TEST(Validators, LeaveTheFileUntouched) {
    zeltest::TempDir dir;
    TraceImage image;
    const std::string path = one_frame(image).write(dir.file("a_000001.trc"));
    // Repeating the calls shows that neither validator changes something the other, or its own
    // next run, examines.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(check_tracing(path.c_str()), 0);
        EXPECT_EQ(check_header(path.c_str()), 0);
    }
    // Opened at the end, so tellg() gives the file's size.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    EXPECT_EQ(static_cast<size_t>(in.tellg()), image.size());
}

TEST(ChecksumHeader, VerifiesAnIntactHeaderWithoutChangingIt) {
    const tracing_file_header h = current_header();
    // Kept to show that the field is not left zeroed in the caller's header after the check.
    tracing_file_header before = h;
    EXPECT_TRUE(checksum_header(&h));
    EXPECT_EQ(memcmp(&h, &before, sizeof h), 0);
    EXPECT_FALSE(checksum_header(nullptr));
}

TEST(ChecksumHeader, EveryByteOutsideTheFieldIsCovered) {
    const tracing_file_header good = current_header();
    const size_t cksum_at = offsetof(tracing_file_header, meta.cksum);
    // Starts from the good header for each byte and flips one bit, so a failure names the exact
    // byte the hash missed.
    for (size_t i = 0; i < sizeof good; ++i) {
        tracing_file_header h = good;
        reinterpret_cast<unsigned char *>(&h)[i] ^= 0x80;
        // Used for the failure message alone; the expected result is the same inside and outside
        // the field.
        const bool inside_field = i >= cksum_at && i < cksum_at + sizeof h.meta.cksum;
        // A changed cksum no longer matches; any other change breaks the hash.
        ASSERT_FALSE(checksum_header(&h)) << "byte " << i << (inside_field ? " (cksum)" : "");
    }
}

TEST(ChecksumHeader, GarbageInTheFieldWhileHashingStillVerifies) {
    tracing_file_header h = current_header();
    h.meta.cksum = 0x12345678u;
    h.meta.cksum = header_hash(h); // the field's old content is ignored
    EXPECT_TRUE(checksum_header(&h));
    // Equal to the sum of an untouched header, so the garbage left no trace in the result.
    EXPECT_EQ(h.meta.cksum, current_header().meta.cksum);
}

} // namespace
