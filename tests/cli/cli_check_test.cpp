// zeltrace check: the verdicts on intact, growing and damaged traces, read
// from its JSON and its exit status.
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "cli_util.h"
#include "kit.h"

namespace {

using clitest::frame_offsets;
using clitest::json_of;
using clitest::zeltrace;
using nlohmann::json;

constexpr const char *kAlias = "orders";

// A trace of four files: three closed, the newest current; frames without
// checksum (cli_checksum_test.cpp has the checksummed ones).
struct Trace {
    zeltest::TempDir tmp;
    std::vector<std::string> files;

    // Writes 24 numbered records with a size limit of 3000, then probes the paths from sequence 1
    // until one does not exist. So files[i] is the file with sequence i + 1, and a gap would end
    // the list early.
    Trace() {
        clitest::write_trace(tmp.path(), kAlias, clitest::numbered_range(0, 23), 3000, false, false);
        for (int seq = 1; access(clitest::trace_path(tmp.path(), kAlias, seq).c_str(), F_OK) == 0; ++seq)
            files.push_back(clitest::trace_path(tmp.path(), kAlias, seq));
    }
    const std::string &newest() const { return files.back(); }
    // Takes the zero-based index into files, not the sequence number. It reads the file on each
    // call, so it must run before a cut; as an argument of truncate_to it does.
    uint64_t last_frame(size_t file) const { return frame_offsets(files[file]).back(); }
    // Frames count from 0 as well. at() throws when the file has fewer frames, so a fixture that
    // came out too small fails loudly instead of reading past the end.
    uint64_t frame(size_t file, size_t k) const { return frame_offsets(files[file]).at(k); }

