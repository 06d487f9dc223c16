// zel::subscriber: rebuilds a trace from its stream.  The files are the
// subscriber's only state: a session finds in them where it stands (the
// newest file, its last whole frame, whether it is closed), looks up the
// first stream message they do not hold, and applies the stream from
// there with an ordered consumer.  A file is written the way the writer
// writes one: created empty, its header, its frames appended whole, then
// its closed header in place; the next file is created only after that.
#include <zel/replication.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "access.h"
#include "connection.h"
#include "fileheader.h"
#include "layout.h"

namespace zel {

using namespace zel_nats;

namespace {

// Trace files get the mode the library's writer gives them.
constexpr mode_t kTraceMode = 0644;

struct SubFree {
    void operator()(natsSubscription *s) const noexcept { natsSubscription_Destroy(s); }
};
using SubPtr = std::unique_ptr<natsSubscription, SubFree>;

[[noreturn]] void io_failure(const std::string &path, const char *what) {
    throw error(EIO, path + ": " + what + ": " + std::strerror(errno));
}

bool write_all(int fd, const void *data, std::size_t n, off_t at) {
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
        at += w;
    }
    return true;
}

std::uint64_t stream_seq(natsMsg *m) {
    jsMsgMetaData *md = nullptr;
    std::uint64_t seq = 0;
    if (natsMsg_GetMetaData(&md, m) == NATS_OK && md != nullptr) seq = md->Sequence.Stream;
    jsMsgMetaData_Destroy(md);
    return seq != 0 ? seq : natsMsg_GetSequence(m);
}

} // namespace

struct subscriber::impl {
    std::string dir, alias;
    subscriber_options o;
    std::string filter, marker;

    mutable std::mutex mu;
    subscriber_stats st;

    std::unique_ptr<Connection> conn;
    int marker_fd = -1;

    // The newest file of the rebuilt trace.
    std::int32_t cur = 0;
    int fd = -1;
    std::uint64_t size = 0;
    bool closed = false;
    std::uint64_t skipped = 0; // damaged source bytes reported for this file

    impl(std::string d, std::string a, subscriber_options opts)
        : dir(std::move(d)), alias(std::move(a)), o(std::move(opts)) {
        if (o.servers.empty()) throw error(EINVAL, "subscriber: no server given");
        check_access("subscriber", o.servers, o.access);
        if (!valid_prefix(o.prefix)) throw error(EINVAL, "subscriber: subject prefix \"" + o.prefix + "\" is not a subject");
        if (!valid_stream_name(o.stream)) throw error(EINVAL, "subscriber: \"" + o.stream + "\" is not a stream name");
        if (alias.empty() || alias.size() >= TRC_ALIAS_MAX) throw error(EINVAL, "subscriber: bad alias");
        filter = o.prefix + "." + subject_token(alias) + ".>";
        marker = dir + "/." + alias + ".origin";
    }

