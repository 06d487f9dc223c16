// The registry of named consumers: DIR/ALIAS.consumers/NAME, written whole
// by rename, read without following links; and the purge lock.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/internal.h"
#include "common/qlibc.h"
#include "consumers/consumers.h"
#include "tracing.h"

namespace zel_consumers {

namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;
// A file that fills the whole buffer is refused, so a valid one has at most 4095 bytes.
constexpr size_t kMaxFile = 4096; // a consumer file is a few dozen bytes
// First line of a consumer file, compared whole by parse_consumer. Changing it makes existing
// files invalid, and a counted invalid consumer holds every trace file against a purge.
constexpr const char kMagic[] = "zel-consumer 1";

bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        // write may take only part of the bytes, so the loop goes on from where it stopped; an
        // interrupted call is simply repeated.
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads the consumer file `name` in dfd into *out (name included): 1 read,
// 0 not there, -1 with errno (EBADMSG when it is no consumer file; then
// *saved_sec holds its modification time when it could be had).
int read_consumer(int dfd, const char *name, tracing_consumer *out) {
    // valid stays 0 until the last step, so after a failure the record still has its name and
    // list_consumers can list it as unreadable.
    memset(out, 0, sizeof *out);
    qstrcpy(out->name, sizeof out->name, name);
    const int fd = openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        // O_NOFOLLOW reports a symbolic link as ELOOP; a link in this place is treated as
        // something that is no consumer file.
        if (errno == ELOOP) errno = EBADMSG;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    // Stands until parse_consumer puts the time of the saved line over it. It gives a file without
    // a usable saved line an age for the purge's drop_stale rule.
    out->saved_sec = st.st_mtim.tv_sec;
    out->saved_nsec = static_cast<int32_t>(st.st_mtim.tv_nsec);
    char buf[kMaxFile];
    size_t n = 0;
    bool ok = S_ISREG(st.st_mode);
    while (ok && n < sizeof buf) {
        const ssize_t r = read(fd, buf + n, sizeof buf - n);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) ok = false;
        if (r <= 0) break;
        n += static_cast<size_t>(r);
    }
    close(fd);
    if (!ok || n >= sizeof buf || !parse_consumer(buf, n, out)) {
        errno = EBADMSG;
        return -1;
    }
    out->valid = 1;
    return 1;
}

// Whether a line of the file is exactly "key value"; *value then points at
// the value (NUL-terminated copy in val).
bool key_value(const std::string &line, const char *key, std::string *val) {
    const size_t k = strlen(key);
    // The value must not be empty: for the 8 characters of "position" the shortest matching line
    // has 10. The space at index k keeps a longer key with the same beginning from matching.
    if (line.size() <= k + 1 || line.compare(0, k, key) != 0 || line[k] != ' ') return false;
    *val = line.substr(k + 1);
    return true;
}

} // namespace

std::string consumers_path(const char *dir, const char *alias) {
    return std::string(dir) + "/" + alias + ".consumers";
}

int open_consumers_dir(const char *dir, const char *alias, bool create) {
    const std::string path = consumers_path(dir, alias);
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Creation is tried only when the path is absent and the caller asked for it. Callers read
    // ENOENT as "no consumers", so other errors must not turn into it.
    if (fd >= 0 || errno != ENOENT || !create) {
        if (fd < 0 && errno == ENOTDIR) errno = ELOOP; // a link or a file in the way
        return fd;
    }
    // EEXIST means another process made it in between, which serves as well; the open below still
    // refuses a link or a plain file.
    if (mkdir(path.c_str(), kDirMode) != 0 && errno != EEXIST) return -1;
    (void)zel_sync_dir(dir); // the new directory's name is durable
    fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOTDIR) errno = ELOOP;
    return fd;
}