    // Rewrites one header field of a file and its checksum.
    void edit_header(size_t file, const std::function<void(tracing_file_header &)> &edit) const {
        // The header is copied out and back with memcpy because the string's buffer need not be
        // aligned for the struct.
        std::string b = clitest::read_file(files[file]);
        tracing_file_header h;
        std::memcpy(&h, b.data(), sizeof h);
        edit(h);
        std::memcpy(b.data(), &h, sizeof h);
        clitest::write_file(files[file], b);
        // Must come after the write, since it works on the file on disk. Without it the header's
        // checksum would fail too, and the case would no longer test the edited field alone.
        clitest::fix_checksum(files[file]);
    }
};

// One row of the table. The test takes bad_offset first, then does the damage, runs check and
// compares what it reports with the other fields.
struct Case {
    const char *name;
    std::function<void(const Trace &)> damage;
    int status;
    // Counts from 0, while the problem texts count from 1: removing files[1] gives "file 2 is
    // missing".
    int file;            // index of the file whose end is judged, -1: none
    const char *end;     // that file's end
    std::function<uint64_t(const Trace &)> bad_offset; // taken before the damage
    // Looked for in the file's own problem when that file's end is not clean; otherwise among the
    // sequence's problems and notes. Null: no text is expected.
    const char *problem; // in the file's problem or the sequence problems
};

// The status depends on where the damage is. A cut 30 bytes into the last frame gives 3 and
// "incomplete" in the newest file, but 1 and "damaged" in a closed one. An empty file is likewise
// clean as the newest and damaged in the middle.
const Case kCases[] = {
    {"intact", [](const Trace &) {}, 0, 3, "clean", nullptr, nullptr},
    {"newest cut inside its last frame", [](const Trace &t) { clitest::truncate_to(t.newest(), t.last_frame(3) + 30); },
     3, 3, "incomplete", [](const Trace &t) { return t.last_frame(3); }, "ends inside a frame"},
    {"newest cut inside an opener", [](const Trace &t) { clitest::truncate_to(t.newest(), t.last_frame(3) + 5); }, 3, 3,
     "incomplete", [](const Trace &t) { return t.last_frame(3); }, "opener"},
    {"closed file cut inside its last frame",
     [](const Trace &t) { clitest::truncate_to(t.files[1], t.last_frame(1) + 30); }, 1, 1, "damaged",
     [](const Trace &t) { return t.last_frame(1); }, "closed file"},
    {"flipped body byte", [](const Trace &t) { clitest::flip_byte(t.files[1], t.frame(1, 1) + TRC_BRACKET_SIZE); }, 1,
     1, "damaged", [](const Trace &t) { return t.frame(1, 1); }, "does not decode"},
    {"flipped closer flag",
     [](const Trace &t) {
         const uint64_t at = t.frame(2, 0);
         // Frames lie end to end, so the closer of frame 0 takes the last TRC_BRACKET_SIZE bytes
         // before frame 1. The offset expected in the report is still the start of frame 0, not
         // that of its closer.
         const uint64_t next = t.frame(2, 1);
         clitest::flip_byte(t.files[2], next - TRC_BRACKET_SIZE + offsetof(tracing_record_bracket, flag));
         (void)at;
     },
     1, 2, "damaged", [](const Trace &t) { return t.frame(2, 0); }, "closer"},
    {"opener tba not its offset",
     [](const Trace &t) { clitest::flip_byte(t.files[2], t.frame(2, 1) + offsetof(tracing_record_bracket, tba), 1); }, 1,
     2, "damaged", [](const Trace &t) { return t.frame(2, 1); }, "tba"},
    {"bad header checksum",
     [](const Trace &t) { clitest::flip_byte(t.files[0], offsetof(tracing_file_header, os.hostname)); }, 1, 0,
     "damaged", [](const Trace &) { return uint64_t{0}; }, "checksum"},
    {"missing middle file", [](const Trace &t) { unlink(t.files[1].c_str()); }, 1, -1, nullptr, nullptr,
     "file 2 is missing"},
    {"begin does not follow the previous end",
     [](const Trace &t) { t.edit_header(2, [](tracing_file_header &h) { h.extract.begin_commit_dsn.base += 1; }); }, 1,
     -1, nullptr, nullptr, "file 3 begins at"},
    {"a current file before the newest",
     [](const Trace &t) { t.edit_header(0, [](tracing_file_header &h) { h.extract.end_commit_dsn = FFPADDING; }); }, 1,
     -1, nullptr, nullptr, "file 1 is current but file 2 follows it"},
    {"newest holds only its header", [](const Trace &t) { clitest::truncate_to(t.newest(), TRC_HEADER_SIZE); }, 0, 3,
     "clean", nullptr, nullptr},
    {"rotation in progress: newest empty, previous still current",
     [](const Trace &t) {
         clitest::truncate_to(t.newest(), 0);
         // FFPADDING as the end marks a file as current. Before an empty newest file this is
         // expected as a rotation under way, with status 3; in file 1, with file 2 holding frames
         // after it, the same edit is a sequence problem with status 1.
         t.edit_header(2, [](tracing_file_header &h) { h.extract.end_commit_dsn = FFPADDING; });
     },
     3, 3, "clean", nullptr, "rotation in progress"},
    {"empty file in the middle", [](const Trace &t) { clitest::truncate_to(t.files[1], 0); }, 1, 1, "damaged",
     [](const Trace &) { return uint64_t{0}; }, "empty file"},
};

// True if one of the strings contains the text. An empty list gives false, and an element that is
// not a string makes get throw.
bool mentions(const json &strings, const std::string &what) {
    for (const json &s : strings)
        if (s.get<std::string>().find(what) != std::string::npos) return true;
    return false;
}

TEST(CliCheck, VerdictsOnDamagedTraces) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        // A new trace for each row, because the damage is done to the files themselves.
        Trace t;
        // The rows index files up to 3. A failed ASSERT leaves the whole test, not just this row.
        ASSERT_EQ(t.files.size(), 4u) << "the fixture needs four files";
        ASSERT_GE(frame_offsets(t.newest()).size(), 2u);
        // Must precede the damage, which may cut or change the frames the offset is computed from.
        // The 0 for a row without an offset is never compared.
        const uint64_t want_offset = c.bad_offset ? c.bad_offset(t) : 0;
        c.damage(t);
        const clitest::Run r = zeltrace({"check", t.tmp.path(), kAlias, "--json"});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        const json j = json_of(r);
        // A null document has no keys to look up, so the row ends here; its exit status has
        // already been judged.
        if (j.is_null()) continue;
        EXPECT_EQ(j["status"], c.status);
        if (c.file >= 0) {
            // Found by path, so the test does not depend on the order of the report. The pointer
            // refers into j and is good only as long as j lives.
            const json *f = nullptr;
            for (const json &x : j["files"])
                if (x["file"] == t.files[static_cast<size_t>(c.file)]) f = &x;
            ASSERT_NE(f, nullptr);
            EXPECT_EQ((*f)["end"], c.end);
            if (c.bad_offset) {
                EXPECT_EQ((*f)["bad_offset"], want_offset);
            }
            if (c.problem && std::string(c.end) != "clean") {
                EXPECT_NE((*f)["problem"].get<std::string>().find(c.problem), std::string::npos) << (*f)["problem"];
            }
        }
        // The complement of the branch above. c.file < 0 has to be tested first: those rows have a
        // null end, from which no std::string may be built. The rotation row comes here with file
        // 3, because its end is clean and its text concerns the sequence.
        if (c.problem && (c.file < 0 || std::string(c.end) == "clean")) {
            EXPECT_TRUE(mentions(j["sequence"]["problems"], c.problem) || mentions(j["sequence"]["notes"], c.problem))
                << j["sequence"];
        }
    }
}

