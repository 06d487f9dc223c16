// zel::subscriber: rebuilds a trace from its stream.  The files are the
// subscriber's only state: a session finds in them where it stands (the
// newest file, its last whole frame, whether it is closed), looks up the
// first stream message they do not hold, and applies the stream from
// there with an ordered consumer.  A file is written the way the writer
// writes one: created empty, its header, its frames appended whole, then
// its closed header in place; the next file is created only after that.
#include <memory>
#include <zel/replication.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "access.h"
#include "connection.h"
#include "paced_loop.h"
#include "fileheader.h"
#include "layout.h"

namespace zel {

using namespace zel_nats;

namespace {

// The least time between two reads of the connection's socket while a
// stream of messages keeps coming (see PacedLoop): at most this much more
// between a message and its frame in the rebuilt trace.
constexpr int kPaceMs = 20;

// Pending frames are written once they reach this many bytes, also within
// a round (a backlog being caught up).
constexpr std::size_t kPendingMax = 256 * 1024;

// Applied messages kept before they are destroyed together (see session()).
constexpr std::size_t kSpentMax = 256;

// Trace files get the mode the library's writer gives them.
constexpr mode_t kTraceMode = 0644;

struct SubFree {
    void operator()(natsSubscription *s) const noexcept { natsSubscription_Destroy(s); }
};
using SubPtr = std::unique_ptr<natsSubscription, SubFree>;

// The failure as the system gives it (ENOSPC says "No space left on
// device"), named once.
[[noreturn]] void io_failure(const std::string &path, const char *what) {
    const int e = errno != 0 ? errno : EIO;
    throw error(e, path + ": " + what);
}

// A trace file that trace_file_open would not open: what is in the way.
[[noreturn]] void open_failure(const std::string &path, const char *what) {
    if (errno == EINVAL) throw error(EPROTO, path + ": not a regular file; left alone");
    if (errno == EEXIST) throw error(EPROTO, path + ": something is in the way of the file to create; left alone");
    io_failure(path, what);
}

// JetStream errors that no retry cures: the request itself is refused (a
// filter outside the stream's subjects, a consumer configuration the
// server does not take).
bool refused_for_good(jsErrCode e) {
    const int c = static_cast<int>(e);
    if (c >= 10078 && c <= 10103) return true; // consumer configuration
    switch (c) {
    case 10016: case 10017: case 10018: case 10019: case 10020: // durable names
    case 10052:                                                 // invalid configuration
    case 10106: case 10107: case 10108: case 10112: case 10114:
    case 10115: case 10116: case 10121: case 10125: case 10126:
        return true;
    default:
        return false;
    }
}

// The bytes of data[0, n) written at offset at: n, or fewer with errno
// telling why the rest was not.
std::size_t write_most(int fd, const void *data, std::size_t n, off_t at) {
    const char *p = static_cast<const char *>(data);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::pwrite(fd, p + done, n - done, at + static_cast<off_t>(done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
    }
    return done;
}

bool write_all(int fd, const void *data, std::size_t n, off_t at) { return write_most(fd, data, n, at) == n; }

// The stream sequence in a consumer's acknowledgement subject, read in
// place: "$JS.ACK.STREAM.CONSUMER.DELIVERED.SSEQ.CSEQ.TIME.PENDING", or with
// a domain and an account hash in front (and a token after) from newer
// servers.  0 when the subject has neither form.
std::uint64_t ack_stream_seq(const char *reply) {
    static constexpr char kAck[] = "$JS.ACK.";
    if (reply == nullptr || std::strncmp(reply, kAck, sizeof kAck - 1) != 0) return 0;
    const char *tok[12];
    std::size_t len[12];
    int n = 0;
    for (const char *p = reply + sizeof kAck - 1;;) {
        const char *dot = std::strchr(p, '.');
        const std::size_t l = dot != nullptr ? static_cast<std::size_t>(dot - p) : std::strlen(p);
        if (l == 0 || n == 12) return 0;
        tok[n] = p;
        len[n++] = l;
        if (dot == nullptr) break;
        p = dot + 1;
    }
    const int at = n == 7 ? 3 : n == 11 || n == 12 ? 5 : -1;
    if (at < 0 || len[at] > 19) return 0;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < len[at]; ++i) {
        const char c = tok[at][i];
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// The client's reading of the same subject (it allocates its parts).
std::uint64_t meta_stream_seq(natsMsg *m) {
    jsMsgMetaData *md = nullptr;
    std::uint64_t seq = 0;
    if (natsMsg_GetMetaData(&md, m) == NATS_OK && md != nullptr) seq = md->Sequence.Stream;
    jsMsgMetaData_Destroy(md);
    return seq;
}

// A consumer's message by its acknowledgement subject; one fetched by
// sequence (js_GetMsg) by its own.
std::uint64_t stream_seq(natsMsg *m) {
    if (const std::uint64_t v = ack_stream_seq(natsMsg_GetReply(m)); v != 0) {
        assert(v == meta_stream_seq(m));
        return v;
    }
    const std::uint64_t seq = meta_stream_seq(m);
    return seq != 0 ? seq : natsMsg_GetSequence(m);
}

} // namespace

struct subscriber::impl {
    std::string dir, alias;
    subscriber_options o;
    std::string filter, marker;

    mutable std::mutex mu;
    subscriber_stats st;

    // The connection's event loop, made with it and outliving it.
    std::unique_ptr<PacedLoop> loop;
    std::unique_ptr<Connection> conn;
    int marker_fd = -1;
    std::string marker_text; // what the origin file holds for this stream
    bool origin_ok = false;  // and holds it already

    // The newest file of the rebuilt trace.
    std::int32_t cur = 0;
    int fd = -1;
    std::uint64_t size = 0;
    bool closed = false;
    std::uint64_t skipped = 0; // damaged source bytes reported for this file
    std::uint64_t seq_ = 0;    // stream sequence of the message being applied

    // The frames of the current file that are applied but not yet
    // written, ending at size (the file's end as the checks see it): the
    // file itself ends at size - pending.size(), after a whole frame.
    // write_pending() appends them in one write; it runs before the header
    // is written, when a round of messages ends and before a session
    // ends, also by a failure, so the files hold every message applied
    // before a refused one.
    std::vector<char> pending;
    std::vector<std::size_t> pending_ends; // where each pending frame ends in it

    // Decodes record bodies for the checks; its column array (malloc'd,
    // grown by the library) is reused and freed with the subscriber.
    mutable tracing_record_view view{};

    impl(std::string d, std::string a, subscriber_options opts)
        : dir(std::move(d)), alias(std::move(a)), o(std::move(opts)) {
        if (o.servers.empty()) throw error(EINVAL, "subscriber: no server given");
        check_access("subscriber", o.servers, o.access);
        // An empty prefix: the one of the stream's subjects (PREFIX.ALIAS.>).
        if (!o.prefix.empty() && !valid_prefix(o.prefix))
            throw error(EINVAL, "subscriber: subject prefix \"" + o.prefix + "\" is not a subject");
        if (!valid_stream_name(o.stream)) throw error(EINVAL, "subscriber: \"" + o.stream + "\" is not a stream name");
        if (alias.empty() || alias.size() >= TRC_ALIAS_MAX) throw error(EINVAL, "subscriber: bad alias");
        if (!o.prefix.empty()) filter = o.prefix + "." + subject_token(alias) + ".>";
        marker = dir + "/." + alias + ".origin";
    }

    ~impl() {
        std::free(view.cols);
        close_file();
        if (marker_fd >= 0) ::close(marker_fd);
    }

    void tell(const std::string &what) {
        if (o.report) o.report(what);
    }

    std::string path_of(std::int32_t seq) const { return trace_path(dir, alias, seq); }

    void close_file() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    // ---- the stream and its subjects --------------------------------------------

    // The filter of this trace in the stream: PREFIX.ALIAS.> as the stream
    // takes it.  Without a prefix given, the stream's subject that ends in
    // ALIAS.> gives it (one stream carries one trace); with one, the stream
    // must take exactly that.
    void take_subjects(const jsStreamInfo &si) {
        const std::string tail = "." + subject_token(alias) + ".>";
        std::vector<std::string> subjects, fitting;
        for (int i = 0; si.Config != nullptr && i < si.Config->SubjectsLen; ++i) {
            const std::string subj = si.Config->Subjects[i] != nullptr ? si.Config->Subjects[i] : "";
            subjects.push_back(subj);
            if (subj.size() > tail.size() && subj.compare(subj.size() - tail.size(), tail.size(), tail) == 0 &&
                valid_prefix(subj.substr(0, subj.size() - tail.size())))
                fitting.push_back(subj);
        }
        std::string listed;
        for (const std::string &subj : subjects) listed += (listed.empty() ? "" : ", ") + subj;
        if (listed.empty()) listed = "none";
        if (!o.prefix.empty()) {
            const std::string want = o.prefix + tail;
            for (const std::string &subj : subjects)
                if (subj == want) return;
            throw error(EPROTO, "stream " + o.stream + " does not take the subjects " + want + " (its subjects: " +
                                    listed + "); it carries another trace, or the trace under another prefix");
        }
        if (fitting.size() != 1)
            throw error(EPROTO, "stream " + o.stream + " carries no trace " + alias + " (its subjects: " + listed +
                                    "; a stream of trace " + alias + " takes PREFIX" + tail + ")");
        if (filter != fitting.front()) {
            filter = fitting.front();
            tell("stream " + o.stream + ": trace " + alias + " under the subjects " + filter);
        }
    }

    // ---- the directory belongs to this stream --------------------------------

    std::string origin_text(const jsStreamInfo &si) const {
        return "stream " + o.stream + "\nsubjects " + filter + "\ncreated " + std::to_string(si.Created) + "\n";
    }

    // The value of one line ("key value") of an origin file's text.
    static std::string origin_line(const std::string &text, const std::string &key) {
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t nl = text.find('\n', at);
            if (nl == std::string::npos) nl = text.size();
            if (text.compare(at, key.size() + 1, key + " ") == 0) return text.substr(at + key.size() + 1, nl - at - key.size() - 1);
            at = nl + 1;
        }
        return std::string();
    }

    // Takes the directory for this stream: the origin file names the stream
    // (by name, subjects and creation time) and is locked while run() works.
    // The origin of a directory without a trace yet is written when the
    // first file is created (write_origin).
    void claim(const jsStreamInfo &si) {
        if (marker_fd >= 0) return;
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) io_failure(dir, "cannot create the directory");
        const std::string want = origin_text(si);
        // Never blocks in open (a FIFO there) and never follows a link.
        const int f = ::open(marker.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kTraceMode);
        if (f < 0) io_failure(marker, "cannot open");
        struct stat sb {};
        if (::fstat(f, &sb) != 0 || !S_ISREG(sb.st_mode)) {
            ::close(f);
            throw error(EEXIST, marker + ": not a regular file; refusing to write into " + dir);
        }
        (void)::fchmod(f, kTraceMode);
        if (::flock(f, LOCK_EX | LOCK_NB) != 0) {
            ::close(f);
            throw error(EEXIST, marker + ": another subscriber is rebuilding this trace");
        }
        char buf[1024];
        const ssize_t n = ::pread(f, buf, sizeof buf, 0);
        const std::string have = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
        origin_ok = have == want;
        if (!origin_ok) {
            const int newest = get_last_tracing_seq(dir.c_str(), alias.c_str());
            if (newest > 0 || have.find('\n') != std::string::npos) {
                ::close(f);
                std::string why;
                if (have.find('\n') == std::string::npos) {
                    why = "it has no origin file " + marker;
                } else if (origin_line(have, "stream") != o.stream) {
                    why = marker + " names the stream " + origin_line(have, "stream");
                } else if (origin_line(have, "subjects") != filter) {
                    why = marker + " names the subjects " + origin_line(have, "subjects") + ", the stream carries it under " + filter;
                } else {
                    why = marker + " names a stream " + o.stream + " created at " + origin_line(have, "created") +
                          ", this one was created at " + std::to_string(si.Created) + " (deleted and made again)";
                }
                throw error(EEXIST, dir + ": the trace " + alias + " there was not built from stream " + o.stream + ": " +
                                        why + "; refusing to write into it");
            }
        }
        marker_fd = f;
        marker_text = want;
    }

