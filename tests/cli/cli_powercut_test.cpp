// zeltrace repair on what a power loss leaves beyond a cut last frame: each
// state made by hand from a trace the writer wrote, repaired with --apply,
// then continued by a new writer; what repair replaced is kept beside.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "cli_util.h"
#include "kit.h"

namespace {

using clitest::zeltrace;
namespace fs = std::filesystem;
constexpr const char *kAlias = "pc";

std::string file(const std::string &dir, int seq) { return clitest::trace_path(dir, kAlias, seq); }

// Copies the raw bytes, so the file must hold at least a whole header.
tracing_file_header header_of(const std::string &path) {
    tracing_file_header h;
    const std::string b = clitest::read_file(path);
    std::memcpy(&h, b.data(), sizeof h);
    return h;
}

// Replaces only the header bytes and keeps the frames after them. The checksum is stored as given:
// a case that wants a valid header has to call fix_checksum afterwards, and one that wants a
// broken header leaves that out.
void put_header(const std::string &path, const tracing_file_header &h) {
    std::string b = clitest::read_file(path);
    std::memcpy(b.data(), &h, sizeof h);
    clitest::write_file(path, b);
}

// One state a power loss can leave. The name labels failures, and kept is the start of the suffix
// that repair adds to the path of file kept_seq.
struct Cut {
    const char *name;
    std::function<void(const std::string &dir)> make; // from a current trace of files 1 to 3
    const char *kept;                                 // what repair leaves beside, in file 1, 2 or 3
    int kept_seq;
};

const Cut kCuts[] = {
    {"closing header kept its second sector only",
     [](const std::string &d) {
         // File 3 being closed: end values written, checksum still the old one.
         tracing_file_header h = header_of(file(d, 3));
         // Any end number other than the padding marks the file as closed; 999 stands in for a
         // real one.
         h.extract.end_commit_dsn = ACDSN{0, 0, 999};
         // The field of an open file is filled with 0xFF, and strcpy writes only the text and its
         // terminator, so the rest is cleared first.
         std::memset(h.extract.end_timestamp, 0, sizeof h.extract.end_timestamp);
         std::strcpy(h.extract.end_timestamp, "2027-01-01 00:00:00");
         put_header(file(d, 3), h);
     },
     ".header", 3},
    {"first header of the newest file lost, its frames kept",
     [](const std::string &d) { put_header(file(d, 3), tracing_file_header{}); }, ".header", 3},
    {"an end that is no frame: the last opener lost",
     [](const std::string &d) {
         const std::vector<uint64_t> f = clitest::frame_offsets(file(d, 3));
         std::string b = clitest::read_file(file(d, 3));
         // Only the opener is zeroed. The body and closer stay and the file keeps its length, so
         // this is not the case of a frame cut short.
         std::memset(b.data() + f.back(), 0, TRC_BRACKET_SIZE);
         clitest::write_file(file(d, 3), b);
     },
     ".cut-", 3},
    {"a closing header lost, the next file kept",
     [](const std::string &d) {
         tracing_file_header h = header_of(file(d, 2));
         // Padding in both end fields makes file 2 look current again. With its checksum renewed
         // below the header is valid in itself, and only the existence of file 3 shows that the
         // closing was lost.
         h.extract.end_commit_dsn = FFPADDING;
         std::memset(h.extract.end_timestamp, 0xFF, sizeof h.extract.end_timestamp);
         put_header(file(d, 2), h);
         clitest::fix_checksum(file(d, 2));
     },
     ".header", 2},
    {"an empty file after a current one",
     [](const std::string &d) {
         // File 2 becomes the current one, as before its closing, and file 3 comes back below with
         // no bytes at all.
         fs::remove(file(d, 3));
         tracing_file_header h = header_of(file(d, 2));
         h.extract.end_commit_dsn = FFPADDING;
         std::memset(h.extract.end_timestamp, 0xFF, sizeof h.extract.end_timestamp);
         put_header(file(d, 2), h);
         clitest::fix_checksum(file(d, 2));
         clitest::write_file(file(d, 3), "");
     },
     ".empty", 3},
    {"a file after a gap",
     [](const std::string &d) {
         // Files 1 and 4 remain, with 2 and 3 missing between them. File 1 is then made current,
         // so the trace can go on from there and file 4 is what gets set aside.
         fs::rename(file(d, 3), file(d, 4));
         fs::remove(file(d, 2));
         tracing_file_header h = header_of(file(d, 1));
         h.extract.end_commit_dsn = FFPADDING;
         std::memset(h.extract.end_timestamp, 0xFF, sizeof h.extract.end_timestamp);
         put_header(file(d, 1), h);
         clitest::fix_checksum(file(d, 1));
     },
     ".gap", 4},
};

// Each state gets a fresh directory and goes through the same steps: dry run, repair, check,
// append by a new writer, check again.
TEST(RepairPowerCut, EachStateIsRepairedKeptBesideAndContinued) {
    for (const Cut &c : kCuts) {
        SCOPED_TRACE(c.name);
        zeltest::TempDir tmp;
        const std::string d = tmp.path();
        clitest::write_trace(d, kAlias, clitest::numbered_range(0, 11), 2600);
        // The states address files up to 3 by number, so a trace with fewer files would not fit
        // them.
        ASSERT_GE(get_last_tracing_seq(d.c_str(), kAlias), 3);
        c.make(d);
        const clitest::Run dry = zeltrace({"repair", d, kAlias, "--continue"});
        EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
        EXPECT_NE(dry.out.find("dry run"), std::string::npos) << dry.out;
        const clitest::Run r = zeltrace({"repair", d, kAlias, "--apply", "--continue"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        bool kept = false;
        // Matches by prefix, because some suffixes go on: ".cut-" is followed by an offset.
        for (const auto &e : fs::directory_iterator(d))
            kept = kept || e.path().string().rfind(file(d, c.kept_seq) + c.kept, 0) == 0;
        EXPECT_TRUE(kept) << r.out;
        const clitest::Run check = zeltrace({"check", d, kAlias});
        EXPECT_EQ(check.status, 0) << check.out;
        // An error from the writer is recorded as a failure of this state, and the loop goes on to
        // the next one. The writer's scope ends with the block, before the last check reads the
        // trace.
        try {
            zel::writer w(d, kAlias, zel::writer_options{.size_limit = 2600});
            w.load_header();
            // Record 50 comes after the 0 to 11 already written, so the append keeps the commit
            // numbers ascending for the check that follows.
            EXPECT_TRUE(w.append(clitest::numbered(50)));
        } catch (const zel::error &e) {
            ADD_FAILURE() << "no writer continues it: " << e.what();
        }
        const clitest::Run after = zeltrace({"check", d, kAlias});
        EXPECT_EQ(after.status, 0) << after.out;
    }
}

} // namespace
