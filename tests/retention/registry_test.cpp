// The consumer registry: names, atomic saves, load, list, drop, files that
// are not consumer files, and no link followed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "consumers_kit.h"
#include "kit.h"
#include "tracing.h"

namespace {

// Builds a position from the four values the tests vary, with commit change number 0.0.base; the
// rest keeps its defaults. For example, at(3, 3000, 9, 99) is stored in the file as
// 3:3000:9:0.0.99:0.
zel::position at(int32_t seq, int64_t off, int32_t index, uint32_t base) {
    zel::position p;
    p.seq = seq;
    p.offset = off;
    p.index = index;
    p.commit_dsn = zel::dsn{0, 0, base};
    return p;
}

TEST(Registry, Names) {
    struct Case {
        std::string name;
        bool ok;
    };
    // The two long names mark the limit: 127 characters pass, 128 do not. A consumer's name is
    // also its file name under t.consumers, so a slash or a dot entry would lead elsewhere. The
    // tilde is refused because a save's temporary file carries one, which keeps the two kinds
    // apart.
    const std::vector<Case> cases = {
        {"apply", true},        {"publish.ORDERS", true}, {"a-b_c.9", true},  {".hidden", true},
        {std::string(127, 'x'), true}, {std::string(128, 'x'), false}, {"", false}, {".", false},
        {"..", false},          {"a/b", false},           {"a b", false},     {"a~1", false},
        {"ä", false},
    };
    for (const Case &c : cases) EXPECT_EQ(tracing_consumer_name_ok(c.name.c_str()), c.ok) << c.name;
    zeltest::TempDir d;
    const tracing_position p = at(1, 2048, 0, 0).c();
    // Cleared first, so that the EINVAL below can only come from this call.
    errno = 0;
    EXPECT_EQ(tracing_consumer_save(d.path().c_str(), "t", "a/b", &p, 0), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Registry, SaveLoadListDrop) {
    zeltest::TempDir d;
    const std::string dir = d.path();
    EXPECT_TRUE(zel::consumers::list(dir, "t").empty()); // no directory yet
    EXPECT_FALSE(zel::consumers::load(dir, "t", "a"));
    // b is saved before a, so a list in order of saving would fail the check on all[0] below.
    zel::consumers::save(dir, "t", "b", at(2, 4096, 5, 77), true);
    zel::consumers::save(dir, "t", "a", at(1, 2048, 0, 0));
    zel::consumers::save(dir, "t", "a", at(3, 3000, 9, 99)); // replaced whole
    const std::vector<zel::consumer> all = zel::consumers::list(dir, "t");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].name, "a");
    EXPECT_EQ(all[0].pos, at(3, 3000, 9, 99));
    EXPECT_EQ(all[1].pos, at(2, 4096, 5, 77));
    EXPECT_TRUE(all[0].valid);
    const auto age = std::chrono::system_clock::now() - all[0].saved;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(age).count(), 60);
    // The file is the documented text; no temporary file stays behind.
    const std::string text = zeltest::read_file(dir + "/t.consumers/a");
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The time after the last word differs on each run and is left out.
    EXPECT_EQ(text.rfind("zel-consumer 1\nposition 3:3000:9:0.0.99:0\nsaved ", 0), 0u) << text;
    size_t entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir + "/t.consumers")) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 2u);
    EXPECT_TRUE(zel::consumers::drop(dir, "t", "a"));
    // The second drop finds nothing to remove and says so with false, not with an exception.
    EXPECT_FALSE(zel::consumers::drop(dir, "t", "a"));
    EXPECT_EQ(zel::consumers::list(dir, "t").size(), 1u);
}

TEST(Registry, FilesThatAreNotConsumerFilesAreListedAsSuch) {
    zeltest::TempDir d;
    const std::string dir = d.path();
    zel::consumers::save(dir, "t", "good", at(1, 2048, 0, 0));
    // Each text breaks the format in one way: no content, no first line, no position line, a
    // position of three fields where five are written, and a last line without its newline, as a
    // file cut short would have.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"empty", ""},
        {"nomagic", "position 1:2048:0:0.0.0:0\nsaved 1.0\n"},
        {"nopos", "zel-consumer 1\nsaved 1.0\n"},
        {"badpos", "zel-consumer 1\nposition 1:2048:1\nsaved 1.0\n"},
        {"cut", "zel-consumer 1\nposition 1:2048:0:0.0.0:0\nsaved 1.0"},
    };
    for (const auto &[name, text] : bad) zeltest::write_file(dir + "/t.consumers/" + name, text);
    // The link's target is a valid consumer file, so only being a link can make this entry
    // invalid.
    ASSERT_EQ(symlink((dir + "/t.consumers/good").c_str(), (dir + "/t.consumers/link").c_str()), 0);
    zeltest::write_file(dir + "/t.consumers/temp~1.2", "zel-consumer 1\n"); // a save's temporary file
    const std::vector<zel::consumer> all = zel::consumers::list(dir, "t");
    // The five bad files, good and link make seven; the temporary file is left out of the list
    // altogether.
    ASSERT_EQ(all.size(), bad.size() + 2);
    for (const zel::consumer &c : all) EXPECT_EQ(c.valid, c.name == "good") << c.name;
    tracing_consumer c;
    errno = 0;
    EXPECT_EQ(tracing_consumer_load(dir.c_str(), "t", "link", &c), -1);
    EXPECT_EQ(errno, EBADMSG);
}

TEST(Registry, NoLinkIsFollowed) {
    zeltest::TempDir d, elsewhere;
    const std::string dir = d.path();
    // Here the consumers directory itself is the link. Its target exists and is writable, so a
    // save that followed it would succeed and leave a file named a there.
    ASSERT_EQ(symlink(elsewhere.path().c_str(), (dir + "/t.consumers").c_str()), 0);
    const tracing_position p = at(1, 2048, 0, 0).c();
    EXPECT_EQ(tracing_consumer_save(dir.c_str(), "t", "a", &p, 0), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(zeltest::file_exists(elsewhere.file("a")));
}

TEST(Registry, CommitAndResumeThroughTheLoader) {
    zeltest::TempDir d;
    consumertest::write_records(d.path(), "t", 1, 30, 1024);
    actloader_t *l = actloader("t", d.path().c_str(), 0);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(actloader_seek_begin(l), TRC_FIRST_FRAME_OFFSET);
    tracing_record r{};
    // Reading 17 records puts the commit just after the 17th, so the loader that resumes must
    // return sequence 18 first.
    for (int i = 0; i < 17; ++i) {
        ASSERT_GT(l->get_next_record(l, &r), 0);
        free(r.data);
    }
    EXPECT_EQ(actloader_commit(l, "c", TRC_CONSUMER_SYNC), TRC_POS_OK);
    EXPECT_EQ(actloader_commit(l, "no/name", 0), TRC_POS_INVALID);
    l->tfree(l);
    // A fresh loader has no place in memory, so what it resumes from must come from the saved
    // file. The unknown name is tried first, which also shows that a failed resume leaves the
    // loader usable.
    l = actloader("t", d.path().c_str(), 0);
    EXPECT_EQ(actloader_resume(l, "missing"), TRC_POS_NOCONSUMER);
    ASSERT_EQ(actloader_resume(l, "c"), TRC_POS_OK);
    ASSERT_GT(l->get_next_record(l, &r), 0);
    EXPECT_EQ(r.header.sequence, 18);
    free(r.data);
    l->tfree(l);
}

} // namespace
