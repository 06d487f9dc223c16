#include "scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "body.h"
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

const char *check_header_meaning(int v) {
    switch (v) {
    case 0: return "header intact, file current";
    case -1: return "the file cannot be opened for reading";
    case -2: return "the file is shorter than 232 bytes";
    case -3: return "2048 header bytes cannot be read";
    case -4: return "checksum mismatch";
    case -5: return "header intact, file closed (end change number set)";
    }
    return "unknown verdict";
}

const char *check_tracing_meaning(int v) {
    switch (v) {
    case 0: return "the last frame is well formed";
    case -1: return "the file cannot be opened for reading";
    case -2: return "the file is shorter than 232 bytes";
    case -3: return "the last 12 bytes cannot be read";
    case -4: return "the last 12 bytes are not a closer";
    case -5: return "the opener would start below offset 208";
    case -6: return "the opener cannot be read";
    case -7: return "opener and closer do not match";
    case -8: return "the opener's tba is not its own offset";
    case -9999: return "the file is empty";
    }
    return "unknown verdict";
}

namespace {

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool read_at(FILE *f, uint64_t off, void *dst, size_t n) {
    if (fseeko(f, static_cast<off_t>(off), SEEK_SET) != 0) return false;
    return fread(dst, 1, n, f) == n;
}

// Reads the header at offset 0; a checksum that fails on the first read is
// read once more after a moment, since a live writer may be rewriting it.
bool load_header(FILE *f, tracing_file_header &h) {
    if (!read_at(f, 0, &h, sizeof h)) return false;
    if (checksum_header(&h)) return true;
    const timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    tracing_file_header again;
    if (read_at(f, 0, &again, sizeof again) && checksum_header(&again)) h = again;
    return true;
}

std::string bracket_text(const tracing_record_bracket &b) {
    return fmt::format("index {}, flag 0x{:02x}, length {}, tba {}", b.index, b.flag, b.length, b.tba);
}

} // namespace

std::optional<tracing_file_header> read_header(const std::string &path) {
    File f(open_trace_read(path));
    if (!f) return std::nullopt;
    tracing_file_header h;
    if (!load_header(f.get(), h)) return std::nullopt;
    return h;
}

