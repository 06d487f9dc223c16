// zeltrace on checksummed traces: check counts the frames a checksum
// verified and those without one and names a changed frame (file, offset,
// verdict); dump never prints a changed checksummed record; repair
// --drop-damaged drops it; --require-checksum; seal adds checksums to closed
// files without moving a frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_util.h"
#include "tracing.h"

namespace {

using clitest::zeltrace;
using nlohmann::json;

constexpr const char *kAlias = "orders";

struct Trace {
    zeltest::TempDir tmp;
    std::vector<std::string> files;
    // Both variants are written from the same 24 records with the same size limit; only the
    // checksums differ. files[i] is the file with sequence i + 1.
    explicit Trace(bool checksum) {
        clitest::write_trace(tmp.path(), kAlias, clitest::numbered_range(0, 23), 3000, false, checksum);
        for (int seq = 1; zeltest::file_exists(clitest::trace_path(tmp.path(), kAlias, seq)); ++seq)
            files.push_back(clitest::trace_path(tmp.path(), kAlias, seq));
    }
    // Runs the command anew on each call, so the result shows the files as they are now. Extra
    // options go after --json, and the exit status is not handed back.
    json check(const std::vector<std::string> &more = {}) const {
        std::vector<std::string> args = {"check", tmp.path(), kAlias, "--json"};
        args.insert(args.end(), more.begin(), more.end());
        return clitest::json_of(zeltrace(args));
    }
    // The indexes of the records dump prints, in order.
    std::vector<long> dumped() const {
        // The status is not judged here, since a test also calls this on a damaged trace.
        const clitest::Run r = zeltrace({"dump", tmp.path(), kAlias, "--format", "jsonl"});
        std::vector<long> seqs;
        size_t from = 0;
        // Takes one JSON object per line. Text after the last newline is ignored, and an empty
        // line would make the parse throw.
        for (size_t nl; (nl = r.out.find('\n', from)) != std::string::npos; from = nl + 1)
            seqs.push_back(json::parse(r.out.substr(from, nl - from))["header"]["sequence"].get<long>());
        return seqs;
    }
};

TEST(CliChecksum, CheckCountsAndAFlippedBodyByteIsNamedByFileOffsetAndVerdict) {
    Trace t(true);
    // At least three, so that files[1] is a closed file with others on both sides.
    ASSERT_GE(t.files.size(), 3u);
    const json clean = t.check();
    EXPECT_EQ(clean["status"], 0);
    EXPECT_EQ(clean["checksummed"], clean["frames"]);
    EXPECT_EQ(clean["without_checksum"], 0);
    const std::vector<long> all = t.dumped();
    // One record per frame; the counts in the loop below rest on this.
    ASSERT_EQ(all.size(), clean["frames"].get<size_t>());

    const std::vector<uint64_t> frames = clitest::frame_offsets(t.files[1]);
    ASSERT_GE(frames.size(), 3u);
    // The length of the whole frame, both brackets included, which is also what check must report
    // as the damaged length.
    const uint64_t at = frames[1], size = frames[2] - frames[1];
    const std::string before = zeltest::read_file(t.files[1]);
    // Body bytes from first to last: each one flipped, one at a time.
    for (uint64_t i : {uint64_t{0}, uint64_t{5}, size / 3, size / 2, size - 26, size - 25}) {
        SCOPED_TRACE("body byte " + std::to_string(i));
        // Changes a single bit, a different one from place to place: i = 0 gives 0x01, i = 5 gives
        // 0x20. The mask is never zero, so the byte really changes.
        zeltest::flip_byte(t.files[1], at + TRC_BRACKET_SIZE + i, static_cast<uint8_t>(1u << (i % 8)));
        const clitest::Run c = zeltrace({"check", t.tmp.path(), kAlias});
        EXPECT_EQ(c.status, 1);
        EXPECT_NE(c.out.find("DAMAGED at offset " + std::to_string(at)), std::string::npos) << c.out;
        EXPECT_NE(c.out.find(tracing_verdict_text(TRC_FRAME_BAD_CHECKSUM)), std::string::npos) << c.out;
        const json j = t.check();
        EXPECT_EQ(j["status"], 1);
        // A frame that fails its checksum is not counted as checksummed: 24 in the clean trace
        // become 23.
        EXPECT_EQ(j["checksummed"].get<long>(), clean["frames"].get<long>() - 1);
        const json &f = j["files"][1];
        EXPECT_EQ(f["file"], t.files[1]);
        EXPECT_EQ(f["bad_offset"], at);
        // A single span, exactly one frame long, means that reading resumed at the very next
        // frame. The ASSERT also guards the [0] below.
        ASSERT_EQ(f["damage"].size(), 1u);
        EXPECT_EQ(f["damage"][0]["verdict"], TRC_FRAME_BAD_CHECKSUM);
        EXPECT_EQ(f["damage"][0]["length"], size);
        // dump: every record but the changed one, and the damage on stderr.
        const std::vector<long> got = t.dumped();
        EXPECT_EQ(got.size(), all.size() - 1);
        // A second run, because dumped() does not return standard error.
        const clitest::Run d = zeltrace({"dump", t.tmp.path(), kAlias});
        EXPECT_NE(d.err.find("offset " + std::to_string(at)), std::string::npos) << d.err;
        // Undoes the flip; otherwise the next pass would find two changes and its counts would be
        // off.
        zeltest::write_file(t.files[1], before);
    }
}

TEST(CliChecksum, WithoutChecksumAChangeGoesUnseenUnlessOneIsRequired) {
    Trace t(false);
    const json clean = t.check();
    EXPECT_EQ(clean["checksummed"], 0);
    EXPECT_EQ(clean["without_checksum"], clean["frames"]);
    // tx_id's last byte: still a record, so the base format cannot tell.
    const std::vector<uint64_t> frames = clitest::frame_offsets(t.files[1]);
    // frames[2] is where the closer of frame 1 ends, so going back a bracket and one more byte
    // reaches the last byte of the body.
    zeltest::flip_byte(t.files[1], frames[2] - TRC_BRACKET_SIZE - 1, 0x01);
    EXPECT_EQ(t.check()["status"], 0);
    const json req = t.check({"--require-checksum"});
    EXPECT_EQ(req["status"], 1);
    // The offset is that of the first frame of the first file, which was not touched: with the
    // option, lacking a checksum is enough to be reported.
    EXPECT_EQ(req["files"][0]["bad_offset"], TRC_FIRST_FRAME_OFFSET);
}

TEST(CliChecksum, RepairDropsAFrameWhoseChecksumFails) {
    Trace t(true);
    const std::vector<uint64_t> frames = clitest::frame_offsets(t.files[0]);
    zeltest::flip_byte(t.files[0], frames[1] + TRC_BRACKET_SIZE + 7, 0x10);
    // Counted after the flip, so the bad frame is already left out. Finding the same number after
    // the repair shows that no good frame went with it.
    const size_t all = t.check()["frames"].get<size_t>();
    // Both options are needed: --drop-damaged permits the loss of a frame, and --apply makes the
    // run write.
    const clitest::Run r = zeltrace({"repair", t.tmp.path(), kAlias, "--drop-damaged", "--apply"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const json j = t.check();
    EXPECT_EQ(j["status"], 0);
    EXPECT_EQ(j["frames"], all);
    EXPECT_EQ(j["checksummed"], all);
}

TEST(CliChecksum, SealChecksumsClosedFilesInPlaceAndLeavesTheCurrentOne) {
    Trace t(false);
    // Contents and frame offsets from before sealing, by the same index as t.files, to compare
    // with after each run.
    std::vector<std::string> before;
    std::vector<std::vector<uint64_t>> offsets;
    for (const std::string &f : t.files) {
        before.push_back(zeltest::read_file(f));
        offsets.push_back(clitest::frame_offsets(f));
    }
    const std::vector<long> records = t.dumped();

    const clitest::Run dry = zeltrace({"seal", t.tmp.path(), kAlias});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("dry run"), std::string::npos);
    // Without --apply not a byte may change, in the closed files either.
    for (size_t i = 0; i < t.files.size(); ++i) EXPECT_EQ(zeltest::read_file(t.files[i]), before[i]);

    const clitest::Run r = zeltrace({"seal", t.tmp.path(), kAlias, "--apply"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const json j = t.check();
    EXPECT_EQ(j["status"], 0);
    for (size_t i = 0; i < t.files.size(); ++i) {
        const json &f = j["files"][i];
        const bool newest = i + 1 == t.files.size();
        // Compares two booleans, so it checks both directions: a closed file has no frame left
        // without a checksum, and the newest still has some.
        EXPECT_EQ(f["without_checksum"].get<long>() == 0, !newest) << i;
        const std::string after = zeltest::read_file(t.files[i]);
        // The size must stay the same, so the checksums have to fit into bytes the file already
        // has.
        ASSERT_EQ(after.size(), before[i].size());
        // Same header, same frame offsets.
        EXPECT_EQ(after.substr(0, TRC_HEADER_SIZE), before[i].substr(0, TRC_HEADER_SIZE));
        EXPECT_EQ(clitest::frame_offsets(t.files[i]), offsets[i]);
        if (newest) {
            EXPECT_EQ(after, before[i]);
        }
    }
    EXPECT_EQ(t.dumped(), records);
    // Nothing left to do.
    const json again = clitest::json_of(zeltrace({"seal", t.tmp.path(), kAlias, "--json"}));
    // Zero although the newest file still has frames without a checksum: the current file is not
    // counted as work to do.
    EXPECT_EQ(again["frames_to_seal"], 0);
}

TEST(CliChecksum, DumpVerboseTellsWhetherAFrameCarriesOne) {
    for (bool checksum : {true, false}) {
        Trace t(checksum);
        // The limit of 1 means only the first record is printed; the value of its checksum is not
        // compared.
        const clitest::Run r = zeltrace({"dump", t.tmp.path(), kAlias, "-v", "--limit", "1"});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(checksum ? "checksum CRC32C 0x" : "checksum none"), std::string::npos) << r.out;
    }
}

TEST(CliChecksum, WriteChecksumsUnlessAskedNotTo) {
    // The source has no checksums, so those found below were made by write and not carried over
    // from the input.
    const Trace source(false);
    const std::string lines = zeltrace({"dump", source.tmp.path(), kAlias, "--format", "jsonl"}).out;
    for (bool plain : {false, true}) {
        // A new directory for each pass, so the second write does not add to the trace of the
        // first.
        zeltest::TempDir tmp;
        std::vector<std::string> args = {"write", tmp.path(), kAlias};
        if (plain) args.push_back("--no-checksum");
        // The dumped lines are the command's input.
        const clitest::Run w = zeltrace(args, lines);
        ASSERT_EQ(w.status, 0) << w.err;
        const json j = clitest::json_of(zeltrace({"check", tmp.path(), kAlias, "--json"}));
        // All or nothing: each frame falls under one count and the other must be zero, so a mixed
        // trace fails in both passes.
        EXPECT_EQ(j["checksummed"], plain ? 0 : j["frames"].get<long>());
        EXPECT_EQ(j["without_checksum"], plain ? j["frames"].get<long>() : 0);
    }
}

} // namespace