    // Writes the origin before the first file of the trace is created (an
    // origin left unfinished by a killed run is written again).
    void write_origin() {
        if (origin_ok) return;
        errno = 0;
        if (::ftruncate(marker_fd, 0) != 0 || !write_all(marker_fd, marker_text.data(), marker_text.size(), 0) ||
            ::fsync(marker_fd) != 0) {
            const int e = errno;
            (void)::ftruncate(marker_fd, 0);
            errno = e;
            io_failure(marker, "cannot write");
        }
        origin_ok = true;
    }

    // ---- where the files stand -------------------------------------------------

    // Opens the newest file and learns its state.  A newest file without a
    // whole header (killed while creating it) is emptied, to be given its
    // header again from the stream: it keeps its inode, so a reader that
    // has it open already sees it grow.
    void scan_files() {
        close_file();
        cur = 0;
        size = 0;
        closed = false;
        skipped = 0;
        const int newest = get_last_tracing_seq(dir.c_str(), alias.c_str());
        if (newest <= 0) return;
        const std::string path = path_of(newest);
        fd = trace_file_open(path.c_str(), O_RDWR);
        if (fd < 0) open_failure(path, "cannot open");
        cur = newest;
        const std::optional<tracing_file_header> h = read_header(path);
        if (!h) {
            if (::ftruncate(fd, 0) != 0) io_failure(path, "cannot empty the unfinished file");
            tell(path + ": emptied, its header was not whole");
            return;
        }
        struct stat sb {};
        if (::fstat(fd, &sb) != 0) io_failure(path, "cannot examine");
        size = static_cast<std::uint64_t>(sb.st_size);
        closed = tracing_header_closed(&*h) == 1;
        keep_sound_frames(path);
    }

