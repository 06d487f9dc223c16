/*
 * Scans one trace file or a whole trace and judges what state the files are in. run_scanner feeds
 * the scanner's items to a Collector, which builds one FileScan at a time and hands it over when
 * the file ends. scan_trace gathers these and then compares neighbours, since an unfinished end or
 * a current header means something else once a later file exists. judge_single makes a similar
 * comparison for a file scanned alone, so it has to run after scan_file. file_status and
 * trace_status reduce the results to an exit status at the end.
 */
#include "scan.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>

#include "command.h"
#include "text.h"
#include "tracedir.h"

namespace zeltrace {

const char *end_name(End e) {
    switch (e) {
    case End::clean: return "clean";
    case End::incomplete: return "incomplete";
    case End::damaged: return "damaged";
    case End::unreadable: return "unreadable";
    }
    return "?";
}

const char *check_header_meaning(int v) { return check_header_text(v); }
const char *check_tracing_meaning(int v) { return check_tracing_text(v); }

// The bytes are returned as read, with no check of their content. A file shorter than the header
// gives nullopt, and the unique_ptr closes the file on each way out.
std::optional<tracing_file_header> read_header(const std::string &path) {
    std::unique_ptr<FILE, int (*)(FILE *)> f(open_trace_read(path), fclose);
    if (!f) return std::nullopt;
    tracing_file_header h;
    if (fread(&h, sizeof h, 1, f.get()) != 1) return std::nullopt;
    return h;
}

namespace {

// These three options change what the scanner itself does; the callbacks, the stop flag and
// require_checksum are applied by Collector.
int scan_flags(const ScanOptions &o) {
    return (o.decode ? TRC_SCAN_DECODE : 0) | (o.whole_values ? TRC_SCAN_WHOLE_VALUES : 0) |
           (o.strict ? TRC_SCAN_STRICT : 0);
}

// Turns the scanner's items into FileScans, one per file, handed to
// `done` as each file ends.
class Collector {
public:
    Collector(const ScanOptions &opt, std::function<void(FileScan &&)> done) : opt_(opt), done_(std::move(done)) {}

    // False once the scan is to stop.
    bool take(const zel::scan_item &it) {
        switch (it.what) {
        case zel::scan_item::kind::file: begin_file(it); break;
        case zel::scan_item::kind::frame: frame(it); break;
        case zel::scan_item::kind::damage: span(it, false); break;
        case zel::scan_item::kind::incomplete: span(it, true); break;
        case zel::scan_item::kind::error: error(it); break;
        }
        // Progress counts the bytes of finished files plus the offset in this one, and is passed
        // on when it has moved at least 4 MiB (4u << 20 = 4194304) since the last report here.
        if (opt_.on_progress && it.offset >= 0) {
            const uint64_t at = bytes_before_ + static_cast<uint64_t>(it.offset);
            if (at - reported_ >= (4u << 20)) {
                opt_.on_progress(at);
                reported_ = at;
            }
        }
        // The stop flag is read after the item has been handled, so the item in hand is still
        // counted.
        return !(opt_.stop && *opt_.stop);
    }

    // Runs before a new file begins, after an error and at the end of the scan. open_ makes sure
    // that a file is handed over once, however often this is called.
    void finish() {
        if (open_) {
            open_ = false;
            bytes_before_ += f_.size;
            done_(std::move(f_));
        }
        if (opt_.on_progress) opt_.on_progress(bytes_before_);
    }

private:
    void begin_file(const zel::scan_item &it) {
        finish();
        f_ = FileScan{};
        open_ = true;
        f_.path = std::string(it.path);
        f_.seq = it.seq;
        f_.size = static_cast<uint64_t>(it.length);
        f_.header_verdict = it.header_verdict;
        f_.tracing_verdict = check_tracing(f_.path.c_str());
        f_.has_header = it.header != nullptr;
        if (f_.has_header) {
            // The item's header is copied, so the FileScan can keep it after the scanner has moved
            // on.
            if (opt_.keep_header) f_.header = std::make_shared<const tracing_file_header>(*it.header);
            f_.begin_dsn = it.header->extract.begin_commit_dsn;
            f_.end_dsn = it.header->extract.end_commit_dsn;
            f_.checksum_ok = checksum_header(it.header);
            // The closed mark counts only in a header whose checksum holds; with a bad checksum
            // the file is not taken as current.
            f_.current = f_.checksum_ok && tracing_header_closed(it.header) == 0;
            // With a header but no frames the good part ends where the first frame would start;
            // each good frame then moves it on.
            f_.good_end = TRC_FIRST_FRAME_OFFSET;
        }
    }

