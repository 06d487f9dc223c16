// zeltrace dump DIR ALIAS: print the records of a trace.
//
// Without --follow the files are read frame by frame, read-only, by the
// library's scanner from the starting point to the end of the newest file;
// the scan begins where the start is (tracing_scan_file_from), so the cost
// is that of what is printed, not of what lies before it.  The start is
// found without reading the trace in order: by change number the library's
// reader bisects, by time stamp the scanner's probes bisect (locate.h), and
// the last records are counted back from the end.  With --follow the
// library's reader reads from that start, waits at the end of the current
// file and moves on across rotations until interrupted (or until the
// window asked for ends).
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

#include "closest.h"
#include "command.h"
#include "follow.h"
#include "json_out.h"
#include "locate.h"
#include "record_print.h"
#include "scan.h"
#include "text.h"
#include "tracedir.h"

namespace zeltrace {
namespace {

struct Options {
    std::string dir, alias;
    std::optional<int> seq;
    std::string dsn;
    std::optional<long> record;
    std::optional<long> offset;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> schema, object, tx;
    std::optional<int> command;
    std::string at_dsn, until_dsn; // change numbers, high.wrap.base
    std::string since, until;      // time stamps or prefixes of one
    std::optional<std::uint64_t> last;
    bool follow = false;
    Output out;
    bool verbose = false;
};

std::string base_name(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The change number just before d (d itself for 0.0.0).
zel::dsn before(zel::dsn d) {
    if (d.base > 0) {
        --d.base;
    } else if (d.wrap > 0) {
        --d.wrap;
        d.base = UINT32_MAX;
    } else if (d.high > 0) {
        --d.high;
        d.wrap = d.base = UINT32_MAX;
    }
    return d;
}

// What the position and window options take of the records met in order:
// from the first transaction the change-number start asks for, up to the
// last one --until-dsn (or --at-dsn) allows, and records whose time stamp
// lies in [--since, --until).
class Window {
public:
    enum class Take { skip, keep, stop };

    explicit Window(const Options &o) {
        if (!o.dsn.empty()) after_ = zel::dsn::from_c(*parse_dsn(o.dsn));
        if (!o.at_dsn.empty()) at_least_ = until_dsn_ = zel::dsn::from_c(*parse_dsn(o.at_dsn));
        if (!o.until_dsn.empty()) until_dsn_ = zel::dsn::from_c(*parse_dsn(o.until_dsn));
        started_ = !after_ && !at_least_;
        since_ = o.since;
        until_ = o.until;
    }

    // Time stamps that go back: --until no longer ends the reading.
    void unordered() { ordered_ = false; }

    Take judge(const zel::record &r) {
        if (!started_) {
            if (r.tx_index != 0 || (after_ && r.commit_dsn <= *after_) || (at_least_ && r.commit_dsn < *at_least_))
                return Take::skip;
            started_ = true;
        }
        if (until_dsn_ && r.tx_index == 0 && r.commit_dsn > *until_dsn_) {
            stopped_at_ = r.commit_dsn;
            return Take::stop;
        }
        if (!until_.empty() && r.timestamp >= until_) return ordered_ ? Take::stop : Take::skip;
        if (!since_.empty() && r.timestamp < since_) return Take::skip;
        ++inside_;
        return Take::keep;
    }

    // Said when nothing at all lay inside the window.
    std::optional<std::string> empty_note(const Options &o) const {
        if (inside_ > 0) return std::nullopt;
        if (at_least_) {
            std::string s = fmt::format("no transaction of the trace committed at change number {}", at_least_->to_string());
            if (stopped_at_) s += fmt::format(" (the next one after it: {})", stopped_at_->to_string());
            return s;
        }
        std::vector<std::string> w;
        if (!o.dsn.empty()) w.push_back("--dsn " + o.dsn);
        if (!o.until_dsn.empty()) w.push_back("--until-dsn " + o.until_dsn);
        if (!since_.empty()) w.push_back("--since " + since_);
        if (!until_.empty()) w.push_back("--until " + until_);
        if (w.empty()) return std::nullopt;
        return fmt::format("no record of the trace lies in {}", fmt::join(w, " "));
    }

private:
    std::optional<zel::dsn> after_, at_least_, until_dsn_, stopped_at_;
    std::string since_, until_;
    bool started_ = true;
    bool ordered_ = true;
    uint64_t inside_ = 0;
};

// --object takes the object's name or SCHEMA.OBJECT, the form stats prints.
bool object_is(const zel::record &r, const std::string &want) {
    if (r.object == want) return true;
    return want.size() == r.schema.size() + 1 + r.object.size() && want.compare(0, r.schema.size(), r.schema) == 0 &&
           want[r.schema.size()] == '.' && want.compare(r.schema.size() + 1, std::string::npos, r.object) == 0;
}

bool any_filter(const Options &o) { return o.schema || o.object || o.command || o.tx; }

bool wanted(const Options &o, const zel::record &r) {
    return (!o.schema || r.schema == *o.schema) && (!o.object || object_is(r, *o.object)) &&
           (!o.command || r.command == *o.command) && (!o.tx || r.tx_id == *o.tx);
}

// What the records inside the window held while none matched the filters:
// enough to say which filter matched nothing and what lies nearest to it.
class Misses {
public:
    void add(const Options &o, const zel::record &r) {
        if (o.schema && r.schema == *o.schema) ++schema_hits_;
        if (o.object && object_is(r, *o.object)) ++object_hits_;
        if (o.command && r.command == *o.command) ++command_hits_;
        if (o.tx && r.tx_id == *o.tx) ++tx_hits_;
        if (o.schema) keep(schemas_, r.schema);
        if (o.object) keep(objects_, r.schema + "." + r.object);
        if (o.command) keep(commands_, r.command);
        if (o.tx) keep(txs_, r.tx_id);
    }

    void tell(const Options &o) const {
        std::vector<std::string> alone;
        const auto one = [&](bool given, const std::string &flag, uint64_t hits, const std::set<std::string> &held,
                             const char *what) {
            if (!given) return;
            if (hits > 0) {
                alone.push_back(fmt::format("{} {} record{}", flag, hits, hits == 1 ? "" : "s"));
                return;
            }
            const std::string asked = flag.substr(flag.find(' ') + 1);
            const std::vector<std::string> near = closest_names(asked, {held.begin(), held.end()});
            std::vector<std::string> shown;
            for (const std::string &n : near) shown.push_back(printable(n));
            complain(near.empty() ? fmt::format("no record matched {}", printable(flag))
                                  : fmt::format("no record matched {}; the {} nearest to it in the records read: {}",
                                                printable(flag), what, fmt::join(shown, ", ")));
        };
        one(o.schema.has_value(), "--schema " + o.schema.value_or(""), schema_hits_, schemas_, "schemas");
        one(o.object.has_value(), "--object " + o.object.value_or(""), object_hits_, objects_, "objects");
        if (o.command) {
            if (command_hits_ > 0) {
                alone.push_back(fmt::format("--command {} {} record{}", *o.command, command_hits_, command_hits_ == 1 ? "" : "s"));
            } else {
                std::vector<int> near(commands_.begin(), commands_.end());
                std::stable_sort(near.begin(), near.end(), [&](int a, int b) { return std::abs(a - *o.command) < std::abs(b - *o.command); });
                if (near.size() > 5) near.resize(5);
                complain(near.empty() ? fmt::format("no record matched --command {}", *o.command)
                                      : fmt::format("no record matched --command {}; the commands nearest to it in "
                                                    "the records read: {}",
                                                    *o.command, fmt::join(near, ", ")));
            }
        }
        one(o.tx.has_value(), "--tx " + o.tx.value_or(""), tx_hits_, txs_, "transaction ids");
        const size_t given = size_t{o.schema.has_value()} + o.object.has_value() + o.command.has_value() + o.tx.has_value();
        if (alone.size() == given && given > 1)
            complain(fmt::format("no record matched the filters together, though each alone matches: {}",
                                 printable(fmt::format("{}", fmt::join(alone, ", ")))));
    }

private:
    // Names kept for the message; a bound on them keeps a huge trace cheap.
    template <class T> static void keep(std::set<T> &s, const T &v) {
        if (s.size() < 10000) s.insert(v);
    }
    static void keep(std::set<int> &s, int v) {
        if (s.size() < 10000) s.insert(v);
    }
    uint64_t schema_hits_ = 0, object_hits_ = 0, command_hits_ = 0, tx_hits_ = 0;
    std::set<std::string> schemas_, objects_, txs_;
    std::set<int> commands_;
};

// The window, filters, the limit and the output format.
class Printer {
public:
    explicit Printer(const Options &o) : o_(o), window_(o) {
        if (o_.out.format == "text") fmt::print("{}", record_heading());
        if (o_.out.format == "json") fmt::print("[");
    }

    Window &window() { return window_; }
    bool done() const { return ended_ || (o_.limit && printed_ >= *o_.limit); }

    void print(const zel::record &r, const Position &at, const tracing_record_bracket &opener,
               const tracing_record_bracket &closer) {
        if (done()) return;
        switch (window_.judge(r)) {
        case Window::Take::skip: return;
        case Window::Take::stop: ended_ = true; return;
        case Window::Take::keep: break;
        }
        if (!wanted(o_, r)) {
            if (printed_ == 0 && any_filter(o_)) misses_.add(o_, r);
            return;
        }
        ++printed_;
        if (o_.out.format == "text") {
            fmt::print("{}", record_line(r, at));
            if (o_.verbose) fmt::print("{}", record_details(r, opener, closer));
        } else if (o_.out.format == "jsonl") {
            fmt::print("{}\n", record_json(r, &at).dump());
        } else {
            fmt::print("{}\n{}", printed_ == 1 ? "" : ",", record_json(r, &at).dump(2));
        }
        if (o_.follow) std::fflush(stdout);
    }

    void finish() {
        if (o_.out.format == "json") fmt::print("{}]\n", printed_ == 0 ? "" : "\n");
        std::fflush(stdout);
        if (printed_ > 0 || (o_.limit && *o_.limit == 0) || (o_.last && *o_.last == 0)) return;
        if (const std::optional<std::string> note = window_.empty_note(o_)) {
            complain(*note);
        } else if (any_filter(o_)) {
            misses_.tell(o_);
        }
    }

private:
    const Options &o_;
    Window window_;
    Misses misses_;
    uint64_t printed_ = 0;
    bool ended_ = false;
};

// Where reading starts: a file and an offset within it (0: its first
// frame).  exact: a frame must start right there (--offset); otherwise the
// scan goes on from the first frame at or after it.
struct Start {
    size_t file = 0;
    uint64_t offset = 0;
    bool exact = false;
};

// The record of a frame as stored (column values whole, zero bytes
// included), decoded by the library; the reader's copy otherwise.
zel::record stored_record(const zel::frame &f) {
    tracing_record r{};
    if (tracing_decode_body(f.body.data(), f.body.size(), TRC_SCAN_WHOLE_VALUES, &r) != TRC_FRAME_OK) return f.rec;
    zel::record out = zel::record::from_c(r);
    free(r.data);
    return out;
}

// The library's reader on the trace.  With wait_in, waits for a trace that
// the reader cannot open yet (no file, or no whole frame in the newest) and
// gives nothing when interrupted meanwhile.
std::optional<zel::reader> open_reader(const Options &o, DirWatch *wait_in) {
    bool told = false;
    for (;;) {
        if (wait_in != nullptr && interrupted) return std::nullopt;
        try {
            return zel::reader(o.dir, o.alias);
        } catch (const zel::error &e) {
            const std::string newest = trace_file_path(o.dir, o.alias, std::max(1, get_last_tracing_seq(o.dir.c_str(), o.alias.c_str())));
            if (wait_in == nullptr) {
                const int status = e.code() == ETRC_BLOCKADDR ? kIncomplete : kUsage;
                throw Failure(status, about(newest, fmt::format("the reader cannot open the trace: {}{}", e.message(),
                                                                e.code() == ETRC_BLOCKADDR
                                                                    ? " (the newest file holds no whole last frame yet)"
                                                                    : "")));
            }
            if (!told)
                note(about(newest, fmt::format("{}; waiting for the trace to have a whole frame", e.message())));
            told = true;
            wait_in->wait();
        }
    }
}

// The reader's stream position in its open file.
uint64_t reader_position(const zel::reader &rd) {
    const long p = ftell(rd.native()->fp);
    return p < 0 ? 0 : static_cast<uint64_t>(p);
}

// `exit`: the status the damage gives the run (none when following).
void complain_damage(const std::string &path, uint64_t offset, uint64_t length, const std::string &reason,
                     std::optional<int> exit) {
    complain(about(path, fmt::format("damaged at offset {} ({} byte{} passed over): {}; going on after it", offset,
                                     length, length == 1 ? "" : "s", reason)),
             exit);
}

// The files from start.file on, each scanned once; the list is the one the
// caller made, so a trace of many files costs one directory listing.
int dump_files(const Options &o, const std::vector<TraceFile> &files, Start start, bool time_ordered) {
    Printer out(o);
    if (!time_ordered) out.window().unordered();
    int status = kOk;
    volatile std::sig_atomic_t stop = 0;
    long frame_no = 0; // counted from the first frame read
    bool offset_found = !start.exact;
    for (size_t i = start.file; i < files.size() && !stop; ++i) {
        if (i > start.file && files[i].seq != files[i - 1].seq + 1) {
            complain(about(trace_file_path(o.dir, o.alias, files[i - 1].seq + 1),
                           "missing: the trace has a gap here; going on with the next file present"),
                     kDamaged);
            status = worse(status, kDamaged);
        }
        const Position base{base_name(files[i].path), files[i].seq, 0, 0, 0};
        ScanOptions opt;
        opt.stop = &stop;
        opt.whole_values = true;
        if (i == start.file) opt.from = start.offset;
        opt.on_frame = [&](const Frame &fr) {
            if (!offset_found) {
                // The first frame the scan finds: the one asked for, or none
                // starts there.
                if (fr.offset != start.offset) {
                    stop = 1;
                    return;
                }
                offset_found = true;
            }
            ++frame_no;
            if (o.record && frame_no < *o.record) return;
            Position at = base;
            at.offset = fr.offset;
            at.index = fr.opener.index;
            at.length = fr.opener.length;
            out.print(*fr.rec, at, fr.opener, fr.closer);
            if (out.done() || interrupted) stop = 1;
        };
        opt.on_damage = [&](const FileScan &f, const Span &d) {
            if (!offset_found) return;
            complain_damage(f.path, d.offset, d.length, d.reason, kDamaged);
        };
        FileScan f = scan_file(files[i].path, opt);
        if (i == start.file && !offset_found) {
            out.finish();
            throw Failure(kUsage, about(files[i].path, fmt::format("no frame starts at offset {}", start.offset)));
        }
        if (i + 1 < files.size() && f.end == End::incomplete) {
            // A file with a later one beside it no longer grows.
            f.end = End::damaged;
            f.problem += fmt::format(", and file {} follows it", files[i + 1].seq);
            complain(about(files[i].path, fmt::format("damaged at offset {}: {}", f.bad_offset, f.problem)), kDamaged);
        }
        if (!stop) {
            if (f.end == End::unreadable) complain(about(files[i].path, f.problem), kDamaged);
            if (f.end == End::incomplete && f.tail)
                complain(about(files[i].path, fmt::format("incomplete at offset {}: {}", f.tail->offset, f.tail->reason)),
                         kIncomplete);
            status = worse(status, file_status(f));
        }
    }
    out.finish();
    return status;
}

// The change number the library's reader bisects to: --dsn, or the one
// just before --at-dsn (none for 0.0.0: the trace from its start).
std::optional<zel::dsn> dsn_start(const Options &o) {
    if (!o.dsn.empty()) return zel::dsn::from_c(*parse_dsn(o.dsn));
    if (o.at_dsn.empty()) return std::nullopt;
    const zel::dsn at = zel::dsn::from_c(*parse_dsn(o.at_dsn));
    if (at == zel::dsn{}) return std::nullopt;
    return before(at);
}

struct Located {
    Start start;
    bool ordered = true; // time stamps in order as far as the bisection saw
    bool nothing = false; // the start lies past the end of the trace
};

// Where the options put the start, found without reading what lies before.
Located locate(const Options &o, const std::vector<TraceFile> &files) {
    Located l;
    if (o.seq) {
        const auto it = std::find_if(files.begin(), files.end(), [&](const TraceFile &f) { return f.seq == *o.seq; });
        if (it == files.end())
            throw Failure(kUsage, about(trace_file_path(o.dir, o.alias, *o.seq), "no such file in the trace"));
        l.start.file = static_cast<size_t>(it - files.begin());
        if (o.offset) {
            l.start.offset = static_cast<uint64_t>(*o.offset);
            l.start.exact = true;
        }
    } else if (const std::optional<zel::dsn> to = dsn_start(o)) {
        // The library's positioning: the file that holds the change number,
        // then the first transaction after it.
        zel::reader rd = std::move(*open_reader(o, nullptr));
        rd.bisect_dsn(*to);
        const int seq = rd.sequence();
        const uint64_t pos = reader_position(rd);
        const auto it = std::find_if(files.begin(), files.end(), [&](const TraceFile &f) { return f.seq == seq; });
        if (it == files.end()) { // the reader moved past the files listed: nothing older to print
            l.nothing = true;
            return l;
        }
        l.start.file = static_cast<size_t>(it - files.begin());
        const uint64_t size = file_size(it->path).value_or(0);
        if (pos >= size) {
            // Standing at the end of a file: what follows starts in the next one.
            if (l.start.file + 1 >= files.size()) {
                l.nothing = true;
                return l;
            }
            ++l.start.file;
        } else {
            l.start.offset = pos;
        }
    } else if (!o.since.empty()) {
        if (const std::optional<Place> p = bisect_time(files, o.since))
            l.start = {p->file, p->offset, false};
        else
            l.ordered = false; // time stamps go back: the walk from the start
    } else if (o.last) {
        const Place p = find_last(files, *o.last, any_filter(o), [&](const zel::record &r) { return wanted(o, r); });
        l.start = {p.file, p.offset, false};
    }
    // --until ends the reading at the first record at or after it, where a
    // bisection towards it finds the time stamps in order.
    if (!o.until.empty() && l.ordered && !bisect_time(files, o.until)) l.ordered = false;
    return l;
}

int dump_follow(const Options &o) {
    install_interrupt_handlers();
    if (!wait_for_directory(o.dir)) {
        Printer(o).finish();
        return kOk;
    }
    require_directory(o.dir);
    DirWatch watch(o.dir);
    std::optional<zel::reader> opened = open_reader(o, &watch);
    if (!opened) {
        Printer(o).finish();
        return kOk;
    }
    zel::reader &rd = *opened;
    std::optional<zel::frame> pending;
    bool time_ordered = true;
    std::vector<TraceFile> present;
    if (const std::optional<zel::dsn> to = dsn_start(o)) {
        rd.bisect_dsn(*to);
    } else if ((!o.since.empty() || o.last) && !(present = list_trace(o.dir, o.alias)).empty()) {
        const Located at = locate(o, present);
        time_ordered = at.ordered;
        if (at.start.file >= present.size()) {
            // Nothing to print of what is there: from the end of the newest file.
            (void)rd.seek_sequence(present.back().seq);
            rd.seek_offset(static_cast<long>(file_size(present.back().path).value_or(TRC_FIRST_FRAME_OFFSET)));
        } else {
            (void)rd.seek_sequence(present[at.start.file].seq);
            rd.seek_offset(static_cast<long>(std::max<uint64_t>(at.start.offset, TRC_FIRST_FRAME_OFFSET)));
        }
    } else {
        // The oldest file present, also when a gap keeps the walk back from
        // the newest file from reaching it.
        rd.search_file(zel::dsn::unset()); // no file holds it: ends on the oldest file it reaches
        const std::vector<TraceFile> present = list_trace(o.dir, o.alias);
        if (!present.empty() && present.front().seq < rd.sequence()) (void)rd.seek_sequence(present.front().seq);
        rd.seek_offset(TRC_FIRST_FRAME_OFFSET);
        if (o.seq) {
            if (rd.sequence() > *o.seq)
                throw Failure(kDamaged, about(trace_file_path(o.dir, o.alias, *o.seq),
                                              fmt::format("the reader cannot reach this file: it goes back to "
                                                          "file {} only (a gap or a bad header before it)",
                                                          rd.sequence())));
            while (rd.sequence() < *o.seq && !interrupted) {
                zel::read_result got = rd.read_frame();
                if (got.what == zel::read_result::kind::record) {
                    pending = std::move(got.frame);
                } else if (got.what == zel::read_result::kind::gap) {
                    if (rd.pass_gap() == 0) watch.wait();
                } else if (got.what != zel::read_result::kind::damage) {
                    watch.wait();
                }
            }
            if (pending && rd.sequence() != *o.seq) pending.reset();
        }
        if (o.offset) {
            pending.reset();
            rd.seek_offset(*o.offset);
        }
        if (o.record) {
            pending.reset();
            rd.seek_record(*o.record);
        }
    }
    Printer out(o);
    if (!time_ordered) out.window().unordered();
    while (!interrupted && !out.done()) {
        zel::read_result got;
        if (pending) {
            got.what = zel::read_result::kind::record;
            got.frame = std::move(pending);
            pending.reset();
        } else {
            got = rd.read_frame();
        }
        switch (got.what) {
        case zel::read_result::kind::record: {
            const zel::frame &f = *got.frame;
            // Where the frame lies (its tba may be shifted: bytes inserted or
            // removed before it).
            const uint64_t offset = static_cast<uint64_t>(f.end) - TRC_FRAME_OVERHEAD - f.opener.length;
            const Position at{base_name(rd.path()), rd.sequence(), offset, f.opener.index, f.opener.length};
            out.print(stored_record(f), at, f.opener, f.closer);
            break;
        }
        case zel::read_result::kind::damage:
            complain_damage(got.damage.path, static_cast<uint64_t>(got.damage.offset),
                            static_cast<uint64_t>(got.damage.length), got.damage.reason, std::nullopt);
            break;
        case zel::read_result::kind::gap:
            complain(about(trace_file_path(o.dir, o.alias, got.gap.after + 1),
                           got.gap.next == got.gap.after + 2
                               ? fmt::format("missing (deleted?): the trace has a gap here; going on with file {}",
                                             got.gap.next)
                               : fmt::format("missing, and files up to {} with it: the trace has a gap here; going "
                                             "on with file {}",
                                             got.gap.next - 1, got.gap.next)));
            if (rd.pass_gap() == 0) watch.wait();
            break;
        case zel::read_result::kind::nothing_new:
        case zel::read_result::kind::end_of_trace: watch.wait(); break;
        }
    }
    out.finish();
    return kOk;
}

void check_time(const std::string &flag, const std::string &value, const std::vector<TraceFile> &files) {
    if (value.empty()) return;
    const std::optional<std::string> sample = first_timestamp(files);
    if (!sample || time_shape_fits(value, *sample)) return;
    const size_t minute = std::min<size_t>(sample->size(), 16);
    throw Failure(kUsage, fmt::format("{} {}: the trace's time stamps look like {}; give one in that form or the "
                                      "start of one, as {}",
                                      flag, printable(value), printable(*sample), printable(sample->substr(0, minute))));
}

int run(const Options &o) {
    if (o.out.format != "text" && o.out.format != "json" && o.out.format != "jsonl")
        throw Failure(kUsage, fmt::format("--format {}: choose text, json or jsonl", o.out.format));
    for (const auto &[flag, value] : {std::pair<const char *, const std::string &>{"--dsn", o.dsn},
                                      {"--at-dsn", o.at_dsn},
                                      {"--until-dsn", o.until_dsn}})
        if (!value.empty() && !parse_dsn(value))
            throw Failure(kUsage, fmt::format("{} {}: a change number is high.wrap.base", flag, value));
    if (!o.dsn.empty() && (o.seq || o.offset || o.record))
        throw Failure(kUsage, "--dsn positions by itself: leave out --seq, --offset and --record");
    {
        // One way to choose the start.
        std::vector<std::string> starts;
        if (o.seq || o.offset || o.record) starts.push_back("--seq");
        if (!o.dsn.empty()) starts.push_back("--dsn");
        if (!o.at_dsn.empty()) starts.push_back("--at-dsn");
        if (!o.since.empty()) starts.push_back("--since");
        if (o.last) starts.push_back("--last");
        if (starts.size() > 1)
            throw Failure(kUsage, fmt::format("{} and {} both choose where to start: give one of them", starts[0], starts[1]));
        if (!o.at_dsn.empty() && !o.until_dsn.empty())
            throw Failure(kUsage, "--at-dsn gives its own end: leave out --until-dsn");
        if (o.last && (!o.until.empty() || !o.until_dsn.empty()))
            throw Failure(kUsage, "--last counts back from the end of the trace: leave out --until and --until-dsn");
        if (o.since.size() > 0 && o.until.size() > 0 && o.until <= o.since)
            throw Failure(kUsage, fmt::format("--since {} --until {}: the window [since, until) holds no time",
                                              printable(o.since), printable(o.until)));
    }
    if (o.offset && !o.seq) throw Failure(kUsage, "--offset needs --seq: an offset is within one file");
    if (o.offset && o.record) throw Failure(kUsage, "give --offset or --record, not both");
    if (o.offset && *o.offset < TRC_FIRST_FRAME_OFFSET)
        throw Failure(kUsage, fmt::format("--offset {}: frames start at offset {}", *o.offset, TRC_FIRST_FRAME_OFFSET));

    // Following may begin before the writer has made the directory or
    // written anything.
    if (o.follow) {
        struct stat st;
        if (stat(o.dir.c_str(), &st) == 0) {
            if (const std::vector<TraceFile> present = list_trace(o.dir, o.alias); !present.empty()) {
                check_time("--since", o.since, present);
                check_time("--until", o.until, present);
            }
        }
        return dump_follow(o);
    }
    require_directory(o.dir);
    const std::vector<TraceFile> files = require_trace(o.dir, o.alias);
    check_time("--since", o.since, files);
    check_time("--until", o.until, files);
    const Located at = locate(o, files);
    if (at.nothing) {
        Printer(o).finish();
        return kOk;
    }
    return dump_files(o, files, at.start, at.ordered);
}

} // namespace

void register_dump(CLI::App &app, Context &ctx) {
    auto o = std::make_shared<Options>();
    CLI::App *sub = app.add_subcommand("dump", "Print the records of a trace, from its oldest file on or from where "
                                               "the options put the start; --follow keeps reading as a writer appends");
    sub->add_option("DIR", o->dir, "trace directory")->required();
    sub->add_option("ALIAS", o->alias, "trace alias")->required();
    sub->add_option("--seq", o->seq, "start at the file with this sequence number");
    sub->add_option("--dsn", o->dsn, "start at the first transaction after this change number (high.wrap.base)");
    sub->add_option("--at-dsn", o->at_dsn, "only the transactions whose commit change number is this one");
    sub->add_option("--until-dsn", o->until_dsn,
                    "stop after the last transaction whose commit change number is at most this one");
    sub->add_option("--since", o->since,
                    "only records whose time stamp is this one or later (the trace's form, or the start of it, as "
                    "\"2026-12-25 10:00\"); the start is found by bisection");
    sub->add_option("--until", o->until, "only records whose time stamp is before this one (form as --since)");
    add_count(sub, "--last", o->last, "the last N records (that pass the filters), found from the end of the trace");
    sub->add_option("--record", o->record, "start at the N-th frame (from 1) of the starting file, counting on into later files");
    sub->add_option("--offset", o->offset, "start at the frame at this byte offset of the --seq file");
    add_count(sub, "--limit", o->limit, "print at most N records");
    sub->add_option("--schema", o->schema, "only records of this schema");
    sub->add_option("--object", o->object, "only records of this object: OBJECT, or SCHEMA.OBJECT as stats prints it");
    sub->add_option("--command", o->command, "only records with this command code");
    sub->add_option("--tx", o->tx, "only records of this transaction id");
    sub->add_flag("-f,--follow", o->follow, "keep reading as a writer appends and rotates, until interrupted");
    add_output(sub, o->out);
    sub->add_flag("-v,--verbose", o->verbose, "text: add the column values and the bracket fields");
    sub->callback([o, &ctx] { ctx.status = run(*o); });
}

} // namespace zeltrace
