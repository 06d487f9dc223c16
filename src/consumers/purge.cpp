// tracing_purge: removes a trace's oldest files that the policy names and
// that nothing still needs (see tracing.h for the rules).  The plan walks
// the files oldest first and stops at the first file that stays, so what it
// removes is always a prefix of the trace; every removal is one unlink.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/internal.h"
#include "consumers/consumers.h"
#include "format/codec.h"
#include "tracing.h"

namespace zel_consumers {

namespace {

// One file of the trace as list_files found it. The name is kept as the directory spells it, for
// opening and unlinking; size is 0 for anything but a regular file.
struct File {
    int seq;
    std::string name;
    uint64_t size;
};

// A descriptor closed at the end of the scope.
struct Fd {
    // -1 means nothing is held. In purge() the lock is declared before the other descriptors and
    // so closes last.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// Two decimal digits... n digits at p into *v.
bool digits(const char *p, int n, int *v) {
    int x = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        x = x * 10 + (p[i] - '0');
    }
    *v = x;
    return true;
}

// A header time stamp "YYYY-MM-DD HH:MM:SS" (or with '/' and 'T', anything
// after the seconds passed over), read as UTC.
bool parse_utc(const char *text, size_t width, time_t *out) {
    // The header field may fill its width without a NUL, so at most 31 bytes go into a zeroed
    // buffer, which leaves a terminator.
    char s[32] = {};
    memcpy(s, text, std::min(width, sizeof s - 1));
    if (strlen(s) < 19) return false;
    struct tm tm {};
    int y, mo, d, h, mi, se;
    // The second date separator must equal the first: 2024/03/05T10:20:30 passes, 2024-03/05
    // 10:20:30 does not.
    if (!digits(s, 4, &y) || (s[4] != '-' && s[4] != '/') || !digits(s + 5, 2, &mo) || s[7] != s[4] ||
        !digits(s + 8, 2, &d) || (s[10] != ' ' && s[10] != 'T') || !digits(s + 11, 2, &h) || s[13] != ':' ||
        !digits(s + 14, 2, &mi) || s[16] != ':' || !digits(s + 17, 2, &se))
        return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    *out = timegm(&tm);
    return true;
}

std::string duration_text(int64_t s) {
    // The largest unit that divides the duration exactly wins, so nothing is rounded: 172800 gives
    // 2d, 5400 gives 90m, 61 gives 61s.
    if (s % 86400 == 0) return std::to_string(s / 86400) + "d";
    if (s % 3600 == 0) return std::to_string(s / 3600) + "h";
    if (s % 60 == 0) return std::to_string(s / 60) + "m";
    return std::to_string(s) + "s";
}

bool ignored(const tracing_purge_policy &p, const char *name) {
    if (p.ignore == nullptr) return false;
    for (const char *const *n = p.ignore; *n != nullptr; ++n)
        if (strcmp(*n, name) == 0) return true;
    return false;
}

bool policy_ok(const tracing_purge_policy &p) {
    // Zero is accepted: it turns a limit off, and for now it means the system clock.
    return p.keep_files >= 0 && p.before_seq >= 0 && p.older_than >= 0 && p.drop_stale >= 0 && p.now >= 0;
}

// The trace's files by ascending sequence number, with their sizes.
bool list_files(int dfd, const char *alias, std::vector<File> *out) {
    // closedir closes the descriptor given to fdopendir, so the stream gets a duplicate and the
    // caller's dfd stays open for the unlinks to come.
    const int lfd = dup(dfd);
    DIR *d = lfd >= 0 ? fdopendir(lfd) : nullptr;
    if (d == nullptr) {
        if (lfd >= 0) close(lfd);
        return false;
    }
    while (const struct dirent *e = readdir(d)) {
        const int seq = zel_format::name_seq(e->d_name, alias);
        if (seq <= 0) continue;
        struct stat st;
        if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue; // gone meanwhile
        out->push_back(File{seq, e->d_name, S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0});
    }
    closedir(d);
    // readdir promises no order; the gap test and the oldest-first walk in purge() both rely on
    // this one.
    std::sort(out->begin(), out->end(), [](const File &a, const File &b) { return a.seq < b.seq; });
    return true;
}

long purge(const char *dir, const char *alias, const tracing_purge_policy &pol, tracing_purge_report report,
           void *ctx) {
    const bool apply = (pol.options & TRC_PURGE_APPLY) != 0;
    const int64_t now = pol.now > 0 ? pol.now : static_cast<int64_t>(time(nullptr));
    Fd lock;
    // Taken before anything is listed and held until return. A dry run takes no lock, so its plan
    // can be out of date by the time somebody acts on it. While the lock is held the report
    // callback must not save a consumer of this trace: that save would wait for this very lock.
    if (apply) {
        lock.fd = take_purge_lock(dir, alias, F_WRLCK);
        if (lock.fd < 0) return -1;
    }
    Fd dfd;
    dfd.fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd.fd < 0) return -1;
    std::vector<File> files;
    if (!list_files(dfd.fd, alias, &files)) return -1;
    if (files.empty()) {
        errno = ENOENT;
        return -1;
    }

