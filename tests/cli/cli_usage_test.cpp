// zeltrace as a new user meets it: --version, a mistyped subcommand, a
// missing directory or trace, refused counts, one output flag for every
// command, escaped text, wrapped help, a paced demo.
#include <chrono>
#include <sstream>

#include <gtest/gtest.h>

#include "cli_util.h"
#include "kit.h"

namespace {

using clitest::json_of;
using clitest::zeltrace;

// Runs the tool with right and wrong command lines and looks at exit status, standard output and
// standard error. Refused input ends with status 2 and, where the text is checked, a message on
// standard error. Tests that need a trace write a small one into a temporary directory of their
// own, so they share nothing but the alias and can run in any order.
constexpr const char *kAlias = "orders";

TEST(CliUsage, VersionAndUnknownSubcommands) {
    clitest::Run r = zeltrace({"--version"});
    EXPECT_EQ(r.status, 0);
    // A result of 0 from rfind with start position 0 means that the output begins with this text.
    EXPECT_EQ(r.out.rfind("zeltrace 1.", 0), 0u) << r.out;

    r = zeltrace({"chek", "x"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("unknown subcommand \"chek\"; did you mean \"check\"?"), std::string::npos) << r.err;
    // No subcommand is close to this word, so the error must come without a suggestion, unlike
    // chek, which is one letter short of check.
    r = zeltrace({"frobnicate"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("unknown subcommand \"frobnicate\""), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("did you mean"), std::string::npos) << r.err;
}

TEST(CliUsage, EveryCommandNamesAMissingDirectoryOrTrace) {
    zeltest::TempDir tmp;
    const std::string missing = tmp.path() + "/nowhere";
    // Each row is a command line and the words its error must hold. The first rows name a
    // directory that was not created, the later ones an existing but empty directory.
    const struct {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"ls", missing, kAlias}, "no such directory"},
        {{"dump", missing, kAlias}, "no such directory"},
        // dump --follow waits for the directory instead (cli_ops_test).
        {{"check", missing, kAlias}, "no such directory"},
        {{"stats", missing, kAlias}, "no such directory"},
        {{"write", missing, kAlias}, "no such directory"},
        {{"repair", missing, kAlias}, "no such directory"},
        {{"ls", tmp.path(), kAlias}, "no trace \"orders\" in this directory"},
        {{"dump", tmp.path(), kAlias}, "no trace \"orders\" in this directory"},
        {{"check", tmp.path(), kAlias}, "no trace \"orders\" in this directory"},
        {{"stats", tmp.path(), kAlias}, "no trace \"orders\" in this directory"},
        {{"repair", tmp.path(), kAlias}, "no trace \"orders\" in this directory"},
    };
    for (const auto &c : cases) {
        const clitest::Run r = zeltrace(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0] << " " << c.args[1];
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args[0] << ": " << r.err;
        // A command that fails this early must not go on to print a summary of nothing.
        EXPECT_EQ(r.out.find("summary"), std::string::npos) << c.args[0] << ": " << r.out;
    }
}

TEST(CliUsage, NegativeCountsAreRefused) {
    zeltest::TempDir tmp;
    clitest::write_trace(tmp.path(), kAlias, clitest::numbered_range(0, 5), 0);
    const clitest::Run r = zeltrace({"dump", tmp.path(), kAlias, "--limit", "-1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // Zero is a valid limit and means no records, not unlimited output: the trace holds records,
    // yet nothing is printed.
    EXPECT_EQ(zeltrace({"dump", tmp.path(), kAlias, "--limit", "0", "--format", "jsonl"}).out, "");
}

TEST(CliUsage, OneOutputFlagForEveryCommand) {
    zeltest::TempDir tmp;
    clitest::write_trace(tmp.path(), kAlias, clitest::numbered_range(0, 5), 0);
    const std::string file = clitest::trace_path(tmp.path(), kAlias, 1);
    // header takes the path of one file, the others a directory and an alias.
    const std::vector<std::vector<std::string>> commands = {
        {"ls", tmp.path(), kAlias}, {"header", file}, {"check", tmp.path(), kAlias}, {"stats", tmp.path(), kAlias}};
    for (const auto &c : commands) {
        std::vector<std::string> json = c, format = c, lines = c;
        json.push_back("--json");
        format.insert(format.end(), {"--format", "json"});
        lines.insert(lines.end(), {"--format", "jsonl"});
        const clitest::Run a = zeltrace(json), b = zeltrace(format), l = zeltrace(lines);
        EXPECT_EQ(a.status, 0) << c[0] << a.err;
        EXPECT_EQ(json_of(a), json_of(b)) << c[0];
        // With jsonl the whole result stands on one line, so there is exactly one newline; parsed,
        // it must equal the --json result.
        EXPECT_EQ(std::count(l.out.begin(), l.out.end(), '\n'), 1) << c[0];
        EXPECT_EQ(json_of(l), json_of(a)) << c[0];
    }
    // The same field names wherever the same thing is shown.
    const auto ls = json_of(zeltrace({"ls", tmp.path(), kAlias, "--json"}));
    const auto header = json_of(zeltrace({"header", file, "--json"}));
    const auto check = json_of(zeltrace({"check", tmp.path(), kAlias, "--json"}));
    // header gives an array even for a single file, hence the index.
    EXPECT_EQ(ls["files"][0]["file"], header[0]["file"]);
    EXPECT_EQ(ls["files"][0]["check_header"], header[0]["check_header"]);
    EXPECT_EQ(ls["files"][0]["check_header"], check["files"][0]["check_header"]);
    EXPECT_EQ(zeltrace({"ls", tmp.path(), kAlias, "--format", "yaml"}).status, 2);
}

TEST(CliUsage, TextOutputAndErrorsEscapeControlsAndOverrides) {
    zeltest::TempDir tmp;
    zel::record r = clitest::numbered(1);
    // Holds U+009B, U+202E, an escape byte and a Hebrew letter. The literal is split because a hex
    // escape takes in every hex digit after it: unsplit, \x9b would swallow the 31, \xae the C and
    // \x1b the D.
    r.object = "A\xc2\x9b" "31mB\xe2\x80\xae" "C\x1b" "D\xd7\x90";
    clitest::write_trace(tmp.path(), kAlias, {r}, 0);
    const clitest::Run d = zeltrace({"dump", tmp.path(), kAlias});
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_NE(d.out.find("A\\u{009b}31mB\\u{202e}C\\x1bD\xd7\x90"), std::string::npos) << d.out;
    for (const char *raw : {"\xc2\x9b", "\xe2\x80\xae", "\x1b"}) EXPECT_EQ(d.out.find(raw), std::string::npos);

    // Here the odd characters come from the command line and return in the error message, which
    // needs the same escaping as record text.
    const clitest::Run e = zeltrace({"ls", tmp.path() + "/\xc2\x9b" "2J\xe2\x80\xae", kAlias});
    EXPECT_EQ(e.status, 2);
    EXPECT_NE(e.err.find("\\u{009b}2J\\u{202e}"), std::string::npos) << e.err;
    EXPECT_EQ(e.err.find("\xc2\x9b"), std::string::npos);
    const clitest::Run p = zeltrace({"dump", tmp.path(), kAlias, "--limit", "\x1b[2J"});
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.err.find('\x1b'), std::string::npos) << p.err;
}

TEST(CliUsage, HelpFitsEightyColumns) {
    // The empty name stands for the tool's own help, asked for with --help alone.
    for (const char *sub : {"", "ls", "dump", "header", "check", "stats", "write", "repair", "demo"}) {
        std::vector<std::string> args;
        if (*sub != '\0') args.push_back(sub);
        args.push_back("--help");
        const clitest::Run r = zeltrace(args);
        EXPECT_EQ(r.status, 0) << sub;
        std::istringstream lines(r.out);
        // The length is counted in bytes, so a character outside ASCII would count more than once.
        for (std::string line; std::getline(lines, line);)
            EXPECT_LE(line.size(), 80u) << sub << ": " << line;
        EXPECT_EQ(r.out.find("......"), std::string::npos) << sub;
    }
}

TEST(CliUsage, DemoIsPacedByRate) {
    zeltest::TempDir tmp;
    const auto start = std::chrono::steady_clock::now();
    const clitest::Run r = zeltrace({"demo", tmp.path() + "/d", "--records", "30", "--rate", "100"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("writer:   30 records"), std::string::npos) << r.out;
    // 30 records at 100 a second take about 300 ms, or 290 ms if only the 29 pauses between them
    // count; 280 leaves a little slack. There is no upper bound, so a slow machine does not fail
    // the test.
    EXPECT_GE(took, std::chrono::milliseconds(280));
    EXPECT_EQ(zeltrace({"demo", tmp.path() + "/e", "--rate", "-3"}).status, 2);
}

} // namespace