    void frame(const zel::scan_item &it) {
        ++f_.frames;
        f_.good_end = static_cast<uint64_t>(it.offset + it.length);
        // The scanner verified a checksummed frame before it called it good.
        if (it.opener.unused == 1) {
            ++f_.checksummed;
        } else {
            ++f_.unchecksummed;
            if (opt_.require_checksum) no_checksum(it);
        }
        if (!opt_.on_frame) return;
        // The Frame points into f_ and into the scanner's item, so a callback that wants to keep
        // anything must copy it. rec is null when the item carries no record.
        Frame fr;
        fr.path = &f_.path;
        fr.seq = it.seq;
        fr.offset = static_cast<uint64_t>(it.offset);
        fr.opener = it.opener;
        fr.closer = it.closer;
        fr.body = it.body;
        fr.rec = it.rec ? &*it.rec : nullptr;
        opt_.on_frame(fr);
    }

    // A good frame without checksum when one is required: it joins the
    // span of such frames right before it, or begins one.
    void no_checksum(const zel::scan_item &it) {
        const auto at = static_cast<uint64_t>(it.offset), n = static_cast<uint64_t>(it.length);
        if (!f_.damage.empty()) {
            Span &last = f_.damage.back();
            // TRC_FRAME_OK marks a span made here. Frames of 200 bytes at 1000 and 300 bytes at
            // 1200 become one span at 1000 with length 500.
            if (last.verdict == TRC_FRAME_OK && last.offset + last.length == at) {
                last.length += n;
                return;
            }
        }
        Span s{at, n, TRC_FRAME_OK, kNoChecksumReason};
        first_problem(s);
        f_.end = End::damaged;
        // Called once per span, when it holds its first frame; frames that join later lengthen the
        // stored span without another call.
        if (opt_.on_damage) opt_.on_damage(f_, s);
        f_.damage.push_back(std::move(s));
    }

    // Keeps the earliest problem of the file. A clean end stands for "nothing found yet", so
    // callers must call this before they change f_.end.
    void first_problem(const Span &s) {
        if (f_.end != End::clean) return;
        f_.bad_offset = s.offset;
        f_.problem = s.reason;
    }

    void span(const zel::scan_item &it, bool torn) {
        Span s{static_cast<uint64_t>(it.offset), static_cast<uint64_t>(it.length), it.damage.verdict,
               it.damage.reason};
        // A cut frame in a file whose valid header says it is closed gets a longer reason, because
        // no writer is going to complete it.
        if (!torn && s.verdict == TRC_FRAME_CUT && f_.checksum_ok && !f_.current) s.reason += " in a closed file";
        first_problem(s);
        // A torn end is kept as the tail, not in the damage list, and on_damage is not called. It
        // turns a clean file incomplete but leaves a damaged one damaged.
        if (torn) {
            if (f_.end == End::clean) f_.end = End::incomplete;
            f_.tail = s;
            return;
        }
        f_.end = End::damaged;
        if (opt_.on_damage) opt_.on_damage(f_, s);
        f_.damage.push_back(std::move(s));
    }