FileScan scan_file(const std::string &path, const ScanOptions &opt) {
    FileScan s;
    s.path = path;
    // Declared before the stream, which uses it until it is closed.
    constexpr size_t kBufferSize = 1 << 20;
    std::unique_ptr<char[]> buffer(new char[kBufferSize]);
    s.header_verdict = check_header(path.c_str());
    s.tracing_verdict = check_tracing(path.c_str());

    File f(open_trace_read(path));
    struct stat st;
    if (!f || fstat(fileno(f.get()), &st) != 0) {
        s.end = End::unreadable;
        s.problem = fmt::format("cannot open for reading: {}", open_failure(errno));
        return s;
    }
    if (!S_ISREG(st.st_mode)) {
        s.end = End::unreadable;
        s.problem = "not a regular file";
        return s;
    }
    s.size = static_cast<uint64_t>(st.st_size);
    setvbuf(f.get(), buffer.get(), _IOFBF, kBufferSize);

    // An empty file is what a writer creates before its first record.
    if (s.size == 0) return s;
    if (s.size < sizeof(tracing_file_header)) {
        s.end = End::incomplete;
        s.bad_offset = 0;
        s.problem = fmt::format("the file ends inside its header ({} of {} bytes)", s.size,
                                sizeof(tracing_file_header));
        return s;
    }
    if (!load_header(f.get(), s.header)) {
        s.end = End::unreadable;
        s.problem = fmt::format("cannot read the header: {}", strerror(errno));
        return s;
    }
    s.has_header = true;
    s.checksum_ok = checksum_header(&s.header);
    s.current = s.checksum_ok && dsn_unset(s.header.extract.end_commit_dsn);
    s.good_end = TRC_FIRST_FRAME_OFFSET;
    if (!s.checksum_ok) {
        s.end = End::damaged;
        s.bad_offset = 0;
        s.problem = "header checksum mismatch";
    }

    // The first problem among the frames.  After a bad header it is added
    // to the header's problem, which stays the first.
    const auto report = [&](End kind, uint64_t off, const std::string &what) {
        if (!s.checksum_ok) {
            s.problem += fmt::format("; frame at offset {}: {}", off, what);
            return;
        }
        s.end = kind;
        s.bad_offset = off;
        s.problem = what;
    };
    const auto bad = [&](uint64_t off, const std::string &what) { report(End::damaged, off, what); };
    // The file ends inside a frame: not written yet in a current file, cut
    // off in a closed one.
    const auto tail = [&](uint64_t off, const std::string &what) {
        if (s.current)
            report(End::incomplete, off, what);
        else
            report(End::damaged, off, s.checksum_ok ? what + " in a closed file" : what);
    };
    const auto read_error = [&](uint64_t off) {
        report(End::unreadable, off, fmt::format("read error at offset {}: {}", off, strerror(errno)));
    };

    if (fseeko(f.get(), TRC_FIRST_FRAME_OFFSET, SEEK_SET) != 0) {
        read_error(TRC_FIRST_FRAME_OFFSET);
        return s;
    }
    std::string body;
    uint64_t off = TRC_FIRST_FRAME_OFFSET;
    uint64_t reported = 0;
    while (off < s.size) {
        if (opt.stop && *opt.stop) break;
        if (opt.on_progress && off - reported >= (4u << 20)) {
            opt.on_progress(off);
            reported = off;
        }
        const uint64_t remain = s.size - off;
        Frame fr;
        fr.path = &s.path;
        fr.offset = off;
        if (remain < sizeof fr.opener) {
            tail(off, fmt::format("the file ends inside the opener of a frame ({} of {} bytes)", remain,
                                  sizeof fr.opener));
            break;
        }
        if (fread(&fr.opener, sizeof fr.opener, 1, f.get()) != 1) {
            read_error(off);
            break;
        }
        const tracing_record_bracket &o = fr.opener;
        if (o.flag != TRC_FLAG_OPENER) {
            bad(off, fmt::format("no opener: flag 0x{:02x} where '(' belongs ({})", o.flag, bracket_text(o)));
            break;
        }
        if (o.index <= 0) {
            bad(off, fmt::format("opener index {} is not positive", o.index));
            break;
        }
        if (o.tba != static_cast<uint32_t>(off)) {
            bad(off, fmt::format("opener tba {} is not the frame's offset", o.tba));
            break;
        }
        if (o.length == 0) {
            bad(off, "opener length 0: a frame holds at least one body byte");
            break;
        }
        const uint64_t frame_size = TRC_FRAME_OVERHEAD + uint64_t{o.length};
        if (frame_size > remain) {
            tail(off, fmt::format("the file ends inside a frame ({} of its {} bytes present)", remain, frame_size));
            break;
        }
        body.resize(o.length);
        if (fread(body.data(), 1, body.size(), f.get()) != body.size() ||
            fread(&fr.closer, sizeof fr.closer, 1, f.get()) != 1) {
            read_error(off);
            break;
        }
        const tracing_record_bracket &c = fr.closer;
        const uint64_t closer_at = off + sizeof o + o.length;
        if (c.flag != TRC_FLAG_CLOSER) {
            bad(off, fmt::format("no closer at offset {}: flag 0x{:02x} where ')' belongs", closer_at, c.flag));
            break;
        }
        if (c.index != o.index || c.length != o.length) {
            bad(off, fmt::format("brackets differ: opener {}; closer {}", bracket_text(o), bracket_text(c)));
            break;
        }
        if (c.tba != 0) {
            bad(off, fmt::format("closer tba {} where 0 belongs", c.tba));
            break;
        }
        fr.body = body;
        std::optional<zel::record> rec;
        if (opt.decode) {
            std::string why;
            rec = decode_body(body, &why);
            if (!rec) {
                bad(off, fmt::format("the body does not decode as a record: {}", why));
                break;
            }
            fr.rec = &*rec;
        }
        ++s.frames;
        s.good_end = off + frame_size;
        if (opt.on_frame) opt.on_frame(fr);
        off += frame_size;
    }
    if (opt.on_progress) opt.on_progress(off);
    return s;
}