TEST(CliCheck, ReportsTheLibraryVerdictsWithTheirMeaning) {
    Trace t;
    clitest::truncate_to(t.newest(), t.last_frame(3) + 30);
    const json j = json_of(zeltrace({"check", t.tmp.path(), kAlias, "--json"}));
    // Relies on the report listing the files in sequence order.
    const json &closed = j["files"][0], &newest = j["files"][3];
    // A negative header verdict is not damage in itself: this file is untouched, and its tracing
    // verdict is 0. The newest file is the other way round, its header passing and its frames not.
    EXPECT_EQ(closed["check_header"]["verdict"], -5);
    EXPECT_EQ(closed["check_tracing"]["verdict"], 0);
    EXPECT_EQ(newest["check_header"]["verdict"], 0);
    EXPECT_LT(newest["check_tracing"]["verdict"].get<int>(), 0);
    EXPECT_FALSE(newest["check_tracing"]["meaning"].get<std::string>().empty());
}

TEST(CliCheck, TextNamesTheFileAndTheOffset) {
    Trace t;
    clitest::flip_byte(t.files[1], t.frame(1, 1) + TRC_BRACKET_SIZE);
    const clitest::Run r = zeltrace({"check", t.tmp.path(), kAlias});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(t.files[1]), std::string::npos) << r.out;
    // The offset is worked out after the flip here, which relies on frame_offsets still finding
    // frame 1 when only its body has changed.
    EXPECT_NE(r.out.find("DAMAGED at offset " + std::to_string(t.frame(1, 1))), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("summary"), std::string::npos);
}

TEST(CliCheck, SingleFiles) {
    struct FileCase {
        const char *name;
        // Does its damage, if any, and returns the path by value.
        std::function<std::string(const Trace &)> prepare; // returns the file to check
        int status;
    };
    // One path and no alias, with the statuses of the whole-trace check: 3 for a cut newest file,
    // 1 for a cut closed one. A path that does not exist gives 2.
    const FileCase cases[] = {
        {"closed file intact", [](const Trace &t) { return t.files[0]; }, 0},
        {"newest file cut in a frame",
         [](const Trace &t) {
             clitest::truncate_to(t.newest(), t.last_frame(3) + 30);
             return t.newest();
         },
         3},
        {"closed file cut in a frame",
         [](const Trace &t) {
             clitest::truncate_to(t.files[0], t.last_frame(0) + 30);
             return t.files[0];
         },
         1},
        {"no such file", [](const Trace &t) { return t.tmp.file("nothing_000001.trc"); }, 2},
    };
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.name);
        Trace t;
        const std::string file = c.prepare(t);
        const clitest::Run r = zeltrace({"check", file});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
    }
}

} // namespace

namespace {

// Every byte of a small trace changed in turn (a sample of offsets through
// the headers and frames): the reading subcommands end with a verdict,
// never by a signal.
TEST(CliCheck, NoInputFileCrashesIt) {
    Trace pristine;
    const std::string copy_of = clitest::read_file(pristine.files[1]);
    const uint64_t size = copy_of.size();
    // At most 23 offsets, whatever the size: 3000 bytes give a step of 3000 / 23 + 1 = 131 and
    // offsets 0 to 2882. The + 1 keeps the step above zero for a file under 23 bytes, which would
    // otherwise loop forever.
    for (uint64_t off = 0; off < size; off += size / 23 + 1) {
        SCOPED_TRACE(off);
        // Restored first, so each pass has just one changed byte.
        clitest::write_file(pristine.files[1], copy_of);
        clitest::flip_byte(pristine.files[1], off, 0x5a);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"check", pristine.tmp.path(), kAlias},
              std::vector<std::string>{"dump", pristine.tmp.path(), kAlias, "--format", "jsonl"},
              std::vector<std::string>{"stats", pristine.tmp.path(), kAlias, "--json"},
              std::vector<std::string>{"header", pristine.files[1]}}) {
            const clitest::Run r = zeltrace(args);
            // Status 2, which a missing file gives, is not accepted: a damaged file must still be
            // read and judged.
            EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 3) << args[0] << " ended with " << r.status << "\n"
                                                                          << r.err;
        }
    }
}

} // namespace
