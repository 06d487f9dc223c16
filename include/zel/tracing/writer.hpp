/*
 * zel/tracing/writer.hpp - zel::writer, the owner of one actracer_t, and
 * its opening options.
 *
 * Move-only: the owner calls the instance's tfree slot exactly once; a
 * moved-from writer holds nothing and every operation on it throws
 * zel::error(EINVAL).  Opening throws zel::error with trcerrno's code when
 * the library refuses (1006 while another writer holds the trace).  append()
 * throws only for a record that to_c() refuses, before anything is
 * written; every other operation returns the library's own result.  A
 * writer reuses one scratch conversion between appends unless opened
 * thread_safe, where each append converts into its own.
 */
#ifndef ZEL_TRACING_WRITER_HPP
#define ZEL_TRACING_WRITER_HPP

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tracing.h"
#include "detail.hpp"
#include "dsn.hpp"
#include "record.hpp"

namespace zel {

struct writer_options {
    // Size limit in bytes, or as a text such as "64M" (K, M, G: powers of
    // 1024); give one of the two.  0 and "" mean no size limit.
    std::uint64_t size_limit = 0;
    std::string size{};
    std::int32_t rotate_interval = 0; // seconds on the local clock; 0 = none
    bool thread_safe = false;         // TRC_OPT_THREADSAFE
    bool flush_each = false;          // TRC_OPT_FLUSH
    bool sync_each = false;           // TRC_OPT_SYNC: acknowledged means durable
    bool checksum = true;             // TRC_OPT_CHECKSUM: every frame carries
                                      // the CRC32C of its body
};

// Owner of one actracer_t.  Opening starts a new trace in dir or resumes
// its newest file; on resume call load_header() before the first append so
// that the file's header is kept.
class writer {
public:
    using options = writer_options;

    // Throws zel::error with trcerrno's code when the library refuses.
    writer(std::string_view dir, std::string_view alias,
           const writer_options &opts = writer_options{}) {
        const std::string d = detail::c_arg(dir, TRC_PATH_MAX - 1, "trace directory");
        const std::string a = detail::c_arg(alias, TRC_ALIAS_MAX - 1, "alias");
        const std::int64_t limit = size_of(opts);
        const std::int32_t flags = (opts.thread_safe ? TRC_OPT_THREADSAFE : 0) |
                                   (opts.flush_each ? TRC_OPT_FLUSH : 0) |
                                   (opts.sync_each ? TRC_OPT_SYNC : 0) |
                                   (opts.checksum ? TRC_OPT_CHECKSUM : 0);
        self_ = ::actracer(a.c_str(), d.c_str(), limit, opts.rotate_interval, flags);
        if (self_ == nullptr)
            throw error(trcerrno, "opening writer " + a + " in " + d);
        shared_ = opts.thread_safe;
    }

    writer(writer &&o) noexcept : self_(std::exchange(o.self_, nullptr)),
                                  shared_(o.shared_),
                                  scratch_(std::move(o.scratch_)),
                                  begin_once_(std::move(o.begin_once_)) {}
    writer &operator=(writer &&o) noexcept {
        if (this != &o) {
            release();
            self_ = std::exchange(o.self_, nullptr);
            shared_ = o.shared_;
            scratch_ = std::move(o.scratch_);
            begin_once_ = std::move(o.begin_once_);
        }
        return *this;
    }
    writer(const writer &) = delete;
    writer &operator=(const writer &) = delete;
    ~writer() { release(); }

    // Appends one frame (rotating first when a limit says so).  Throws
    // zel::error when the record is refused (see record::to_c); otherwise
    // returns the library's result.
    // A trace this writer starts takes its begin change number and time
    // stamp from its first record when set_extract() was not called, so
    // that its first file is current (and resumable) from the start.
    bool append(const record &r) {
        actracer_t &w = self();
        // Threads sharing the writer look at the header once, the first
        // append's, before any of them appends: the others wait for it.
        if (shared_)
            std::call_once(*begin_once_, [&] { begin_from(w, r); });
        else
            begin_from(w, r);
        if (shared_) {
            c_record own;
            r.to_c(own);
            return w.append_record(&w, &own.get());
        }
        r.to_c(scratch_);
        return w.append_record(&w, &scratch_.get());
    }

    // Pushes buffered frames to the file.
    bool flush() { actracer_t &w = self(); return w.tflush(&w); }

    // Pushes buffered frames to the file and waits until they are on stable
    // storage (actracer_sync): one device flush for every append since the
    // last sync.  False when the write or the sync fails, or no file is open.
    bool sync() { return ::actracer_sync(&self()); }

    // The last record of the trace (actracer_last_record): what a restarted
    // producer resumes after.  Nothing when the trace holds no record yet;
    // throws zel::error (EIO) when the last frame cannot be read as one.
    std::optional<record> last_record() {
        tracing_record r{};
        const int found = ::actracer_last_record(&self(), &r);
        const std::unique_ptr<void, void (*)(void *)> cols(found == 1 ? r.data : nullptr, std::free);
        if (found < 0) detail::refuse(EIO, "the last record of the trace cannot be read");
        if (found == 0) return std::nullopt;
        return record::from_c(r);
    }