namespace {

std::string seq_range(int from, int to) {
    return from == to ? fmt::format("file {} is missing", from) : fmt::format("files {} to {} are missing", from, to);
}

// A file with a later file beside it can no longer grow: an end that is
// still being written is damage there.
void not_newest(FileScan &f, int later) {
    if (f.size == 0) {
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
    const std::vector<TraceFile> list = list_trace(dir, alias);
    if (list.empty())
        throw Failure(kUsage, about(trace_file_path(dir, alias, 1), "no file of the trace in the directory"));

    uint64_t done = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        if (opt.stop && *opt.stop) {
            t.stopped = true;
            break;
        }
        ScanOptions o = opt;
        if (opt.on_progress) o.on_progress = [&](uint64_t n) { opt.on_progress(done + n); };
        t.seqs.push_back(list[i].seq);
        t.files.push_back(scan_file(list[i].path, o));
        done += t.files.back().size;
        if (opt.stop && *opt.stop) t.stopped = true;
    }

    if (t.seqs.front() != 1)
        t.notes.push_back(fmt::format("the oldest file is {}: files before it are not present (removed?)",
                                      t.seqs.front()));
    const size_t n = t.files.size();
    for (size_t i = 0; i < n; ++i) {
        FileScan &f = t.files[i];
        if (i > 0 && t.seqs[i] != t.seqs[i - 1] + 1)
            t.problems.push_back(seq_range(t.seqs[i - 1] + 1, t.seqs[i] - 1));
        if (i + 1 < n) {
            // A writer opens the next file before it closes the old one,
            // whose closed header reaches the disk when it is closed.
            const bool next_empty = i + 2 == n && t.files[i + 1].size == 0 && t.seqs[i + 1] == t.seqs[i] + 1;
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
        if (i > 0 && t.seqs[i] == t.seqs[i - 1] + 1) {
            const FileScan &p = t.files[i - 1];
            if (p.checksum_ok && f.checksum_ok && !p.current &&
                !dsn_equal(f.header.extract.begin_commit_dsn, p.header.extract.end_commit_dsn))
                t.problems.push_back(fmt::format("file {} begins at change number {}, file {} ends at {}", t.seqs[i],
                                                 dsn_text(f.header.extract.begin_commit_dsn), t.seqs[i - 1],
                                                 dsn_text(p.header.extract.end_commit_dsn)));
        }
    }
    if (!t.stopped && n > 0 && t.files.back().checksum_ok && !t.files.back().current)
        t.notes.push_back(fmt::format("the newest file {} is closed: the trace is finalised, or a rotation is "
                                      "about to create file {}",
                                      t.seqs.back(), t.seqs.back() + 1));
    return t;
}

void judge_single(FileScan &f) {
    const auto of = trace_of(f.path);
    if (!of) return;
    for (const TraceFile &other : list_trace(of->dir, of->alias)) {
        if (other.seq > of->seq) {
            not_newest(f, other.seq);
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
    default: return kDamaged;
    }
}

int trace_status(const TraceScan &t) {
    int status = t.problems.empty() ? kOk : kDamaged;
    for (const FileScan &f : t.files) {
        const int s = file_status(f);
        if (s == kDamaged) status = kDamaged;
        if (s == kIncomplete && status == kOk) status = kIncomplete;
    }
    if (t.rotation_in_progress && status == kOk) status = kIncomplete;
    return status;
}

} // namespace zeltrace