    ~impl() {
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

    // ---- the directory belongs to this stream --------------------------------

    // Takes the directory for this stream: the origin file names the stream
    // (by name, subjects and creation time) and is locked while run() works.
    void claim(const jsStreamInfo &si) {
        if (marker_fd >= 0) return;
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) io_failure(dir, "cannot create the directory");
        const std::string want = "stream " + o.stream + "\nsubjects " + filter + "\ncreated " +
                                 std::to_string(si.Created) + "\n";
        const int f = ::open(marker.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kTraceMode);
        if (f < 0) io_failure(marker, "cannot open");
        (void)::fchmod(f, kTraceMode);
        if (::flock(f, LOCK_EX | LOCK_NB) != 0) {
            ::close(f);
            throw error(EEXIST, marker + ": another subscriber is rebuilding this trace");
        }
        char buf[1024];
        const ssize_t n = ::pread(f, buf, sizeof buf, 0);
        const std::string have = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
        if (have != want) {
            const int newest = get_last_tracing_seq(dir.c_str(), alias.c_str());
            if (newest > 0 || have.find('\n') != std::string::npos) {
                ::close(f);
                throw error(EEXIST, dir + ": the trace " + alias + " there was not built from stream " + o.stream +
                                        (have.empty() ? " (no origin file)" : " (" + marker + " names another)") +
                                        "; refusing to write into it");
            }
            // No trace yet: an origin file that a killed run left unfinished.
            if (::ftruncate(f, 0) != 0 || !write_all(f, want.data(), want.size(), 0) || ::fsync(f) != 0) {
                ::close(f);
                io_failure(marker, "cannot write");
            }
        }
        marker_fd = f;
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
        fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) io_failure(path, "cannot open");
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
    }

    MsgPtr get_msg(std::uint64_t seq) {
        natsMsg *m = nullptr;
        jsErrCode e = static_cast<jsErrCode>(0);
        const natsStatus s = js_GetMsg(&m, conn->js(), o.stream.c_str(), seq, nullptr, &e);
        if (s != NATS_OK) transient("message " + std::to_string(seq) + " of stream " + o.stream, s, e);
        return MsgPtr(m);
    }

    Meta meta_of(natsMsg *m, std::uint64_t seq) {
        const std::optional<Meta> meta = read_meta(m);
        const char *subject = natsMsg_GetSubject(m);
        const std::string prefix = filter.substr(0, filter.size() - 1);
        if (!meta || subject == nullptr || std::strncmp(subject, prefix.c_str(), prefix.size()) != 0)
            throw error(EPROTO, "stream " + o.stream + ": message " + std::to_string(seq) + " is not one of trace " +
                                    alias + " (one stream carries one trace)");
        // Nothing of a message is written before its payload is shown to be
        // the one its publisher sent.
        if (!payload_intact(m, *meta))
            throw error(EBADMSG, "stream " + o.stream + ": message " + std::to_string(seq) +
                                     (meta->has_crc32c ? ": its payload's CRC32C is " +
                                                             crc32c_text(tracing_crc32c(0, natsMsg_GetData(m),
                                                                 static_cast<std::size_t>(natsMsg_GetDataLength(m)))) +
                                                             ", its Zel-Crc32c header says " + crc32c_text(meta->crc32c)
                                                       : std::string(": no valid Zel-Crc32c header")) +
                                     "; nothing of it was written");
        return *meta;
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
        if (lo > first && !closed) {
            MsgPtr m = get_msg(lo - 1);
            const Meta meta = meta_of(m.get(), lo - 1);
            if (meta.file == cur) whole = meta.end();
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

    [[noreturn]] void gap(const Meta &m, const std::string &why) {
        throw error(EPROTO, "stream " + o.stream + ": " + kind_name(m.kind) + " message of file " +
                                std::to_string(m.file) + " at offset " + std::to_string(m.offset) + " does not continue " +
                                (cur == 0 ? std::string("an empty trace") : path_of(cur)) + ": " + why);
    }

    void skip() {
        std::lock_guard<std::mutex> lock(mu);
        ++st.skipped;
    }

    void apply(natsMsg *msg, const Meta &m) {
        const char *data = natsMsg_GetData(msg);
        if (held(m)) return skip();
        switch (m.kind) {
        case Kind::begin: {
            const bool emptied = cur != 0 && m.file == cur && fd >= 0 && size == 0;
            if (cur != 0 && !emptied && !(closed && m.file > cur)) gap(m, "the file before it is not complete");
            if (cur != 0 && !emptied && m.file > cur + 1)
                tell(path_of(cur + 1) + ": missing in the source trace too; the rebuilt trace has the same gap");
            tracing_file_header h;
            std::memcpy(&h, data, sizeof h);
            if (!checksum_header(&h) || tracing_header_closed(&h) == 1) gap(m, "its header is not the header of a current file");
            const std::string path = path_of(m.file);
            if (!emptied) {
                close_file();
                fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kTraceMode);
                if (fd < 0) io_failure(path, "cannot create");
                // The writer's mode, whatever the umask.
                (void)::fchmod(fd, kTraceMode);
            }
            cur = m.file;
            size = 0;
            closed = false;
            skipped = 0;
            if (!write_all(fd, &h, sizeof h, 0)) io_failure(path, "cannot write the header");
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
            // One write: a reader sees the frame whole or as an incomplete tail.
            char frame[TRC_BODY_MAX + TRC_FRAME_OVERHEAD];
            std::memcpy(frame, &opener, sizeof opener);
            std::memcpy(frame + sizeof opener, data, m.length);
            std::memcpy(frame + sizeof opener + m.length, &closer, sizeof closer);
            const std::size_t n = m.length + TRC_FRAME_OVERHEAD;
            if (!write_all(fd, frame, n, static_cast<off_t>(size))) io_failure(path_of(cur), "cannot write a frame");
            size += n;
            std::lock_guard<std::mutex> lock(mu);
            ++st.records;
            return;
        }
        case Kind::end: {
            if (m.file != cur) gap(m, "its file is not the current one");
            if (m.local_offset() != size) gap(m, "the file ends at offset " + std::to_string(size));
            tracing_file_header h;
            std::memcpy(&h, data, sizeof h);
            if (!checksum_header(&h) || tracing_header_closed(&h) != 1) gap(m, "its header is not the header of a closed file");
            if (!write_all(fd, &h, sizeof h, 0)) io_failure(path_of(cur), "cannot write the closed header");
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
        if (!conn) conn = std::make_unique<Connection>(o.servers, o.access, nullptr);
        StreamInfoPtr si = conn->stream_info(o.stream);
        if (!si) throw Transient("stream " + o.stream + " not found");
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
        if (s != NATS_OK) transient("consuming " + filter + " from stream " + o.stream, s, e);

        std::uint64_t applied = next > 0 ? next - 1 : 0;
        while (!(stop && stop())) {
            natsMsg *mr = nullptr;
            const natsStatus ns = natsSubscription_NextMsg(&mr, sub.get(), 100);
            MsgPtr msg(mr);
            if (ns == NATS_TIMEOUT) {
                if (o.once && last_of_alias() <= applied) return;
                continue;
            }
            if (ns != NATS_OK) transient("consuming " + filter, ns);
            const std::uint64_t seq = stream_seq(msg.get());
            apply(msg.get(), meta_of(msg.get(), seq));
            applied = std::max(applied, seq);
        }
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