    // The consumers: which of them hold files, from which file on.
    std::vector<tracing_consumer> consumers;
    if (!list_consumers(dir, alias, &consumers)) return -1;
    // Lowest file number a counted consumer still needs. INT32_MAX stands for no holder, since a
    // six-digit file number cannot reach it.
    int hold_from = INT32_MAX;
    std::string holder;
    bool holder_unreadable = false;
    bool dropped_any = false;
    Fd cdfd;
    for (const tracing_consumer &c : consumers) {
        tracing_purge_item it{};
        it.kind = TRC_PURGE_ITEM_CONSUMER;
        it.consumer = &c;
        std::string why;
        if (ignored(pol, c.name)) {
            why = "ignored: holds nothing";
        } else if (pol.drop_stale > 0 && c.saved_sec < now - pol.drop_stale) {
            // A stale consumer stops holding files in a dry run too, so the plan matches an
            // applied run. With now 1000000 and drop_stale 86400 the limit is 913600: saved at
            // 913599 is stale, at 913600 it still holds.
            it.dropped = true;
            why = "last saved more than " + duration_text(pol.drop_stale) + " ago: " +
                  (apply ? "dropped" : "would be dropped");
            if (apply) {
                if (cdfd.fd < 0) cdfd.fd = open_consumers_dir(dir, alias, false);
                if (cdfd.fd < 0 || (unlinkat(cdfd.fd, c.name, 0) != 0 && errno != ENOENT)) {
                    // The consumer's file is still there, so it must go on holding trace files.
                    // One that was already gone (ENOENT) counts as dropped.
                    it.dropped = false;
                    it.counted = true;
                    why = std::string("stale, but cannot be dropped: ") + strerror(errno);
                } else {
                    dropped_any = true;
                }
            }
        } else {
            it.counted = true;
        }
        if (it.counted) {
            // An unreadable consumer gets 0, below every file number, and so holds the whole
            // trace. The lowest number wins: consumers in files 7 and 4 give 4, and only files 1
            // to 3 may go.
            const int from = c.valid ? c.position.seqno : 0;
            if (why.empty())
                why = c.valid ? "holds file " + std::to_string(from) + " and after"
                              : "not a consumer file: holds every file";
            if (from < hold_from) {
                hold_from = from;
                holder = c.name;
                holder_unreadable = !c.valid;
            }
        }
        // The text lives only for this pass of the loop; a callback that needs it later has to
        // copy it.
        it.reason = why.c_str();
        if (report != nullptr) report(ctx, &it);
    }
    if (dropped_any) (void)fsync(cdfd.fd);