    // The frames of the newest file as the library's scanner judges them.
    // The files only ever grow by whole messages, so damage in them is
    // damage done to them since (a disk, a person): in a file still being
    // rebuilt everything from the first damaged span on is cut, to come
    // again from the stream byte for byte; a closed file is left alone
    // and the run refused, since the stream goes on past it.
    void keep_sound_frames(const std::string &path) {
        if (size <= TRC_HEADER_SIZE) return;
        errno = 0;
        std::unique_ptr<tracing_scanner, void (*)(tracing_scanner *)> sc(tracing_scan_file(path.c_str(), 0),
                                                                          tracing_scan_free);
        if (!sc) {
            if (errno == 0) errno = EIO;
            io_failure(path, "cannot scan its frames");
        }
        std::uint64_t good_end = TRC_HEADER_SIZE;
        tracing_scan_item it;
        for (;;) {
            const int k = tracing_scan_next(sc.get(), &it);
            if (k == TRC_SCAN_FRAME) {
                good_end = static_cast<std::uint64_t>(it.offset + it.length);
                continue;
            }
            if (k == TRC_SCAN_FILE) continue;
            if (k == TRC_SCAN_END || k == TRC_SCAN_INCOMPLETE) return; // an incomplete tail: resume() cuts it
            const std::string why = it.damage.reason != nullptr ? it.damage.reason : "unreadable";
            const std::string at = "damaged at offset " + std::to_string(it.offset) + " (" + why + ")";
            if (closed || k == TRC_SCAN_ERROR)
                throw error(EPROTO, path + ": " + at + "; the rebuilt trace cannot be continued: rebuild it "
                                    "into a new directory (zeltrace check " + dir + " " + alias + " names the damage)");
            errno = 0;
            if (::ftruncate(fd, static_cast<off_t>(good_end)) != 0) io_failure(path, "cannot cut the damaged frames");
            tell(path + ": " + at + "; cut back to offset " + std::to_string(good_end) +
                 ", the end of the last sound frame before it; the rest comes again from the stream");
            size = good_end;
            return;
        }
    }

