#include "common/qlibc.h"

#include <fcntl.h>
#include <murmurhash.h>

#include <climits>
#include <cstring>

extern "C" {

char *qstrcpy(char *dst, size_t size, const char *src) {
    if (dst == nullptr || size == 0 || src == nullptr) return dst;
    // memmove: qLibc allows dst and src to overlap.
    size_t n = strnlen(src, size - 1);
    memmove(dst, src, n);
    dst[n] = '\0';
    return dst;
}

static bool file_lock_op(int fd, short type) {
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return fcntl(fd, F_SETLK, &lock) == 0;
}

bool qfile_lock(int fd) { return file_lock_op(fd, F_WRLCK); }
bool qfile_unlock(int fd) { return file_lock_op(fd, F_UNLCK); }

// The hash takes a 32-bit length; longer inputs are not hashed (0).
uint32_t qhashmurmur3_32(const void *data, size_t nbytes) {
    if (data == nullptr || nbytes == 0 || nbytes > UINT_MAX) return 0;
    uint32_t out[1] = {0};
    lmmh_x86_32(data, static_cast<unsigned int>(nbytes), 0, out);
    return out[0];
}

} // extern "C"