    // Bytes in the files not marked to go. It shrinks during the walk, which is what ends the
    // keep_bytes rule: sizes 40, 30, 20, 10 with keep_bytes 50 give 100, 60, then 30, so two files
    // go.
    uint64_t left = 0;
    for (const File &f : files) left += f.size;
    const size_t n = files.size();
    long gone = 0;
    bool removed_any = false;
    std::string stop; // why the walk stopped: every later file stays
    for (size_t i = 0; i < n; ++i) {
        const File &f = files[i];
        std::string why;
        bool goes = false;
        if (i + 1 == n) {
            why = "the newest file";
        } else if (!stop.empty()) {
            why = stop;
        } else if (i > 0 && f.seq != files[i - 1].seq + 1) {
            const int a = files[i - 1].seq + 1, b = f.seq - 1;
            why = a == b ? "after a gap: file " + std::to_string(a) + " missing"
                         : "after a gap: files " + std::to_string(a) + " to " + std::to_string(b) + " missing";
        } else if (f.seq >= hold_from) {
            why = holder_unreadable ? "consumer " + holder + " cannot be read: it holds every file"
                  : f.seq == hold_from ? "consumer " + holder + " stands in it"
                                       : "consumer " + holder + " stands before it";
        } else {
            tracing_file_header h;
            const std::string path = std::string(dir) + "/" + f.name;
            bool whole = false;
            {
                Fd fd;
                fd.fd = trace_file_open(path.c_str(), O_RDONLY);
                whole = fd.fd >= 0 && pread(fd.fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
            }
            time_t end_t = 0;
            // After a failed or short read h is not filled, so whole is tested first; no other
            // header field is used until the checksum matches.
            if (!whole || !checksum_header(&h)) {
                why = "its header cannot be read or does not hold";
            } else if (!zel_format::header_closed(h)) {
                why = "the current file";
            } else if (pol.keep_files > 0 && n - i > static_cast<size_t>(pol.keep_files)) {
                // n - i counts this file and the newer ones: with 5 files and keep_files 3 it runs
                // 5, 4, 3, so the two oldest go. The rules are alternatives; one match is enough.
                goes = true;
                why = "beyond the newest " + std::to_string(pol.keep_files) + " files";
            } else if (pol.keep_bytes > 0 && left > pol.keep_bytes) {
                goes = true;
                why = "the trace holds " + std::to_string(left) + " bytes, more than " +
                      std::to_string(pol.keep_bytes);
            } else if (pol.older_than > 0 &&
                       parse_utc(h.extract.end_timestamp, sizeof h.extract.end_timestamp, &end_t) &&
                       static_cast<int64_t>(end_t) < now - pol.older_than) {
                // An end time that does not parse fails the condition and leaves the file to the
                // next rule; it never counts as old.
                goes = true;
                why = "ended more than " + duration_text(pol.older_than) + " ago";
            } else if (pol.before_seq > 0 && f.seq < pol.before_seq) {
                goes = true;
                why = "numbered below " + std::to_string(pol.before_seq);
            } else {
                why = "no rule names it";
            }
        }
        tracing_purge_item it{};
        it.kind = TRC_PURGE_ITEM_FILE;
        it.seqno = f.seq;
        const std::string path = std::string(dir) + "/" + f.name;
        it.path = path.c_str();
        it.size = f.size;
        if (goes && apply) {
            if (unlinkat(dfd.fd, f.name.c_str(), 0) == 0) {
                it.removed = true;
                removed_any = true;
            } else if (errno != ENOENT) { // ENOENT: gone already, by other hands
                // The file stays after all, so stop is set below and no newer file is removed past
                // it.
                goes = false;
                why = std::string("cannot be removed: ") + strerror(errno);
            }
        }
        it.goes = goes;
        if (goes) {
            // Counts planned files in a dry run too, and a file that was already gone when its
            // unlink came.
            ++gone;
            left -= f.size;
        } else if (stop.empty()) {
            stop = "after file " + std::to_string(f.seq) + ", which stays";
        }
        it.reason = why.c_str();
        if (report != nullptr) report(ctx, &it);
    }
    if (removed_any) (void)fsync(dfd.fd);
    return gone;
}

} // namespace

} // namespace zel_consumers

extern "C" {

long tracing_purge(const char *dir, const char *alias, const tracing_purge_policy *policy,
                   tracing_purge_report report, void *ctx) {
    if (!zel_names_fit(dir, alias) || policy == nullptr || !zel_consumers::policy_ok(*policy)) {
        errno = EINVAL;
        return -1;
    }
    try {
        return zel_consumers::purge(dir, alias, *policy, report, ctx);
    } catch (...) {
        // No exception may cross the C interface; whatever was thrown is reported as ENOMEM.
        errno = ENOMEM;
        return -1;
    }
}

} // extern "C"
