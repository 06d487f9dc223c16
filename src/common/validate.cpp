// The exported validators: change-number comparison, the header checksum,
// check_tracing (a file's last frame) and check_header (its header, and
// whether it is current).  They open their own read-only stream, take no
// lock and set no error number; the file is closed on every path.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/internal.h"
#include "format/codec.h"
#include "tracing.h"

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
    return zel_format::header_checksum(*_header) == _header->meta.cksum;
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
    if (zel_format::header_closed(header)) return -5;
    return 0;
}

} // extern "C"
