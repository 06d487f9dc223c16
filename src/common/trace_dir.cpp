// The trace directory: the scan for a trace's newest file (the exported
// filter and order scandir uses with it), the next file after a sequence
// number, and size texts such as "10M".
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "format/codec.h"
#include "tracing.h"

namespace {

bool is_directory(const char *dir, const struct dirent *e) {
    if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
    struct stat st;
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool dir_entry = fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    close(fd);
    return dir_entry;
}

} // namespace

extern "C" {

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
        // Only a name the library writes counts (exactly six digits), and
        // never a directory of such a name.
        if (found == 0 && !is_directory(path, list[i])) found = zel_format::name_seq(list[i]->d_name, alias);
        free(list[i]);
    }
    free(list);
    return found;
}

int tracing_next_seq(const char *dir, const char *alias, int after) {
    if (dir == nullptr || alias == nullptr) {
        errno = EINVAL;
        return -1;
    }
    DIR *d = opendir(dir);
    if (d == nullptr) return -1;
    int next = 0;
    // readdir answers NULL both at the end and on failure; only errno tells.
    errno = 0;
    while (const struct dirent *e = readdir(d)) {
        // name_seq gives 0 for a name that is not one of the trace's files.
        const int n = zel_format::name_seq(e->d_name, alias);
        if (n > 0 && n > after && (next == 0 || n < next)) next = n;
    }
    const int failed = errno;
    closedir(d);
    if (failed != 0) {
        errno = failed;
        return -1;
    }
    return next;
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
