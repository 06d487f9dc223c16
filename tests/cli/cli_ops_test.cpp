// zeltrace for the people who run it: check's verdict per file, a
// suggestion for every mistyped option, errors as JSON for scripts, and
// dump --follow started before the trace's directory exists.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <sstream>

#include <gtest/gtest.h>

#include "cli_util.h"
#include "kit.h"

namespace {

using clitest::json_of;
using clitest::zeltrace;
using nlohmann::json;

constexpr const char *kAlias = "orders";

// Three or more files, all closed but the newest.
std::string many_files(const zeltest::TempDir &tmp) {
    // The 3000-byte limit makes the writer rotate while it writes the 30 records. Tests damage
    // file 2 by number and count on it being closed, so a larger limit or fewer records would take
    // that ground away.
    clitest::write_trace(tmp.path(), kAlias, clitest::numbered_range(0, 30), 3000);
    return tmp.path();
}

// getline drops the line break, and a final one adds no empty entry: "x\n" gives one line and
// empty text gives none. The tests that count stderr lines depend on this.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The text form is checked on an undamaged trace first, because the counts taken there (files,
// closed, current) feed the JSON part, which runs after one header has been damaged.
TEST(CliOps, CheckCallsEveryGoodFileOkAndNamesItsState) {
    zeltest::TempDir tmp;
    const std::string dir = many_files(tmp);

    const clitest::Run text = zeltrace({"check", dir, kAlias});
    ASSERT_EQ(text.status, 0) << text.err;
    int closed = 0, current = 0, files = 0;
    for (const std::string &l : lines_of(text.out)) {
        // A file's verdict line is told from its detail lines by the extension followed by two
        // spaces. The match is six characters long, so taking the last four below cannot run off
        // the front.
        if (l.find(".trc  ") != std::string::npos) {
            ++files;
            EXPECT_EQ(l.substr(l.size() - 4), "  ok") << l;
        }
        // These compare the whole line, so indentation and wording are part of what is tested, not
        // only the state and the number.
        if (l == "  header         closed, intact (check_header -5)") ++closed;
        if (l == "  header         current, intact (check_header 0)") ++current;
        EXPECT_EQ(l.find("check_header   -5"), std::string::npos) << l;
    }
    EXPECT_GE(files, 3);
    // Only the newest file may be current: with 3 files, 2 must be closed and 1 current.
    EXPECT_EQ(closed, files - 1) << text.out;
    EXPECT_EQ(current, 1) << text.out;

    // The same in JSON, for the trace and for its files one by one; and a
    // file whose header checksum fails is the one that is not ok.
    const std::string second = clitest::trace_path(dir, kAlias, 2);
    // The byte lies in a header field and the checksum is not renewed, so the two no longer agree.
    // File 2 is neither the first nor the newest, so good files stand on both sides of it.
    clitest::flip_byte(second, offsetof(tracing_file_header, db) + 10);
    // Both ways of naming the files, by directory and alias or as single paths, must give the same
    // list and the same overall verdict.
    for (const bool whole : {true, false}) {
        std::vector<std::string> args = {"check"};
        if (whole) {
            args.insert(args.end(), {dir, kAlias});
        } else {
            for (int seq = 1; seq <= files; ++seq) args.push_back(clitest::trace_path(dir, kAlias, seq));
        }
        args.push_back("--json");
        const clitest::Run r = zeltrace(args);
        EXPECT_EQ(r.status, 1) << r.err;
        const json j = json_of(r);
        ASSERT_EQ(j["files"].size(), static_cast<size_t>(files));
        for (const json &f : j["files"]) {
            const bool bad = f["seq"] == 2;
            EXPECT_EQ(f["verdict"], bad ? "damaged" : "ok") << f.dump();
            EXPECT_EQ(f["status"], bad ? 1 : 0) << f.dump();
            EXPECT_EQ(f["check_header"]["intact"], !bad) << f.dump();
            // The state is compared for intact files only; nothing is expected of it for the
            // damaged one.
            if (!bad) {
                EXPECT_EQ(f["state"], f["seq"] == files ? "current" : "closed") << f.dump();
            }
        }
        EXPECT_EQ(j["verdict"], "damaged");
    }
    // ls and header describe the header alike.
    const json ls = json_of(zeltrace({"ls", dir, kAlias, "--json"}));
    // The array counts from 0, so entry 1 is file 2, the damaged one.
    EXPECT_EQ(ls["files"][0]["check_header"]["intact"], true);
    EXPECT_EQ(ls["files"][1]["check_header"]["intact"], false);
    EXPECT_EQ(json_of(zeltrace({"header", second, "--json"}))[0]["check_header"]["intact"], false);
}

// Each case must exit 2, leave stdout empty, name the intended option and point to the help of the
// subcommand that was used.
TEST(CliOps, EveryMistypedOptionGetsASuggestion) {
    zeltest::TempDir tmp;
    const std::string dir = many_files(tmp);
    const std::string file = clitest::trace_path(dir, kAlias, 1);
    // The bad option stands at different places: last, before the directory, after a valid option,
    // or with a value joined by "=" or given apart. The check case names no trace at all, so the
    // option has to be reported ahead of the missing arguments.
    const struct {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"dump", dir, kAlias, "--limt", "3"}, "unknown option --limt; did you mean --limit?"},
        {{"dump", "--fllow", dir, kAlias}, "unknown option --fllow; did you mean --follow?"},
        {{"dump", dir, kAlias, "--schema=x", "--objct=y"}, "unknown option --objct; did you mean --object?"},
        {{"check", "--strct"}, "unknown option --strct; did you mean --strict?"},
        {{"ls", dir, kAlias, "--fromat", "json"}, "unknown option --fromat; did you mean --format?"},
        {{"header", file, "--jsn"}, "unknown option --jsn; did you mean --json?"},
        {{"write", dir, "copy", "--sizee", "1M"}, "unknown option --sizee; did you mean --size?"},
        {{"repair", dir, kAlias, "--aply"}, "unknown option --aply; did you mean --apply?"},
        {{"stats", dir, kAlias, "--hlep"}, "unknown option --hlep; did you mean --help?"},
    };
    for (const auto &c : cases) {
        const clitest::Run r = zeltrace(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args[0] << ": " << r.err;
        EXPECT_NE(r.err.find("zeltrace " + c.args[0] + " --help"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// The cases cover failures on a path and failures in the options. Each runs twice, once with JSON
// asked for and once with those arguments taken out.
TEST(CliOps, FailuresUnderJsonOutputAreOneJsonObject) {
    zeltest::TempDir tmp;
    const std::string dir = many_files(tmp);
    const std::string missing = tmp.path() + "/nowhere";
    const struct {
        std::vector<std::string> args;
        int exit;
        std::string path; // empty: none
        const char *says;
    } cases[] = {
        {{"dump", missing, kAlias, "--format", "json"}, 2, missing, "no such directory"},
        {{"ls", missing, kAlias, "--format=jsonl"}, 2, missing, "no such directory"},
        {{"check", missing + ".trc", "--json"}, 2, missing + ".trc", "cannot be read"},
        {{"header", missing, "--json"}, 2, missing, "cannot be read"},
        {{"stats", dir, "nothing", "--json"}, 2, dir, "no trace \"nothing\""},
        {{"dump", dir, kAlias, "--json", "--limt", "3"}, 2, "", "did you mean --limit?"},
        {{"dump", dir, kAlias, "--format", "jsonl", "--limit", "x"}, 2, "", "a count of 0 or more is needed"},
        {{"dump", dir, kAlias, "--json", "--offset", "3000"}, 2, "", "--offset needs --seq"},
    };
    for (const auto &c : cases) {
        const clitest::Run r = zeltrace(c.args);
        EXPECT_EQ(r.status, c.exit) << c.args[0] << ": " << r.err;
        const std::vector<std::string> lines = lines_of(r.err);
        // An assertion, not an expectation, since lines[0] is used next and must exist.
        ASSERT_EQ(lines.size(), 1u) << r.err;
        // With exceptions turned off, text that is not JSON gives a discarded value, which the
        // is_object check turns into an ordinary test failure.
        const json e = json::parse(lines[0], nullptr, false);
        ASSERT_TRUE(e.is_object()) << lines[0];
        // The empty default makes a missing "error" key fail the search instead of throwing.
        EXPECT_NE(e.value("error", "").find(c.says), std::string::npos) << lines[0];
        EXPECT_EQ(e["exit"], c.exit) << lines[0];
        if (c.path.empty()) {
            // Without a path the key has to be absent; an empty string would not do.
            EXPECT_FALSE(e.contains("path")) << lines[0];
        } else {
            EXPECT_EQ(e["path"], c.path) << lines[0];
        }
        // The text form of the same failure is one "zeltrace:" line.
        std::vector<std::string> plain;
        // Drops the format options together with their values: "dump DIR orders --format jsonl
        // --limit x" becomes "dump DIR orders --limit x". The bare words json and jsonl are
        // dropped wherever they stand, so no case may use them as a real argument.
        for (const std::string &a : c.args)
            if (a != "--json" && a != "--format" && a != "json" && a != "jsonl" && a != "--format=jsonl")
                plain.push_back(a);
        const clitest::Run t = zeltrace(plain);
        EXPECT_EQ(t.err.rfind("zeltrace: ", 0), 0u) << t.err;
    }
}

// Repair's refusal spans several lines, which makes it a good message for showing that real line
// breaks reach stderr.
TEST(CliOps, MessagesBreakTheirLinesAsLineBreaks) {
    zeltest::TempDir tmp;
    const std::string dir = many_files(tmp);
    const std::string second = clitest::trace_path(dir, kAlias, 2);
    // A bad frame with good ones after it: repair refuses and lists it.
    clitest::flip_byte(second, clitest::frame_offsets(second)[1] + TRC_BRACKET_SIZE);
    const clitest::Run r = zeltrace({"repair", dir, kAlias});
    EXPECT_EQ(r.status, 1) << r.err;
    // The search is for a backslash followed by the letter n, which is what an escaped line break
    // would look like.
    EXPECT_EQ(r.err.find("\\n"), std::string::npos) << r.err;
    const std::vector<std::string> lines = lines_of(r.err);
    // Guards the fixed indexes 0 to 2 below.
    ASSERT_GE(lines.size(), 3u) << r.err;
    EXPECT_EQ(lines[0], "zeltrace: damage with good frames around it:");
    EXPECT_EQ(lines[1], second);
    // Only the start of the line is compared, so the offset itself is not pinned here.
    EXPECT_EQ(lines[2].rfind("  damaged at offset ", 0), 0u) << lines[2];
    EXPECT_EQ(lines.back().rfind("Not repaired: ", 0), 0u) << lines.back();
}

TEST(CliOps, FollowWaitsForADirectoryThatDoesNotExistYet) {
    zeltest::TempDir tmp;
    const std::string dir = tmp.path() + "/later/trace";
    // The limit is what ends the follower: it stops after 4 of the 6 records written below.
    // Without it the reading loop would have no end to wait for.
    clitest::Process follow({"dump", dir, kAlias, "--follow", "--format", "jsonl", "--limit", "4"}, true);
    // It tells that it waits, once, as a note.
    std::string line;
    ASSERT_TRUE(follow.line(line));
    EXPECT_NE(line.find("no such directory yet; waiting for it to be created"), std::string::npos) << line;
    // The parent and the trace directory are made in two steps, so the follower may see the first
    // without the second and has to go on waiting.
    ASSERT_EQ(mkdir((tmp.path() + "/later").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    clitest::write_trace(dir, kAlias, clitest::numbered_range(0, 6), 0);
    int records = 0;
    // Reads until the follower's output ends. Only lines that begin as a record are counted, so
    // notes between them do not matter.
    while (follow.line(line))
        if (line.rfind("{\"at\"", 0) == 0) ++records;
    EXPECT_EQ(follow.wait(), 0);
    EXPECT_EQ(records, 4);
}

} // namespace
