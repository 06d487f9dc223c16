/*
 * Finds the files of a trace in a directory and offers the file operations around them. Names are
 * built and read through the tracing library, so its rule decides what belongs to a trace; a name
 * with the same start and ending that fails the rule is a stray. require_trace is the strict way
 * in: it checks the directory, lists it and throws Failure when nothing matches, whereas
 * stray_files and trace_of return an empty result.
 */
#include "tracedir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>

#include "command.h"
#include "tracing.h"

namespace zeltrace {

// The library's naming rule, both ways.
std::string trace_file_path(std::string_view dir, std::string_view alias, int seq) {
    const std::string d(dir), a(alias);
    // The first call has no buffer and serves only to learn the length. The size + 1 passed to the
    // second counts the terminating NUL that std::string keeps behind its characters.
    const int n = tracing_file_name(nullptr, 0, d.c_str(), a.c_str(), seq);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    tracing_file_name(out.data(), out.size() + 1, d.c_str(), a.c_str(), seq);
    return out;
}

std::optional<TraceName> parse_trace_name(std::string_view name) {
    // The split is at the last underscore, so an alias may hold underscores itself:
    // "a_b_000001.trc" gives the alias "a_b". The library then checks the whole name against that
    // alias.
    const size_t us = name.rfind('_');
    if (us == std::string_view::npos) return std::nullopt;
    const std::string n(name), alias(name.substr(0, us));
    const int seq = tracing_file_seq(n.c_str(), alias.c_str());
    if (seq <= 0) return std::nullopt;
    return TraceName{alias, seq};
}

namespace {

bool is_directory_entry(const std::string &dir, const dirent &e) {
    // Some file systems do not fill in d_type, and only then is the entry examined with lstat.
    // Links are not followed either way, so a link to a directory does not count as one here.
    if (e.d_type != DT_UNKNOWN) return e.d_type == DT_DIR;
    struct stat st;
    return lstat((dir + "/" + e.d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::vector<std::string> stray_files(const std::string &dir, const std::string &alias) {
    std::vector<std::string> out;
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
    if (!d) return out;
    const std::string prefix = alias + "_";
    while (const dirent *e = readdir(d.get())) {
        const std::string_view name = e->d_name;
        if (name.size() < prefix.size() + 4 || name.substr(0, prefix.size()) != prefix ||
            name.substr(name.size() - 4) != ".trc")
            continue;
        if (tracing_file_seq(e->d_name, alias.c_str()) == 0 || is_directory_entry(dir, *e))
            out.push_back(dir + "/" + e->d_name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

void mention_strays(const std::string &dir, const std::string &alias) {
    for (const std::string &p : stray_files(dir, alias))
        complain(about(p, is_directory(p) ? "a directory, not a file of the trace; ignored"
                                          : fmt::format("a stray file, not a file of the trace (its files are "
                                                        "named {}_ and six digits .trc); ignored",
                                                        alias)));
}

std::vector<TraceFile> list_trace(const std::string &dir, const std::string &alias) {
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
    if (!d) throw Failure(kUsage, about(dir, fmt::format("cannot read the trace directory: {}", strerror(errno))));
    std::vector<TraceFile> out;
    while (const dirent *e = readdir(d.get())) {
        const auto n = parse_trace_name(e->d_name);
        // A directory of a trace file's name is no file of the trace.
        if (n && n->alias == alias && !is_directory_entry(dir, *e))
            out.push_back({n->seq, dir + "/" + e->d_name, e->d_name});
    }
    // readdir returns entries in no set order, so the ascending sequence numbers callers get come
    // from this sort alone.
    std::sort(out.begin(), out.end(), [](const TraceFile &a, const TraceFile &b) { return a.seq < b.seq; });
    return out;
}

std::optional<uint64_t> file_size(const std::string &path) {
    struct stat st;
    // lstat and the S_ISREG test leave out links, directories and devices, so nullopt means either
    // a failed call or something other than a regular file.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

bool write_all(int fd, const void *data, size_t n) {
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        // A signal that arrives before anything was written is no failure, so the call is
        // repeated. After a short write the loop sends the rest; when false is returned, part of
        // the data may already be written.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

std::string open_failure(int err) {
    if (err == ELOOP) return "a symbolic link, which is not followed";
    if (err == EINVAL) return "not a regular file";
    return strerror(err);
}

FILE *open_trace_read(const std::string &path) {
    const int fd = trace_file_open(path.c_str(), O_RDONLY);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "rb");
    // Once fdopen succeeds the FILE owns the descriptor and fclose closes it; on failure it has to
    // be closed here or it would leak.
    if (f == nullptr) close(fd);
    return f;
}

bool is_directory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void require_directory(const std::string &dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0)
        throw Failure(kUsage, about(dir, errno == ENOENT ? std::string("no such directory")
                                                         : fmt::format("cannot be examined: {}", strerror(errno))));
    if (!S_ISDIR(st.st_mode)) throw Failure(kUsage, about(dir, "not a directory"));
}

std::vector<TraceFile> require_trace(const std::string &dir, const std::string &alias) {
    require_directory(dir);
    std::vector<TraceFile> files = list_trace(dir, alias);
    if (files.empty())
        throw Failure(kUsage, about(dir, fmt::format("no trace \"{}\" in this directory (no file {})", alias,
                                                     trace_file_path("", alias, 1).substr(1))));
    return files;
}

std::optional<TraceOf> trace_of(const std::string &file) {
    const size_t slash = file.rfind('/');
    // A slash at position 0 is kept, so "/db_000001.trc" gives the directory "/" and not an empty
    // one; a bare name gives ".".
    const std::string dir = slash == std::string::npos ? "." : file.substr(0, slash == 0 ? 1 : slash);
    const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    const auto n = parse_trace_name(name);
    if (!n) return std::nullopt;
    return TraceOf{dir, n->alias, n->seq};
}

} // namespace zeltrace
