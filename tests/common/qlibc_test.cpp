// The internal qLibc layer: bounded copies, the advisory file lock between
// processes, and the header hash against independently computed values
// (scripts/murmur3_vectors.py).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/qlibc.h"
#include "kit.h"
#include "tracing.h"

namespace {

// The size counts the terminator: "hello" fits whole into 6 bytes, is cut to "hell" at 5 and
// becomes the empty string at 1.
TEST(Qstrcpy, CopiesBoundedAndTerminated) {
    struct {
        const char *src;
        size_t size;
        const char *expected;
    } const cases[] = {
        {"hello", 16, "hello"}, {"hello", 6, "hello"}, {"hello", 5, "hell"},
        {"hello", 2, "h"},      {"hello", 1, ""},      {"", 8, ""},
    };
    for (const auto &c : cases) {
        char buf[16];
        // The filler makes a write beyond the given size visible; the loop below checks each byte
        // from that size to the end.
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(qstrcpy(buf, c.size, c.src), buf);
        EXPECT_STREQ(buf, c.expected) << c.src << " into " << c.size;
        for (size_t i = c.size; i < sizeof buf; ++i)
            ASSERT_EQ(buf[i], '#') << "wrote past size " << c.size;
    }
}

// With size 0 or a null source the buffer is left as it was, without even a terminator, which is
// why memcmp is used here and not a string comparison.
TEST(Qstrcpy, WritesNothingWithoutSomewhereToWrite) {
    char buf[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(qstrcpy(buf, 0, "abc"), buf);
    EXPECT_EQ(qstrcpy(buf, sizeof buf, nullptr), buf);
    EXPECT_EQ(memcmp(buf, "####", 4), 0);
    EXPECT_EQ(qstrcpy(nullptr, 4, "abc"), nullptr);
}

// Source and destination overlap, which strcpy and memcpy do not allow, so the copy has to work
// like memmove.
TEST(Qstrcpy, SourceInsideTheDestination) {
    char buf[16] = "abcdefgh";
    qstrcpy(buf, sizeof buf, buf + 2);
    EXPECT_STREQ(buf, "cdefgh");
}

// Runs `fn` in a child process; returns its exit status.
template <class Fn> int in_child(Fn fn) {
    const pid_t pid = fork();
    // _exit skips the exit handlers and the flushing of stdio buffers inherited from the parent,
    // which could otherwise print test output twice.
    if (pid == 0) _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that did not exit normally, for example one killed by a signal, gives -1, which no
    // exit status can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int open_rw(const std::string &path) { return open(path.c_str(), O_RDWR | O_CREAT, 0644); }

TEST(QfileLock, ExcludesOtherProcessesUntilUnlocked) {
    zeltest::TempDir dir;
    const std::string path = dir.file("a_000001.trc");
    const int fd = open_rw(path);
    ASSERT_GE(fd, 0);
    // Child verdicts: 1 when it got the lock, 0 when refused.
    auto other_try = [&] {
        // A separate process is needed because the holder itself may lock again. A lock the child
        // gets ends when it exits, so a successful try leaves the file free for the next step.
        return in_child([&] {
            const int cfd = open_rw(path);
            return cfd >= 0 && qfile_lock(cfd) ? 1 : 0;
        });
    };
    EXPECT_EQ(other_try(), 1);
    ASSERT_TRUE(qfile_lock(fd));
    EXPECT_TRUE(qfile_lock(fd)) << "the holder may take it again";
    EXPECT_EQ(other_try(), 0);
    EXPECT_TRUE(qfile_unlock(fd));
    EXPECT_EQ(other_try(), 1);

    // A child that holds it keeps this process out until it unlocks.
    int to_child[2], to_parent[2];
    // One pipe for each direction keeps the two processes in step: the child reports L after
    // locking, waits for u, reports U after unlocking, then waits for q.
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        const int cfd = open_rw(path);
        char c = qfile_lock(cfd) ? 'L' : 'x';
        (void)!write(to_parent[1], &c, 1);
        (void)!read(to_child[0], &c, 1);
        // The child unlocks while it is still alive and exits only after q, so the parent's next
        // success is due to the unlock and not to the end of the process.
        c = qfile_unlock(cfd) ? 'U' : 'x';
        (void)!write(to_parent[1], &c, 1);
        (void)!read(to_child[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(to_parent[0], &c, 1), 1);
    EXPECT_EQ(c, 'L');
    // The attempt is refused at once; a call that waited would hang here, as the child unlocks
    // only after the next write.
    EXPECT_FALSE(qfile_lock(fd));
    ASSERT_EQ(write(to_child[1], "u", 1), 1);
    ASSERT_EQ(read(to_parent[0], &c, 1), 1);
    EXPECT_EQ(c, 'U');
    EXPECT_TRUE(qfile_lock(fd));
    ASSERT_EQ(write(to_child[1], "q", 1), 1);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int p : {to_child[0], to_child[1], to_parent[0], to_parent[1], fd}) close(p);
}

TEST(QfileLock, FailsOnADescriptorThatCannotBeWriteLocked) {
    zeltest::TempDir dir;
    const std::string path = dir.file("ro");
    // Creates the file first, because the read-only open below has no O_CREAT.
    close(open_rw(path));
    const int ro = open(path.c_str(), O_RDONLY);
    EXPECT_FALSE(qfile_lock(ro)); // a write lock needs a writable descriptor
    close(ro);
    EXPECT_FALSE(qfile_lock(-1));
    EXPECT_FALSE(qfile_unlock(-1));
}

// MurmurHash3 takes 4-byte blocks and then a tail. Lengths 1 to 5 cover each tail of 1 to 3 bytes,
// one full block without a tail, and a block followed by one byte.
TEST(Murmur3, MatchesIndependentVectors) {
    struct {
        const char *text;
        uint32_t hash;
    } const cases[] = {
        {"a", 0x3c2569b2u},
        {"ab", 0x9bbfd75fu},
        {"abc", 0xb3dd93fau},
        {"abcd", 0x43ed676au},
        {"abcde", 0xe89b9af6u},
        {"Hello, world!", 0xc0363e43u},
        {"The quick brown fox jumps over the lazy dog", 0x2e4ff723u},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qhashmurmur3_32(c.text, strlen(c.text)), c.hash) << c.text;
    // Bytes with the high bit set would expose sign extension when the block is put together.
    const unsigned char ones[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(qhashmurmur3_32(ones, sizeof ones), 0x76293b50u);
    std::vector<unsigned char> ramp(TRC_HEADER_SIZE);
    // The cast keeps the low 8 bits: the values go 7, 38, 69 and so on up to 255 at index 8, then
    // wrap to 30 at index 9.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<unsigned char>(i * 31 + 7);
    EXPECT_EQ(qhashmurmur3_32(ramp.data(), ramp.size()), 0xfec4c239u);
    const std::vector<unsigned char> zeros(TRC_HEADER_SIZE, 0);
    EXPECT_EQ(qhashmurmur3_32(zeros.data(), zeros.size()), 0x427808dfu);
}

// Either a null pointer or a length of 0 is enough; the length of 16 beside the null pointer must
// not lead to a read.
TEST(Murmur3, NothingToHashGivesZero) {
    EXPECT_EQ(qhashmurmur3_32(nullptr, 16), 0u);
    EXPECT_EQ(qhashmurmur3_32("abc", 0), 0u);
}

// The header that scripts/murmur3_vectors.py lays out by byte offset,
// built here through the structs: the same hash shows the same layout.
TEST(Murmur3, SampleHeaderBuiltThroughTheStructs) {
    tracing_file_header h;
    // The hash covers every byte of the struct, so unused string tails and any padding need a
    // known value too.
    memset(&h, 0, sizeof h);
    strcpy(h.meta.filename, "/data/trc/ora1_000007.trc");
    strcpy(h.extract.alias, "ora1");
    strcpy(h.extract.version, TRC_WRITER_VERSION);
    strcpy(h.extract.begin_timestamp, "2026-12-22 18:07:03");
    h.extract.begin_commit_dsn = ACDSN{1, 2, 0x80000003u};
    memset(h.extract.end_timestamp, 0xFF, sizeof h.extract.end_timestamp);
    h.extract.end_commit_dsn = FFPADDING;
    h.os.type = 1;
    strcpy(h.os.osname, "Linux");
    strcpy(h.os.hostname, "capture01");
    strcpy(h.os.kernel_release, "6.1.0-18-amd64");
    strcpy(h.os.kernel_version, "#1 SMP");
    strcpy(h.os.architecture, "x86_64");
    h.db.type = 144;
    h.db.version_flag = 1;
    strcpy(h.db.db_name, "sales");
    strcpy(h.db.instance_name, "main");
    strcpy(h.db.version, "15.4");
    strcpy(h.db.banner, "source database banner");
    constexpr uint32_t kExpected = 0xdef1a804u;
    // Hashed while meta.cksum is still 0. Storing the value first would change the hashed bytes,
    // and checksum_header accepts the header only with this zero-field hash in place.
    EXPECT_EQ(qhashmurmur3_32(&h, sizeof h), kExpected);
    h.meta.cksum = kExpected;
    EXPECT_TRUE(checksum_header(&h));
}

} // namespace