int take_purge_lock(const char *dir, const char *alias, short type) {
    const std::string path = std::string(dir) + "/" + alias + ".purge.lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode);
    // A read lock needs a descriptor open for reading, a write lock one open for writing. So a
    // user who may only read the lock file can still share the lock, but the fallback cannot serve
    // F_WRLCK.
    if (fd < 0 && errno == EACCES && type == F_RDLCK)
        fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    struct flock lk;
    // Zeroing also sets l_len to 0, the whole file, and l_pid to 0, which OFD locks require.
    memset(&lk, 0, sizeof lk);
    lk.l_type = type;
    lk.l_whence = SEEK_SET;
    for (;;) {
        // Waits until no conflicting lock is left; a signal only restarts the wait.
        if (fcntl(fd, F_OFD_SETLKW, &lk) == 0) return fd;
        if (errno != EINTR) break;
    }
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
}

bool parse_consumer(const char *text, size_t n, tracing_consumer *out) {
    std::string all(text, n);
    // The values are handed on as C strings, which a NUL would cut short unnoticed.
    if (all.find('\0') != std::string::npos) return false;
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < all.size()) {
        const size_t nl = all.find('\n', at);
        if (nl == std::string::npos) return false; // every line ends with a newline
        lines.push_back(all.substr(at, nl - at));
        at = nl + 1;
    }
    if (lines.empty() || lines[0] != kMagic) return false;
    bool have_pos = false, have_saved = false;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string v;
        if (key_value(lines[i], "position", &v)) {
            // A repeated position line makes the file invalid; it does not override the first. On
            // failure *out may already hold some values, so callers must go by the result.
            if (have_pos || !tracing_position_parse(v.c_str(), &out->position)) return false;
            have_pos = true;
        } else if (key_value(lines[i], "saved", &v)) {
            long long s = 0;
            long ns = 0;
            int used = 0;
            // %n must reach the end of the value, so trailing text fails. The digits after the dot
            // are a count of nanoseconds, not a decimal fraction: 12.000000005 and 12.5 both give
            // ns 5. %9ld keeps it to 999999999 at most.
            if (have_saved || sscanf(v.c_str(), "%lld.%9ld%n", &s, &ns, &used) != 2 ||
                static_cast<size_t>(used) != v.size() || s < 0 || ns < 0)
                return false;
            out->saved_sec = s;
            out->saved_nsec = static_cast<int32_t>(ns);
            have_saved = true;
        } // other keys: later additions, passed over
    }
    return have_pos && have_saved;
}

bool list_consumers(const char *dir, const char *alias, std::vector<tracing_consumer> *out) {
    out->clear();
    const int dfd = open_consumers_dir(dir, alias, false);
    // A missing directory is an empty list and true.
    if (dfd < 0) return errno == ENOENT;
    const int lfd = dup(dfd);
    DIR *d = lfd >= 0 ? fdopendir(lfd) : nullptr;
    if (d == nullptr) {
        const int e = errno;
        if (lfd >= 0) close(lfd);
        close(dfd);
        errno = e;
        return false;
    }
    std::vector<std::string> names;
    // The name test also leaves out the dot entries and the temporary files of a save, whose names
    // hold '~'.
    while (const struct dirent *e = readdir(d))
        if (tracing_consumer_name_ok(e->d_name)) names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
        tracing_consumer c;
        const int rc = read_consumer(dfd, n.c_str(), &c);
        if (rc == 0) continue; // dropped meanwhile
        out->push_back(c);     // rc < 0: listed with valid 0
    }
    close(dfd);
    return true;
}

} // namespace zel_consumers

using namespace zel_consumers;