    // Finalises the current file with the change number and time stamp that
    // end it; the writer then has no open file.  False when none was open.
    bool close(const dsn &end, std::string_view timestamp) {
        actracer_t &w = self();
        ACDSN d = end.c();
        char ts[TRC_TIMESTAMP_LEN];
        detail::put_text(ts, timestamp, "timestamp");
        return w.force_close(&w, &d, ts);
    }

    // Header image setters; the image reaches the file with the next header
    // write (the first append, a rotation, save_header()).
    void set_os(const tracing_os &os) {
        actracer_t &w = self();
        tracing_os copy = os;
        w.set_os(&w, &copy);
    }
    void set_db(const tracing_database &db) {
        actracer_t &w = self();
        tracing_database copy = db;
        w.set_db(&w, &copy);
    }
    // On file 1 also sets the begin pair and marks the file current.
    void set_extract(const dsn &begin, std::string_view timestamp) {
        actracer_t &w = self();
        ACDSN d = begin.c();
        char ts[TRC_TIMESTAMP_LEN];
        detail::put_text(ts, timestamp, "timestamp");
        w.set_extract(&w, &d, ts);
    }

    // Reads the current file's header into the image; false on a short read
    // or a checksum that does not hold.
    bool load_header() { actracer_t &w = self(); return w.load_header(&w, nullptr); }
    // Writes the image (with a fresh checksum) at offset 0.
    bool save_header() { actracer_t &w = self(); return w.save_header(&w, &w.header); }

    // The image of the current file's header.  Writable for the fields the
    // library leaves to the caller (meta.version, meta.alias).
    const tracing_file_header &header() const { return cself().header; }
    tracing_file_header &header() { return self().header; }

    std::int32_t sequence() const { return cself().ts.seqno; }
    std::string path() const { return detail::get_text(cself().filepath); }
    // Offset just past the last header or frame written to the current
    // file; 0 until this writer has written its header.
    std::uint32_t end_offset() const { return cself().ts.tba; }

    actracer_t *native() const noexcept { return self_; }
    explicit operator bool() const noexcept { return self_ != nullptr; }

private:
    static std::int64_t size_of(const writer_options &o) {
        if (o.size.empty()) {
            if (o.size_limit >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                detail::refuse(EINVAL, "size limit too large");
            return static_cast<std::int64_t>(o.size_limit);
        }
        if (o.size_limit != 0)
            detail::refuse(EINVAL, "give size_limit or size, not both");
        const std::string s = detail::c_arg(o.size, 64, "size");
        const unsigned long n = ::getHumanToBytes(s.c_str());
        // getHumanToBytes answers 0 for text it cannot read; a genuine 0
        // is digits that are all zero with at most one unit letter.
        if (n == 0) {
            const std::size_t digits = s.find_first_not_of("0123456789");
            const std::string_view rest =
                digits == std::string::npos ? std::string_view() : std::string_view(s).substr(digits);
            const bool zero = digits != 0 && s.find_first_not_of('0') >= digits &&
                              (rest.empty() || (rest.size() == 1 &&
                                                std::string_view("KkMmGg").find(rest[0]) !=
                                                    std::string_view::npos));
            if (!zero) detail::refuse(EINVAL, "size \"" + s + "\" is not a size text");
        }
        if (n > static_cast<unsigned long>(std::numeric_limits<std::int64_t>::max()))
            detail::refuse(EINVAL, "size \"" + s + "\" too large");
        return static_cast<std::int64_t>(n);
    }

    // The begin pair of a first file that has none yet (its header not
    // written, no begin time stamp): the record's.
    void begin_from(actracer_t &w, const record &r) {
        if (w.ts.seqno != 1 || w.ts.tba != 0 || w.header.extract.begin_timestamp[0] != '\0') return;
        if (r.timestamp.empty()) return;
        set_extract(r.commit_dsn, r.timestamp);
    }

    actracer_t &self() {
        if (self_ == nullptr) detail::refuse(EINVAL, "writer holds no instance");
        return *self_;
    }
    const actracer_t &cself() const {
        if (self_ == nullptr) detail::refuse(EINVAL, "writer holds no instance");
        return *self_;
    }
    void release() noexcept {
        if (self_ != nullptr) self_->tfree(self_);
        self_ = nullptr;
    }

    actracer_t *self_ = nullptr;
    bool shared_ = false; // opened thread_safe: no shared scratch
    c_record scratch_;
    // The first append's look at the begin pair (begin_from), for writers
    // shared by threads; a pointer so that the writer stays movable.
    std::unique_ptr<std::once_flag> begin_once_ = std::make_unique<std::once_flag>();
};

} // namespace zel

#endif // ZEL_TRACING_WRITER_HPP
