/*
 * Gives the tests file access, trace paths, header checksums and command output, throwing
 * std::runtime_error where an operation on a file fails. The byte flip and the path form of
 * fix_checksum read the whole file, change the copy in memory and write it back through
 * write_file, which truncates the file first. The queries for size, mode and existence report
 * failure in their result instead, as command_output does.
 */
#include "kit.h"

#include <fcntl.h>
#include <murmurhash.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace zeltest {

namespace {

// The message ends with the text of errno, so this suits only failures of calls that set it; the
// other checks throw directly.
[[noreturn]] void fail(const std::string &what, const std::string &path) {
    throw std::runtime_error(what + " " + path + ": " + strerror(errno));
}

} // namespace

TempDir::TempDir() {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zeltest-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
    // buffer, and tmpl holds the real name afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps file errors from throwing, since an exception that leaves a
    // destructor ends the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string trace_path(const std::string &dir, const std::string &alias, int seq) {
    // The first call has no buffer and only measures. The length leaves out the NUL, so a 10-byte
    // path gets 11 bytes for the second call and is then cut back to 10.
    const int n = tracing_file_name(nullptr, 0, dir.c_str(), alias.c_str(), seq);
    if (n < 0) throw std::runtime_error("tracing_file_name refused " + dir + ", " + alias);
    std::string out(static_cast<size_t>(n) + 1, '\0');
    tracing_file_name(out.data(), out.size(), dir.c_str(), alias.c_str(), seq);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string read_file(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open", path);
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            fail("cannot read", path);
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return data;
}

ByteVector read_bytes(const std::string &path) {
    const std::string s = read_file(path);
    return ByteVector(s.begin(), s.end());
}

void write_file(const std::string &path, const void *data, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot create", path);
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        // write may take fewer bytes than asked, so the pointer and the remaining size move by
        // what was really written.
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            fail("cannot write", path);
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    // close can report a write error that was held back until now, so its result counts too.
    if (close(fd) != 0) fail("cannot close", path);
}

void write_file(const std::string &path, std::string_view bytes) { write_file(path, bytes.data(), bytes.size()); }

void write_file(const std::string &path, const ByteVector &bytes) { write_file(path, bytes.data(), bytes.size()); }

int64_t file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

mode_t file_mode(const std::string &path) {
    struct stat st;
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

void truncate_to(const std::string &path, uint64_t size) {
    if (truncate(path.c_str(), static_cast<off_t>(size)) != 0) fail("cannot truncate", path);
}

void flip_byte(const std::string &path, uint64_t offset, uint8_t mask) {
    std::string b = read_file(path);
    if (offset >= b.size()) throw std::runtime_error("flip past the end of " + path);
    // With mask 0xFF a byte 0x41 becomes 0xBE; the same flip again restores it.
    b[offset] = static_cast<char>(b[offset] ^ mask);
    write_file(path, b);
}

// The header comes by value, so clearing cksum here leaves the caller's copy alone.
uint32_t header_checksum(tracing_file_header h) {
    h.meta.cksum = 0;
    uint32_t out[1] = {0};
    lmmh_x86_32(&h, sizeof h, 0, out);
    return out[0];
}

void fix_checksum(tracing_file_header *h) { h->meta.cksum = header_checksum(*h); }

void fix_checksum(const std::string &path) {
    std::string b = read_file(path);
    if (b.size() < sizeof(tracing_file_header)) throw std::runtime_error("no header in " + path);
    tracing_file_header h;
    memcpy(&h, b.data(), sizeof h);
    fix_checksum(&h);
    memcpy(b.data(), &h, sizeof h);
    write_file(path, b);
}

std::string command_output(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

} // namespace zeltest