    MsgPtr get_msg(std::uint64_t seq) {
        natsMsg *m = nullptr;
        jsErrCode e = static_cast<jsErrCode>(0);
        const natsStatus s = js_GetMsg(&m, conn->js(), o.stream.c_str(), seq, nullptr, &e);
        if (s != NATS_OK) transient("message " + std::to_string(seq) + " of stream " + o.stream, s, e);
        return MsgPtr(m);
    }

    Meta meta_of(natsMsg *m, std::uint64_t seq) {
        std::string why;
        const std::optional<Meta> meta = read_meta(m, &why);
        const char *subject = natsMsg_GetSubject(m);
        // The filter without its ">": PREFIX.ALIAS.
        const std::size_t plen = filter.size() - 1;
        if (subject == nullptr || std::strncmp(subject, filter.data(), plen) != 0)
            throw error(EPROTO, "stream " + o.stream + ": message " + std::to_string(seq) + " is not one of trace " +
                                    alias + " (one stream carries one trace)");
        if (!meta) refuse(seq, why);
        // Nothing of a message is written before its payload is shown to be
        // the one its publisher sent.
        if (!payload_intact(m, *meta))
            refuse(seq, meta->has_crc32c
                            ? "its payload's CRC32C is " +
                                  crc32c_text(tracing_crc32c(0, natsMsg_GetData(m),
                                                             static_cast<std::size_t>(natsMsg_GetDataLength(m)))) +
                                  ", its Zel-Crc32c header says " + crc32c_text(meta->crc32c)
                            : std::string("it has no valid Zel-Crc32c header"));
        return *meta;
    }

