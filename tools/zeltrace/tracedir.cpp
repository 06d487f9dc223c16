#include "tracedir.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>

#include "command.h"

namespace zeltrace {

// The naming rule of the library: "%s/%s_%06d.trc".
std::string trace_file_path(std::string_view dir, std::string_view alias, int seq) {
    return fmt::format("{}/{}_{:06d}.trc", dir, alias, seq);
}

std::optional<TraceName> parse_trace_name(std::string_view name) {
    constexpr std::string_view ext = ".trc";
    if (name.size() <= ext.size() || name.substr(name.size() - ext.size()) != ext) return std::nullopt;
    const std::string_view stem = name.substr(0, name.size() - ext.size());
    const size_t us = stem.rfind('_');
    if (us == std::string_view::npos || us + 1 == stem.size()) return std::nullopt;
    const std::string_view digits = stem.substr(us + 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int seq = 0;
    const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
    if (ec != std::errc() || p != digits.data() + digits.size() || seq <= 0) return std::nullopt;
    return TraceName{std::string(stem.substr(0, us)), seq};
}

std::vector<TraceFile> list_trace(const std::string &dir, const std::string &alias) {
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
    if (!d) throw Failure(kUsage, about(dir, fmt::format("cannot read the trace directory: {}", strerror(errno))));
    std::vector<TraceFile> out;
    while (const dirent *e = readdir(d.get())) {
        const auto n = parse_trace_name(e->d_name);
        if (n && n->alias == alias) out.push_back({n->seq, dir + "/" + e->d_name, e->d_name});
    }
    std::sort(out.begin(), out.end(), [](const TraceFile &a, const TraceFile &b) { return a.seq < b.seq; });
    return out;
}

std::optional<uint64_t> file_size(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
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
    const std::string dir = slash == std::string::npos ? "." : file.substr(0, slash == 0 ? 1 : slash);
    const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    const auto n = parse_trace_name(name);
    if (!n) return std::nullopt;
    return TraceOf{dir, n->alias, n->seq};
}

} // namespace zeltrace