extern "C" {

bool tracing_consumer_name_ok(const char *name) {
    if (name == nullptr || name[0] == '\0') return false;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    size_t n = 0;
    for (const char *p = name; *p != '\0'; ++p, ++n) {
        const char c = *p;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        // n is the index of this character, so the longest accepted name has TRC_CONSUMER_NAME_MAX
        // - 1 characters and its NUL still fits. A slash is refused too, which keeps the name a
        // single path component.
        if (!ok || n + 1 >= TRC_CONSUMER_NAME_MAX) return false;
    }
    return true;
}

int tracing_consumer_save(const char *dir, const char *alias, const char *name, const tracing_position *pos,
                          int options) {
    if (!zel_names_fit(dir, alias) || !tracing_consumer_name_ok(name) || !zel_position_valid(pos)) {
        errno = EINVAL;
        return -1;
    }
    const bool sync = (options & TRC_CONSUMER_SYNC) != 0;
    char text[256];
    char ptext[96];
    (void)tracing_position_format(pos, ptext, sizeof ptext);
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Cannot be cut: the three lines take at most 15 + 105 + 37 = 157 of the 256 bytes, so len is
    // the true count for write_all.
    const int len = snprintf(text, sizeof text, "%s\nposition %s\nsaved %lld.%09ld\n", kMagic, ptext,
                             static_cast<long long>(now.tv_sec), static_cast<long>(now.tv_nsec));

    // Shared, so saves do not wait for each other, only for a purge that removes files. It is kept
    // until the rename is done.
    const int lock = take_purge_lock(dir, alias, F_RDLCK);
    if (lock < 0) return -1;
    const int dfd = open_consumers_dir(dir, alias, true);
    if (dfd < 0) {
        const int e = errno;
        close(lock);
        errno = e;
        return -1;
    }
    // A temporary name no consumer can have ('~'), unique in the process.
    static std::atomic<unsigned> counter{0};
    char tmp[TRC_CONSUMER_NAME_MAX + 48];
    snprintf(tmp, sizeof tmp, "%s~%ld.%u", name, static_cast<long>(getpid()), counter.fetch_add(1));
    int rc = -1;
    int e = 0;
    const int fd = openat(dfd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd >= 0) {
        bool ok = write_all(fd, text, static_cast<size_t>(len));
        // The data must reach the disk before the rename; otherwise a crash could leave the
        // consumer's name on an incomplete file.
        if (ok && sync) ok = fdatasync(fd) == 0;
        // close can still report a failed write, so the rename waits for its result.
        if (close(fd) != 0) ok = false;
        if (ok) ok = renameat(dfd, tmp, dfd, name) == 0;
        // Makes the rename itself durable. If this step fails the result is -1 although the new
        // file already bears the name.
        if (ok && sync) ok = fsync(dfd) == 0;
        if (ok) rc = 0;
        else e = errno;
        if (!ok) (void)unlinkat(dfd, tmp, 0);
    } else {
        e = errno;
    }
    close(dfd);
    close(lock);
    if (rc != 0) errno = e;
    return rc;
}

int tracing_consumer_load(const char *dir, const char *alias, const char *name, tracing_consumer *out) {
    if (!zel_names_fit(dir, alias) || !tracing_consumer_name_ok(name) || out == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const int dfd = open_consumers_dir(dir, alias, false);
    if (dfd < 0) return errno == ENOENT ? 0 : -1;
    tracing_consumer c;
    const int rc = read_consumer(dfd, name, &c);
    // close may change errno, and actloader_resume tells a bad consumer file from an I/O failure
    // by it.
    const int e = errno;
    close(dfd);
    // For 0 and -1 the caller's record stays as it was.
    if (rc == 1) *out = c;
    errno = e;
    return rc;
}

int tracing_consumer_drop(const char *dir, const char *alias, const char *name) {
    if (!zel_names_fit(dir, alias) || !tracing_consumer_name_ok(name)) {
        errno = EINVAL;
        return -1;
    }
    // No purge lock is taken here: a purge that has already read this consumer still counts it.
    const int dfd = open_consumers_dir(dir, alias, false);
    if (dfd < 0) return errno == ENOENT ? 0 : -1;
    int rc = 1;
    if (unlinkat(dfd, name, 0) != 0) rc = errno == ENOENT ? 0 : -1;
    const int e = errno;
    if (rc == 1) (void)fsync(dfd);
    close(dfd);
    errno = e;
    return rc;
}

long tracing_consumer_list(const char *dir, const char *alias, tracing_consumer **out) {
    if (!zel_names_fit(dir, alias) || out == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *out = nullptr;
    std::vector<tracing_consumer> all;
    try {
        if (!list_consumers(dir, alias, &all)) return -1;
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
    if (all.empty()) return 0;
    // The caller owns this array and releases it with free; an empty list returned above with *out
    // null.
    auto *arr = static_cast<tracing_consumer *>(malloc(all.size() * sizeof(tracing_consumer)));
    if (arr == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    memcpy(arr, all.data(), all.size() * sizeof(tracing_consumer));
    *out = arr;
    return static_cast<long>(all.size());
}

} // extern "C"
