// Change-number comparison, header checksum and file validation, trace
// directory scan and size texts: the parts of the format that writer,
// reader and callers share.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qlibc.h"
#include "trccodec.h"
#include "tracing.h"
#include "zelinternal.h"

namespace {

// A file shorter than this fails both validators at once.  It is not the
// header size: files of 232 to 2071 bytes pass this test and fail a later
// one.
constexpr long kMinValidatedSize = 232;
// check_tracing: an opener found below this offset cannot be a frame.
constexpr long kMinOpenerOffset = 208;

// A read-only stream on a trace file opened as trace_file_open opens it
// (no link followed, regular files only); null when that fails.
FILE *open_read_only(const char *path) {
    const int fd = trace_file_open(path, O_RDONLY);
    if (fd < 0) return nullptr;
    FILE *fp = fdopen(fd, "rb");
    if (fp == nullptr) close(fd);
    return fp;
}

// Owns a read-only stream for one validation; closed on every path.
struct ReadOnlyFile {
    explicit ReadOnlyFile(const char *path) : fp(open_read_only(path)) {}
    ~ReadOnlyFile() {
        if (fp) fclose(fp);
    }
    ReadOnlyFile(const ReadOnlyFile &) = delete;
    ReadOnlyFile &operator=(const ReadOnlyFile &) = delete;
    FILE *fp;
};

long stream_size(FILE *fp) {
    if (fseek(fp, 0, SEEK_END) != 0) return -1;
    return ftell(fp);
}

bool read_at(FILE *fp, long offset, void *dst, size_t n) {
    if (offset < 0 || fseek(fp, offset, SEEK_SET) != 0) return false;
    return fread(dst, 1, n, fp) == n;
}

} // namespace

extern "C" {

tracing_record test_tr;

int dsncmp(const ACDSN *l, const ACDSN *r) {
    if (l->high != r->high) return l->high > r->high ? 3 : -3;
    if (l->wrap != r->wrap) return l->wrap > r->wrap ? 2 : -2;
    if (l->base != r->base) return l->base > r->base ? 1 : -1;
    return 0;
}

bool checksum_header(const tracing_file_header *_header) {
    if (_header == nullptr) return false;
    return zel_codec::header_checksum(*_header) == _header->meta.cksum;
}

int check_tracing(const char *path) {
    ReadOnlyFile f(path);
    if (f.fp == nullptr) return -1;
    const long size = stream_size(f.fp);
    if (size == 0) return -9999;
    if (size < kMinValidatedSize) return -2;

    tracing_record_bracket closer;
    if (!read_at(f.fp, size - TRC_BRACKET_SIZE, &closer, sizeof closer)) return -3;
    if (closer.flag != TRC_FLAG_CLOSER || closer.index <= 0) return -4;

    const long p = size - TRC_FRAME_OVERHEAD - static_cast<long>(closer.length);
    if (p >= 0 && p < kMinOpenerOffset) return -5;

    tracing_record_bracket opener;
    if (!read_at(f.fp, p, &opener, sizeof opener)) return -6;
    if (opener.flag != TRC_FLAG_OPENER || opener.index != closer.index ||
        opener.length != closer.length)
        return -7;
    if (static_cast<long>(opener.tba) != p) return -8;
    return 0;
}

int check_header(const char *path) {
    ReadOnlyFile f(path);
    if (f.fp == nullptr) return -1;
    if (stream_size(f.fp) < kMinValidatedSize) return -2;
    tracing_file_header header;
    if (!read_at(f.fp, 0, &header, sizeof header)) return -3;
    if (!checksum_header(&header)) return -4;
    if (dsncmp(&header.extract.end_commit_dsn, &FFPADDING) != 0) return -5;
    return 0;
}

int trace_file_only(const struct dirent *info) {
    if (info == nullptr) return 0;
    const char *dot = strrchr(info->d_name, '.');
    if (dot == nullptr) return 0;
    // The tail must be exactly ".trc" and its NUL; strcmp reads no byte past
    // the name's NUL (a scanned entry may end right there).
    return strcmp(dot, ".trc") == 0 ? 1 : 0;
}

int alphasort_reverse(const void *a, const void *b) {
    const struct dirent *const *da = static_cast<const struct dirent *const *>(a);
    const struct dirent *const *db = static_cast<const struct dirent *const *>(b);
    return strcoll((*db)->d_name, (*da)->d_name);
}

int get_last_tracing_seq(const char *path, const char *alias) {
    if (path == nullptr || alias == nullptr) return 1;
    struct dirent **list = nullptr;
    // scandir's comparison has typed parameters; call the exported one
    // through an adapter rather than through a cast function pointer.
    const int n = scandir(path, &list, trace_file_only,
                          [](const struct dirent **a, const struct dirent **b) {
                              return alphasort_reverse(a, b);
                          });
    if (n < 0) return 1;
    int found = 0;
    for (int i = 0; i < n; ++i) {
        if (found == 0) found = zel_codec::name_seq(list[i]->d_name, alias);
        free(list[i]);
    }
    free(list);
    return found;
}

unsigned long getHumanToBytes(const char *human) {
    if (human == nullptr) return 0;
    // strtoul would take "-1" as 2^64 - 1; a size is never negative.
    const char *p = human;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    if (*p == '-') return 0;
    errno = 0;
    char *end = nullptr;
    const unsigned long x = strtoul(human, &end, 10);
    if (errno != 0 || end == human) return 0;
    int shift = 0;
    switch (*end) {
    case '\0': return x;
    case 'K': case 'k': shift = 10; break;
    case 'M': case 'm': shift = 20; break;
    case 'G': case 'g': shift = 30; break;
    default: return 0;
    }
    if (x > (~0UL >> shift)) return 0;
    return x << shift;
}

} // extern "C"
