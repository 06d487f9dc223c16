// The counters behind faultseam.h.  Built without the redirection, so the
// names below are the C library's own.
#include "faultseam.h"

namespace zel_fault {

Plan plan;

bool next_call_fails(const char *name) {
    if (plan.mode == Mode::off) return false;
    const long n = ++plan.calls;
    const bool fail = plan.mode == Mode::once ? n == plan.at : n >= plan.at;
    if (fail && plan.fired++ == 0) plan.first_failed = name;
    return fail;
}

void arm(Mode mode, long at, bool partial) {
    plan = Plan{};
    plan.mode = mode;
    plan.at = at;
    plan.partial = partial;
}

void disarm() { plan.mode = Mode::off; }

} // namespace zel_fault

using zel_fault::next_call_fails;
using zel_fault::plan;

// A plan armed at a call beyond the last one counts the calls of a step
// without failing any; a plan that is off does not count.

FILE *zel_fault_fopen(const char *path, const char *mode) {
    if (next_call_fails("fopen")) {
        errno = EMFILE;
        return nullptr;
    }
    return fopen(path, mode);
}

template <typename Write>
static size_t failing_write(const char *name, const void *p, size_t size, size_t n, FILE *fp, Write write) {
    if (!next_call_fails(name)) return write(p, size, n, fp);
    size_t moved = 0;
    if (plan.partial && size * n > 1) {
        // Half the bytes reach the file, as in a write cut short.
        moved = write(p, 1, size * n / 2, fp);
        (void)fflush(fp);
    }
    errno = ENOSPC;
    return moved / size;
}

size_t zel_fault_fwrite(const void *p, size_t size, size_t n, FILE *fp) {
    return failing_write("fwrite", p, size, n, fp, [](const void *a, size_t b, size_t c, FILE *d) {
        return fwrite(a, b, c, d);
    });
}

size_t zel_fault_fwrite_unlocked(const void *p, size_t size, size_t n, FILE *fp) {
    return failing_write("fwrite_unlocked", p, size, n, fp, [](const void *a, size_t b, size_t c, FILE *d) {
        return fwrite_unlocked(a, b, c, d);
    });
}

int zel_fault_fflush(FILE *fp) {
    if (next_call_fails("fflush")) {
        errno = ENOSPC;
        return EOF;
    }
    return fflush(fp);
}

int zel_fault_fflush_unlocked(FILE *fp) {
    if (next_call_fails("fflush_unlocked")) {
        errno = ENOSPC;
        return EOF;
    }
    return fflush_unlocked(fp);
}

int zel_fault_fseek(FILE *fp, long off, int whence) {
    if (next_call_fails("fseek")) {
        errno = EIO;
        return -1;
    }
    return fseek(fp, off, whence);
}

int zel_fault_fseeko(FILE *fp, off_t off, int whence) {
    if (next_call_fails("fseeko")) {
        errno = EIO;
        return -1;
    }
    return fseeko(fp, off, whence);
}

int zel_fault_ftruncate(int fd, off_t len) {
    if (next_call_fails("ftruncate")) {
        errno = EIO;
        return -1;
    }
    return ftruncate(fd, len);
}

template <typename Read>
static size_t failing_read(const char *name, void *p, size_t size, size_t n, FILE *fp, Read read) {
    if (!next_call_fails(name)) return read(p, size, n, fp);
    size_t moved = 0;
    if (plan.partial && size * n > 1) moved = read(p, 1, size * n / 2, fp);
    errno = EIO;
    return moved / size;
}

size_t zel_fault_fread(void *p, size_t size, size_t n, FILE *fp) {
    return failing_read("fread", p, size, n, fp, [](void *a, size_t b, size_t c, FILE *d) {
        return fread(a, b, c, d);
    });
}

size_t zel_fault_fread_unlocked(void *p, size_t size, size_t n, FILE *fp) {
    return failing_read("fread_unlocked", p, size, n, fp, [](void *a, size_t b, size_t c, FILE *d) {
        return fread_unlocked(a, b, c, d);
    });
}

ssize_t zel_fault_pread(int fd, void *p, size_t n, off_t off) {
    if (next_call_fails("pread")) {
        errno = EIO;
        return -1;
    }
    return pread(fd, p, n, off);
}

ssize_t zel_fault_writev(int fd, const struct iovec *iov, int n) {
    if (!next_call_fails("writev")) return writev(fd, iov, n);
    ssize_t moved = 0;
    if (plan.partial && n > 0 && iov[0].iov_len > 1) {
        // Half of the first piece reaches the file, as in a write cut short.
        moved = write(fd, iov[0].iov_base, iov[0].iov_len / 2);
        if (moved > 0) return moved;
    }
    errno = ENOSPC;
    return -1;
}