    // A message that the rebuilt trace cannot take: nothing of it is written.
    [[noreturn]] void refuse(std::uint64_t seq, const std::string &why) const {
        throw error(EPROTO, "stream " + o.stream + ": message " + std::to_string(seq) + " refused, nothing of it written: " +
                                why);
    }

    // What the library's codec says of a message's payload: a record body
    // the reader takes as a record, a header that verifies and fits the
    // file it names.  Empty when the message is sound.
    std::string unsound(natsMsg *msg, const Meta &m) const {
        const char *data = natsMsg_GetData(msg);
        if (m.kind == Kind::record) {
            // The reader's verdict (tracing_decode_body's), into a view
            // whose column array is reused from message to message.
            const int v = tracing_decode_view(data, static_cast<std::size_t>(m.length), &view);
            if (v == TRC_FRAME_OK) return std::string();
            if (v == TRC_DECODE_NOMEM) throw std::bad_alloc();
            return std::string("its body is not a record (") + tracing_verdict_text(v) + ")";
        }
        tracing_file_header h;
        std::memcpy(&h, data, sizeof h);
        if (!checksum_header(&h)) return "its file header does not verify (checksum)";
        if (m.kind == Kind::begin && tracing_header_closed(&h) == 1) return "a begin message holding the header of a closed file";
        if (m.kind == Kind::end && tracing_header_closed(&h) != 1) return "an end message holding the header of a current file";
        const std::size_t alen = ::strnlen(h.extract.alias, sizeof h.extract.alias);
        if (alen > 0 && (alen == sizeof h.extract.alias || std::string(h.extract.alias, alen) != alias))
            return "its header is the header of trace " + std::string(h.extract.alias, alen) + ", not of " + alias;
        // The path the writer gave the file names its sequence number.
        const std::size_t flen = ::strnlen(h.meta.filename, sizeof h.meta.filename);
        if (flen > 0 && flen + 1 < sizeof h.meta.filename) {
            const std::string path(h.meta.filename, flen);
            const std::size_t slash = path.rfind('/');
            const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
            const int named = tracing_file_seq(base.c_str(), alias.c_str());
            if (named != 0 && named != m.file)
                return "its header is the header of file " + std::to_string(named) + " (" + base + "), not of file " +
                       std::to_string(m.file);
        }
        if (m.kind == Kind::end && fd >= 0 && m.file == cur) {
            tracing_file_header mine;
            if (::pread(fd, &mine, sizeof mine, 0) == static_cast<ssize_t>(sizeof mine) &&
                std::memcmp(mine.meta.filename, h.meta.filename, sizeof h.meta.filename) != 0)
                return "its header names another file than the header of " + path_of(cur);
        }
        return std::string();
    }

    // Do the files hold what this message brings?  True for a prefix of
    // the stream, false from the first message they lack.
    bool held(const Meta &m) const {
        if (cur == 0 || m.file > cur) return false;
        if (m.file < cur) return true;
        switch (m.kind) {
        case Kind::begin: return size >= TRC_HEADER_SIZE;
        case Kind::record: return closed || m.end() <= size;
        case Kind::end: return closed;
        }
        return false;
    }