    void error(const zel::scan_item &it) {
        // A file that could not even be opened comes with no file item: the
        // file before it ends here, and the error is this file's own.
        if (open_ && f_.path != it.path) finish();
        // With no file item there was no begin_file, so the path, number and verdicts are filled
        // in here.
        if (!open_) {
            f_ = FileScan{};
            open_ = true;
            f_.path = std::string(it.path);
            f_.seq = it.seq;
            f_.header_verdict = check_header(f_.path.c_str());
            f_.tracing_verdict = check_tracing(f_.path.c_str());
        }
        // A read error outranks what was found before: it replaces the end, the offset and the
        // problem text, and the file is handed over at once.
        f_.end = End::unreadable;
        f_.bad_offset = static_cast<uint64_t>(it.offset);
        f_.problem = it.damage.reason;
        finish();
    }

    const ScanOptions &opt_;
    std::function<void(FileScan &&)> done_;
    FileScan f_;
    bool open_ = false;
    uint64_t bytes_before_ = 0;
    uint64_t reported_ = 0;
};

// Sets *stopped to true but never to false, so the caller has to initialise it.
void run_scanner(zel::scanner &sc, const ScanOptions &opt, std::function<void(FileScan &&)> done, bool *stopped) {
    Collector c(opt, std::move(done));
    for (const zel::scan_item &it : sc) {
        if (!c.take(it)) {
            *stopped = true;
            break;
        }
    }
    // The last file has no successor to end it, and a stopped scan leaves one half read; both are
    // handed over here.
    c.finish();
}

} // namespace

FileScan scan_file(const std::string &path, const ScanOptions &opt) {
    FileScan out;
    // Set before the open, so that the result for an unreadable file still names it.
    out.path = path;
    std::optional<zel::scanner> sc;
    try {
        sc.emplace(opt.from > 0 ? zel::scanner::file_from(path, static_cast<long>(opt.from), scan_flags(opt))
                                : zel::scanner::file(path, scan_flags(opt)));
    } catch (const zel::error &) {
        out.end = End::unreadable;
        out.problem = "cannot open for reading";
        return out;
    }
    bool stopped = false;
    run_scanner(*sc, opt, [&](FileScan &&f) { out = std::move(f); }, &stopped);
    return out;
}

namespace {

std::string seq_range(int from, int to) {
    return from == to ? fmt::format("file {} is missing", from) : fmt::format("files {} to {} are missing", from, to);
}

// A file with a later file beside it can no longer grow: an end that is
// still being written is damage there.
void not_newest(FileScan &f, int later) {
    // An empty file gets its own text in place of any earlier problem. An incomplete one keeps its
    // text and has the later file added; other ends stay as they are.
    if (f.size == 0 && f.end != End::unreadable) {
        f.end = End::damaged;
        f.problem = fmt::format("empty file, and file {} follows it", later);
    } else if (f.end == End::incomplete) {
        f.end = End::damaged;
        f.problem += fmt::format(", and file {} follows it", later);
    }
}

} // namespace

TraceScan scan_trace(const std::string &dir, const std::string &alias, const ScanOptions &opt) {
    TraceScan t;
    t.dir = dir;
    t.alias = alias;
    std::optional<zel::scanner> sc;
    try {
        sc.emplace(zel::scanner::trace(dir, alias, scan_flags(opt)));
    } catch (const zel::error &e) {
        if (!is_directory(dir)) throw Failure(kUsage, about(dir, "no such directory"));
        throw Failure(kUsage, about(trace_file_path(dir, alias, 1), "no file of the trace in the directory"));
    }
    run_scanner(*sc, opt,
                [&](FileScan &&f) {
                    // The number is taken before the FileScan is moved; seqs and files stay
                    // parallel, one entry each per file.
                    t.seqs.push_back(f.seq);
                    t.files.push_back(std::move(f));
                },
                &t.stopped);
    if (t.files.empty())
        throw Failure(kUsage, about(trace_file_path(dir, alias, 1), "no file of the trace in the directory"));

    // Missing old files are a note, which does not affect trace_status; gaps between files are
    // problems, which do.
    if (t.seqs.front() != 1)
        t.notes.push_back(fmt::format("the oldest file is {}: files before it are not present (removed?)",
                                      t.seqs.front()));
    const size_t n = t.files.size();
    for (size_t i = 0; i < n; ++i) {
        FileScan &f = t.files[i];
        // Files 3 and 7 next to each other give the range 4 to 6.
        if (i > 0 && t.seqs[i] != t.seqs[i - 1] + 1)
            t.problems.push_back(seq_range(t.seqs[i - 1] + 1, t.seqs[i] - 1));
        if (i + 1 < n) {
            // A writer opens the next file before it closes the old one,
            // whose closed header reaches the disk when it is closed.
            const bool next_empty = i + 2 == n && t.files[i + 1].size == 0 && t.seqs[i + 1] == t.seqs[i] + 1;
            // This can hold just for the last two files. The older one then skips not_newest and
            // is not reported as a problem.
            if (f.current && next_empty) {
                t.rotation_in_progress = true;
                t.notes.push_back(fmt::format(
                    "file {} is still current and file {} is empty: a rotation in progress (or a writer that "
                    "stopped in one)",
                    t.seqs[i], t.seqs[i + 1]));
            } else {
                not_newest(f, t.seqs[i + 1]);
                if (f.current)
                    t.problems.push_back(
                        fmt::format("file {} is current but file {} follows it", t.seqs[i], t.seqs[i + 1]));
            }
        }
        // Change numbers are compared across directly consecutive files, when both headers have a
        // good checksum and the older file is closed: it must end where the next begins.
        if (i > 0 && t.seqs[i] == t.seqs[i - 1] + 1) {
            const FileScan &p = t.files[i - 1];
            if (p.checksum_ok && f.checksum_ok && !p.current &&
                !dsn_equal(f.begin_dsn, p.end_dsn))
                t.problems.push_back(fmt::format("file {} begins at change number {}, file {} ends at {}", t.seqs[i],
                                                 dsn_text(f.begin_dsn), t.seqs[i - 1], dsn_text(p.end_dsn)));
        }
    }
    // After a stopped scan the last file collected need not be the newest of the trace, so nothing
    // is said about it.
    if (!t.stopped && n > 0 && t.files.back().checksum_ok && !t.files.back().current)
        t.notes.push_back(fmt::format("the newest file {} is closed: the trace is finalised, or a rotation is "
                                      "about to create file {}",
                                      t.seqs.back(), t.seqs.back() + 1));
    return t;
}

// Looks in the file's directory for a later file of the same trace; the first one found decides. A
// path that trace_of cannot place in a trace leaves f unchanged.
void judge_single(FileScan &f) {
    const auto of = trace_of(f.path);
    if (!of) return;
    for (const TraceFile &other : list_trace(of->dir, of->alias)) {
        if (other.seq > of->seq) {
            not_newest(f, other.seq);
            // Tested after not_newest, so that a problem already recorded is not overwritten.
            if (f.current && f.end == End::clean) {
                f.end = End::damaged;
                f.problem = fmt::format("the file is current but file {} follows it", other.seq);
            }
            return;
        }
    }
}

int file_status(const FileScan &f) {
    switch (f.end) {
    case End::clean: return kOk;
    case End::incomplete: return kIncomplete;
    // Damaged and unreadable files share one status.
    default: return kDamaged;
    }
}

// The worst finding wins: damaged over incomplete over ok. Incomplete is set only while the status
// is still ok, so a damaged file followed by an incomplete one stays damaged.
int trace_status(const TraceScan &t) {
    int status = t.problems.empty() ? kOk : kDamaged;
    for (const FileScan &f : t.files) {
        const int s = file_status(f);
        if (s == kDamaged) status = kDamaged;
        if (s == kIncomplete && status == kOk) status = kIncomplete;
    }
    // A rotation in progress makes an otherwise good trace incomplete, not damaged.
    if (t.rotation_in_progress && status == kOk) status = kIncomplete;
    return status;
}

} // namespace zeltrace