    // The first stream sequence to apply; cuts an incomplete tail.
    std::uint64_t resume(const jsStreamInfo &si) {
        const std::uint64_t first = si.State.Msgs == 0 ? si.State.LastSeq + 1 : si.State.FirstSeq;
        const std::uint64_t last = si.State.LastSeq;
        if (cur == 0) return first;
        std::uint64_t lo = first, hi = last + 1; // the answer lies in [lo, hi]
        std::uint64_t whole = TRC_HEADER_SIZE;   // end of the last frame held
        while (lo < hi) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            MsgPtr m = get_msg(mid);
            const Meta meta = meta_of(m.get(), mid);
            if (held(meta)) {
                if (meta.file == cur) whole = std::max(whole, meta.end());
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        if (lo > first) {
            // The last message the files hold must be where they end: of
            // the newest file (its end when it is closed), or the end of an
            // earlier one while the newest is still empty.  Anything else
            // is a stream that goes back.
            MsgPtr m = get_msg(lo - 1);
            const Meta meta = meta_of(m.get(), lo - 1);
            const bool fits = size == 0 ? meta.file < cur && meta.kind == Kind::end
                                        : meta.file == cur && (!closed || (meta.kind == Kind::end && meta.end() == size));
            if (!fits)
                refuse(lo - 1, std::string(kind_name(meta.kind)) + " message of file " + std::to_string(meta.file) +
                                   " out of sequence: the files end in " + path_of(cur) + " (the stream goes back)");
            if (!closed && meta.file == cur) whole = meta.end();
        }
        if (!closed && size > whole) {
            if (::ftruncate(fd, static_cast<off_t>(whole)) != 0) io_failure(path_of(cur), "cannot cut the incomplete tail");
            tell(path_of(cur) + ": incomplete tail of " + std::to_string(size - whole) + " bytes cut at offset " +
                 std::to_string(whole));
            size = whole;
        }
        return lo;
    }

    // ---- applying messages -------------------------------------------------------

    [[noreturn]] void gap(const Meta &m, const std::string &why) const {
        refuse(seq_, std::string(kind_name(m.kind)) + " message of file " + std::to_string(m.file) + " at offset " +
                         std::to_string(m.offset) + " does not continue " +
                         (cur == 0 ? std::string("an empty trace") : path_of(cur)) + ": " + why);
    }

    // After a failed write: the file back to what it held before, so that
    // no torn frame or header stays behind; then the failure.
    [[noreturn]] void write_failed(const std::string &path, const char *what, std::uint64_t keep) {
        const int e = errno != 0 ? errno : EIO;
        if (fd >= 0) (void)::ftruncate(fd, static_cast<off_t>(keep));
        errno = e;
        io_failure(path, what);
    }

    // Appends the pending frames in one write: a reader of the file sees
    // them whole, or the last of them as an incomplete tail.  A write that
    // fails part way leaves the frames it wrote whole and cuts the rest.
    void write_pending() {
        if (pending.empty()) return;
        const std::uint64_t at = size - pending.size();
        errno = 0;
        const std::size_t done = write_most(fd, pending.data(), pending.size(), static_cast<off_t>(at));
        const int failure = errno;
        std::size_t whole = 0, records = 0;
        for (const std::size_t end : pending_ends) {
            if (end > done) break;
            whole = end;
            ++records;
        }
        const bool ok = done == pending.size();
        pending.clear();
        pending_ends.clear();
        {
            std::lock_guard<std::mutex> lock(mu);
            st.records += records;
        }
        if (!ok) {
            size = at + whole;
            errno = failure;
            write_failed(path_of(cur), "cannot write a frame", size);
        }
    }

    void apply(natsMsg *msg, const Meta &m, std::uint64_t seq) {
        seq_ = seq;
        const char *data = natsMsg_GetData(msg);
        if (held(m))
            gap(m, "out of sequence, the files hold it already (the stream goes back)");
        if (const std::string why = unsound(msg, m); !why.empty()) refuse(seq, why);
        switch (m.kind) {
        case Kind::begin: {
            write_pending();
            const bool emptied = cur != 0 && m.file == cur && fd >= 0 && size == 0;
            if (cur != 0 && !emptied && !(closed && m.file > cur)) gap(m, "the file before it is not complete");
            if (cur != 0 && !emptied && m.file > cur + 1)
                tell(path_of(cur + 1) + ": missing in the source trace too; the rebuilt trace has the same gap");
            tracing_file_header h;
            std::memcpy(&h, data, sizeof h);
            const std::string path = path_of(m.file);
            if (!emptied) {
                write_origin();
                close_file();
                errno = 0;
                fd = trace_file_open(path.c_str(), O_RDWR | O_CREAT);
                if (fd < 0) open_failure(path, "cannot create");
                // The writer's mode, whatever the umask.
                (void)::fchmod(fd, kTraceMode);
            }
            cur = m.file;
            size = 0;
            closed = false;
            skipped = 0;
            errno = 0;
            // Failing, the file stays empty: the "not yet" state of a file
            // whose header is still to come.
            if (!write_all(fd, &h, sizeof h, 0)) write_failed(path, "cannot write the header", 0);
            size = sizeof h;
            std::lock_guard<std::mutex> lock(mu);
            ++st.files;
            return;
        }
        case Kind::record: {
            if (m.file != cur || closed) gap(m, "its file is not the current one");
            if (m.local_offset() != size) gap(m, "the file ends at offset " + std::to_string(size));
            if (m.skipped > skipped) {
                tell(path_of(cur) + ": the source file had " + std::to_string(m.skipped - skipped) +
                     " damaged bytes before offset " + std::to_string(m.offset) + ", which were not published");
                skipped = m.skipped;
            }
            // The opener's tba is its offset in this file.
            // A checksummed source frame is rebuilt checksummed: unused 1 in
            // both brackets, the body's CRC32C (the payload's, verified) in
            // the closer's tba; the file stays byte for byte the source's.
            const uint8_t unused = m.checksummed ? 1 : 0;
            tracing_record_bracket opener{m.index, TRC_FLAG_OPENER, unused, static_cast<uint16_t>(m.length),
                                          static_cast<uint32_t>(m.local_offset())};
            tracing_record_bracket closer{m.index, TRC_FLAG_CLOSER, unused, static_cast<uint16_t>(m.length),
                                          m.checksummed ? m.crc32c : 0};
            // Written whole with the other pending frames (write_pending).
            const std::size_t n = m.length + TRC_FRAME_OVERHEAD;
            const std::size_t at = pending.size();
            pending.resize(at + n);
            char *frame = pending.data() + at;
            std::memcpy(frame, &opener, sizeof opener);
            std::memcpy(frame + sizeof opener, data, m.length);
            std::memcpy(frame + sizeof opener + m.length, &closer, sizeof closer);
            size += n;
            pending_ends.push_back(pending.size());
            if (pending.size() >= kPendingMax) write_pending();
            return;
        }
        case Kind::end: {
            if (m.file != cur) gap(m, "its file is not the current one");
            if (m.local_offset() != size) gap(m, "the file ends at offset " + std::to_string(size));
            write_pending(); // the closed header only after all of the file's frames
            tracing_file_header h;
            std::memcpy(&h, data, sizeof h);
            tracing_file_header was;
            const bool have_was = ::pread(fd, &was, sizeof was, 0) == static_cast<ssize_t>(sizeof was);
            errno = 0;
            if (!write_all(fd, &h, sizeof h, 0)) {
                // In place, the header needs no new space; should the
                // write still fail part way, the current header goes back.
                const int e = errno != 0 ? errno : EIO;
                if (have_was) (void)write_all(fd, &was, sizeof was, 0);
                errno = e;
                io_failure(path_of(cur), "cannot write the closed header");
            }
            closed = true;
            close_file();
            return;
        }
        }
    }

    // The stream sequence of the alias's last message; 0 for none.
    std::uint64_t last_of_alias() {
        natsMsg *m = nullptr;
        jsErrCode e = static_cast<jsErrCode>(0);
        const natsStatus s = js_GetLastMsg(&m, conn->js(), o.stream.c_str(), filter.c_str(), nullptr, &e);
        MsgPtr last(m);
        if (s == NATS_NOT_FOUND || e == JSNoMessageFoundErr) return 0;
        if (s != NATS_OK) transient("last message of " + filter, s, e);
        return stream_seq(last.get());
    }

    void session(const std::function<bool()> &stop) {
        if (!conn) {
            if (!loop) loop = std::make_unique<PacedLoop>();
            conn = std::make_unique<Connection>(o.servers, o.access, nullptr,
                                                [this](natsOptions *opts) { return loop->install(opts); });
        }
        // Requests get their replies at once; reads are paced only while
        // following the stream (below).
        loop->set_pace_ms(0);
        StreamInfoPtr si = conn->stream_info(o.stream);
        if (!si) throw Transient("stream " + o.stream + " not found");
        take_subjects(*si);
        claim(*si);
        scan_files();
        std::uint64_t next = resume(*si);

        jsSubOptions so;
        jsSubOptions_Init(&so);
        so.Stream = o.stream.c_str();
        so.Ordered = true;
        so.Config.DeliverPolicy = js_DeliverByStartSequence;
        so.Config.OptStartSeq = next;
        so.Config.Heartbeat = 1000LL * 1000 * 1000;
        natsSubscription *raw = nullptr;
        jsErrCode e = static_cast<jsErrCode>(0);
        const natsStatus s = js_SubscribeSync(&raw, conn->js(), filter.c_str(), nullptr, &so, &e);
        SubPtr sub(raw);
        if (s != NATS_OK && refused_for_good(e))
            throw error(EPROTO, failure_text("consuming " + filter + " from stream " + o.stream, s, e));
        if (s != NATS_OK) transient("consuming " + filter + " from stream " + o.stream, s, e);

        // While following, the messages of a pause come in one read of the
        // socket instead of a wake of a reader per packet.
        loop->set_pace_ms(kPaceMs);

        std::uint64_t applied = next > 0 ? next - 1 : 0;
        // Applied messages (their frames copied out), destroyed 256 at a
        // time and after a quiet spell: the client hands every destroyed
        // message to its collector thread and wakes it when its list was
        // empty, so destroying them round by round woke it every round.
        std::vector<MsgPtr> spent;
        spent.reserve(kSpentMax);
        try {
            while (!(stop && stop())) {
                // A round: the messages one read of the socket queued (and
                // any left from before) applied without waiting, their
                // frames written together; then the wait for the next
                // read, which the loop paces while the stream keeps
                // coming.  This thread wakes once per read instead of once
                // per message, and asks the loop and the subscription for
                // their counts once per round: seen is taken before the
                // count, so a read that ends after the count ends the wait.
                const std::uint64_t seen = loop->rounds();
                int queued = 0, bytes = 0;
                const natsStatus ps = natsSubscription_GetPending(sub.get(), &queued, &bytes);
                if (ps != NATS_OK) transient("consuming " + filter, ps);
                if (queued == 0) {
                    write_pending();
                    if (!loop->wait_round(seen, 100)) {
                        spent.clear();
                        if (o.once && last_of_alias() <= applied) break;
                    }
                    continue;
                }
                for (int i = 0; i < queued && !(stop && stop()); ++i) {
                    natsMsg *mr = nullptr;
                    const natsStatus ns = natsSubscription_NextMsg(&mr, sub.get(), 100);
                    MsgPtr msg(mr);
                    if (ns == NATS_TIMEOUT) break; // counted as pending, yet none came
                    if (ns != NATS_OK) transient("consuming " + filter, ns);
                    const std::uint64_t seq = stream_seq(msg.get());
                    const Meta meta = meta_of(msg.get(), seq);
                    release_headers(msg.get(), meta.kind, meta.skipped > 0);
                    apply(msg.get(), meta, seq);
                    applied = std::max(applied, seq);
                    spent.push_back(std::move(msg));
                    if (spent.size() >= kSpentMax) spent.clear();
                }
            }
        } catch (...) {
            // What was applied before the failure stays in the files.
            write_pending();
            throw;
        }
        write_pending();
    }

    void run(const std::function<bool()> &stop) {
        Backoff backoff;
        while (!(stop && stop())) {
            try {
                session(stop);
                return;
            } catch (const Transient &t) {
                // A refused request ends it: another session meets the same.
                if (conn) conn->check_refusal("subscriber");
                tell(std::string(t.what()) + "; trying again");
                if (!backoff.wait(stop)) return;
            }
        }
    }
};

subscriber::subscriber(std::string dir, std::string alias, subscriber_options opts)
    : p_(std::make_unique<impl>(std::move(dir), std::move(alias), std::move(opts))) {}
subscriber::~subscriber() = default;

void subscriber::run(const std::function<bool()> &stop) { p_->run(stop); }

subscriber_stats subscriber::stats() const {
    std::lock_guard<std::mutex> lock(p_->mu);
    return p_->st;
}

} // namespace zel
