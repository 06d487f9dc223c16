/*
 * zel/tracing.hpp - C++20 owners over the C interface of tracing.h.
 *
 * USAGE
 *
 *   #include <zel/tracing.hpp>
 *
 *   // capture side
 *   zel::writer w("/var/trace", "orders", {.size = "64M"});
 *   w.set_extract(zel::dsn{0, 0, 100}, "2026-01-01 00:00:00");
 *   zel::record r;
 *   r.schema = "SALES";
 *   r.object = "ORDERS";
 *   r.columns.push_back({.colno = 1, .value = "42"});
 *   r.commit_dsn = zel::dsn{0, 0, 101};
 *   w.append(r);
 *   w.flush();
 *
 *   // apply side: stand before the first transaction after a change number,
 *   // then follow the trace
 *   zel::reader rd("/var/trace", "orders");
 *   rd.seek_dsn(zel::dsn::parse("0.0.100"));   // or rd.seek_begin()
 *   for (;;) {
 *       for (const zel::record &rec : rd.records()) apply(rec);
 *       rd.wait(std::chrono::seconds(1));   // records() ended: nothing new yet
 *   }
 *
 * CONTRACTS
 *
 *   Errors.  Everything this header throws is a zel::error (a
 *   std::runtime_error) apart from std::bad_alloc.  code() is either a
 *   trace library number (trcerrno, 1000..1008, or 12 for memory) or a
 *   system errno value for what this layer refuses itself: EINVAL for a bad
 *   argument (a text too long for its field, a NUL byte in a text or value,
 *   a malformed change number or size text, a moved-from owner), EMSGSIZE
 *   for a column value or column count or whole body too large for a
 *   frame.  message() is the text of trcstrerror(code()); what() adds the
 *   context.
 *     - Opening (the writer and reader constructors) throws on failure.
 *     - Converting a record for the writer, and the time stamps given to
 *       set_extract() and close(), throw instead of cutting a text or
 *       dropping data; nothing has been written then.
 *     - Every other operation returns what the library slot returns (a
 *       bool, a position, a sequence number) and throws nothing of its own.
 *   Nothing here lets an exception into the C library: slots are called
 *   with plain data only.
 *
 *   Ownership.  zel::writer and zel::reader are move-only; each owns one
 *   instance and calls its tfree slot exactly once.  A moved-from owner
 *   holds nothing; calling an operation on it throws zel::error(EINVAL).
 *   zel::record, zel::column and zel::dsn are plain values.
 *
 *   Threads.  An owner adds no locking of its own.  A writer or reader
 *   opened with thread_safe may be used by several threads for the
 *   operations the library itself serialises.  A writer reuses one scratch
 *   conversion between appends, except when opened with thread_safe, where
 *   each append converts into its own.  Nothing here starts threads or
 *   sleeps; reader::wait() is the one call that blocks, for at most the
 *   time it is given.
 *
 *   Change numbers.  zel::dsn is the commit change number; the C
 *   interface's ACDSN and its slots search_file_scn and seek_scn name the
 *   same thing.
 *
 *   Transactions.  tx_index is a record's index within its transaction,
 *   0 for the first record of one; a transaction ends just before the next
 *   record whose tx_index is 0.  tx_continue is the producer's flag,
 *   carried through and never interpreted.  reader::transactions() groups
 *   records accordingly.
 *
 *   Texts.  A record is refused rather than changed on its way through a
 *   file: a text holds at most its field's width minus one bytes, a column
 *   value at most TRC_VALUE_LEN - 1, and neither holds a NUL byte, since a
 *   reader returns every text and value up to its first NUL byte and keeps
 *   room for a terminating one.  Within these limits a record reads back
 *   exactly as it was appended.
 */
#ifndef ZEL_TRACING_HPP
#define ZEL_TRACING_HPP

#include <cerrno>
#include <charconv>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>

#include "tracing.h"

namespace zel {

// ---- errors ----------------------------------------------------------------

// code(): a trace library number or an errno value (see CONTRACTS).
class error : public std::runtime_error {
public:
    error(int code, const std::string &context)
        : error(code, context, text_of(code)) {}

    int code() const noexcept { return code_; }
    // The library's text for code(), e.g. "No such trace file or directory".
    const std::string &message() const noexcept { return message_; }

private:
    error(int code, const std::string &context, std::string message)
        : std::runtime_error(context.empty() ? message
                                             : context + ": " + message),
          code_(code), message_(std::move(message)) {}

    // trcstrerror writes into one process-wide buffer: copy at once.
    static std::string text_of(int code) {
        const char *t = trcstrerror(code);
        return t != nullptr ? std::string(t) : std::string();
    }

    int code_;
    std::string message_;
};

namespace detail {

// Refusal raised by this layer: the errno text followed by the reason.
[[noreturn]] inline void refuse(int code, const std::string &why) {
    throw error(code, why);
}

// A text that goes into a char[N] field: at most N - 1 bytes, no NUL.
template <std::size_t N>
void put_text(char (&field)[N], std::string_view text, const char *name) {
    if (text.size() >= N)
        refuse(EINVAL, std::string(name) + " holds at most " +
                           std::to_string(N - 1) + " bytes, got " +
                           std::to_string(text.size()));
    if (text.find('\0') != std::string_view::npos)
        refuse(EINVAL, std::string(name) + " contains a NUL byte");
    std::memcpy(field, text.data(), text.size());
    std::memset(field + text.size(), 0, N - text.size());
}

// The text of a char[N] field; never reads past the field.
template <std::size_t N> std::string get_text(const char (&field)[N]) {
    return std::string(field, ::strnlen(field, N));
}

// A C string argument for the library: no NUL inside, at most max bytes.
inline std::string c_arg(std::string_view s, std::size_t max,
                         const char *name) {
    if (s.size() > max)
        refuse(EINVAL, std::string(name) + " holds at most " +
                           std::to_string(max) + " bytes, got " +
                           std::to_string(s.size()));
    if (s.find('\0') != std::string_view::npos)
        refuse(EINVAL, std::string(name) + " contains a NUL byte");
    return std::string(s);
}

// Encoded sizes of the MessagePack elements the writer emits: integers in
// their shortest form (unsigned forms for values >= 0), bin and array
// headers in their shortest form.
constexpr std::size_t int_size(std::int64_t v) noexcept {
    if (v >= -32 && v <= 127) return 1;
    if (v >= 0) return v <= 0xFF ? 2 : v <= 0xFFFF ? 3 : 5;
    return v >= -128 ? 2 : v >= -32768 ? 3 : 5;
}
constexpr std::size_t bin_size(std::size_t n) noexcept {
    return (n <= 0xFF ? 2 : n <= 0xFFFF ? 3 : 5) + n;
}
constexpr std::size_t array_size(std::size_t n) noexcept {
    return n <= 15 ? 1 : n <= 0xFFFF ? 3 : 5;
}

} // namespace detail

// ---- change numbers ----------------------------------------------------------

// A commit change number; ordered word by word, unsigned, through dsncmp.
struct dsn {
    std::uint32_t high = 0;
    std::uint32_t wrap = 0;
    std::uint32_t base = 0;

    static dsn from_c(const ACDSN &d) noexcept { return {d.high, d.wrap, d.base}; }
    ACDSN c() const noexcept { return ACDSN{high, wrap, base}; }

    // The end of a file not closed yet (FFPADDING), the greatest value.
    static dsn unset() noexcept { return from_c(FFPADDING); }
    bool is_unset() const noexcept { return *this == unset(); }

    // "high.wrap.base", three decimal words 0..4294967295, nothing else
    // (no sign, no spaces).  Throws zel::error(EINVAL) on any other text.
    static dsn parse(std::string_view text) {
        dsn d;
        std::uint32_t *words[3] = {&d.high, &d.wrap, &d.base};
        const char *p = text.data();
        const char *const end = text.data() + text.size();
        for (int i = 0; i < 3; ++i) {
            if (i > 0) {
                if (p == end || *p != '.') bad_text(text);
                ++p;
            }
            if (p == end || *p < '0' || *p > '9') bad_text(text);
            const auto r = std::from_chars(p, end, *words[i]);
            if (r.ec != std::errc()) bad_text(text);
            p = r.ptr;
        }
        if (p != end) bad_text(text);
        return d;
    }

    std::string to_string() const {
        return std::to_string(high) + '.' + std::to_string(wrap) + '.' +
               std::to_string(base);
    }

    friend std::strong_ordering operator<=>(const dsn &l, const dsn &r) noexcept {
        const ACDSN a = l.c(), b = r.c();
        const int c = dsncmp(&a, &b);
        return c < 0 ? std::strong_ordering::less
               : c > 0 ? std::strong_ordering::greater
                       : std::strong_ordering::equal;
    }
    friend bool operator==(const dsn &l, const dsn &r) noexcept {
        const ACDSN a = l.c(), b = r.c();
        return dsncmp(&a, &b) == 0;
    }

private:
    [[noreturn]] static void bad_text(std::string_view text) {
        detail::refuse(EINVAL, "change number \"" + std::string(text) +
                                   "\" is not high.wrap.base");
    }
};

// ---- records -------------------------------------------------------------------

// One column value.  For the writer value holds at most TRC_VALUE_LEN - 1
// bytes and no NUL byte.
struct column {
    std::int16_t colno = 0;
    std::uint8_t flag = 0;    // producer's, not interpreted
    std::int16_t type = 0;    // producer's data type code
    std::uint8_t is_null = 0; // producer's, non-zero for NULL
    std::string value{};

    bool operator==(const column &) const = default;
};

struct record;

// A tracing_record with the column array it points to, as the writer
// takes it.  get() stays valid until the next conversion into this object
// or its destruction.
class c_record {
public:
    tracing_record &get() noexcept {
        rec_.data = columns_.empty() ? nullptr : columns_.data();
        return rec_;
    }

private:
    friend struct record;
    tracing_record rec_{};
    std::vector<tracing_record_data> columns_;
};

// One change record, owning its texts and columns.  The column count is
// columns.size().
struct record {
    std::uint8_t command = 0; // producer's, not interpreted
    std::uint8_t type = 0;    // producer's, not interpreted
    std::int32_t data_length = 0;
    std::string timestamp{}; // at most TRC_TIMESTAMP_LEN - 1 bytes
    std::int32_t sequence = 0;
    std::int32_t block = 0;
    std::int32_t offset = 0;
    // 0: the first record of its transaction, which runs up to the next
    // record with tx_index 0.  Positioning by change number stops only at
    // records with tx_index 0.
    std::int16_t tx_index = 0;
    std::uint8_t tx_continue = 0; // producer's flag, not interpreted
    std::string schema{}; // at most TRC_SCHEMA_LEN - 1 bytes
    std::string object{}; // at most TRC_OBJECT_LEN - 1 bytes
    std::vector<column> columns{};
    std::string rowid{}; // at most TRC_ROWID_LEN - 1 bytes
    dsn commit_dsn{};
    std::string tx_id{}; // at most TRC_TXID_LEN - 1 bytes

    bool operator==(const record &) const = default;

    // The record in r; r.data may be NULL when col_count is 0.  Texts end at
    // their first NUL or at the field's width; a column value takes
    // min(length, TRC_VALUE_LEN) bytes.  A negative col_count means none.
    static record from_c(const tracing_record &r) {
        record out;
        const tracing_record_header &h = r.header;
        out.command = h.command;
        out.type = h.type;
        out.data_length = h.data_length;
        out.timestamp = detail::get_text(h.timestamp);
        out.sequence = h.sequence;
        out.block = h.block;
        out.offset = h.offset;
        out.tx_index = h.tx_index;
        out.tx_continue = h.tx_continue;
        out.schema = detail::get_text(h.schema);
        out.object = detail::get_text(h.object);
        if (r.data != nullptr && h.col_count > 0) {
            out.columns.reserve(static_cast<std::size_t>(h.col_count));
            for (std::int16_t i = 0; i < h.col_count; ++i) {
                const tracing_record_data &d = r.data[i];
                const std::size_t n =
                    d.length < sizeof d.str ? d.length : sizeof d.str;
                out.columns.push_back(column{d.colno, d.flag, d.type,
                                             d.is_null,
                                             std::string(d.str, n)});
            }
        }
        out.rowid = detail::get_text(r.transaction.rowid);
        out.commit_dsn = dsn::from_c(r.transaction.commit_dsn);
        out.tx_id = detail::get_text(r.transaction.tx_id);
        return out;
    }

    // Bytes of the MessagePack body the writer makes of this record.
    std::size_t body_size() const noexcept {
        using detail::array_size;
        using detail::bin_size;
        using detail::int_size;
        std::size_t n = array_size(3) + array_size(12) + int_size(command) +
                        int_size(type) + int_size(data_length) +
                        bin_size(timestamp.size()) + int_size(sequence) +
                        int_size(block) + int_size(offset) +
                        int_size(tx_index) + int_size(tx_continue) +
                        int_size(static_cast<std::int16_t>(columns.size())) +
                        bin_size(schema.size()) + bin_size(object.size()) +
                        array_size(columns.size());
        for (const column &c : columns)
            n += array_size(6) + int_size(c.colno) + int_size(c.flag) +
                 int_size(c.type) + int_size(c.is_null) +
                 int_size(static_cast<std::int16_t>(c.value.size())) +
                 bin_size(c.value.size());
        n += array_size(3) + bin_size(rowid.size()) + array_size(3) +
             int_size(static_cast<std::int32_t>(commit_dsn.high)) +
             int_size(static_cast<std::int32_t>(commit_dsn.wrap)) +
             int_size(static_cast<std::int32_t>(commit_dsn.base)) +
             bin_size(tx_id.size());
        return n;
    }

    // Fills out for the writer.  Throws zel::error, leaving out unusable,
    // when a text does not fit its field or a text or value holds a NUL
    // byte (EINVAL), a value holds TRC_VALUE_LEN bytes or more, there are
    // more columns than col_count holds, or the body would exceed
    // TRC_BODY_MAX bytes (EMSGSIZE).
    void to_c(c_record &out) const {
        if (columns.size() >
            static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max()))
            detail::refuse(EMSGSIZE, std::to_string(columns.size()) +
                                         " columns exceed the column count");
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const std::string &v = columns[i].value;
            if (v.size() >= TRC_VALUE_LEN)
                detail::refuse(EMSGSIZE, "column " + std::to_string(i) +
                                             " value holds " +
                                             std::to_string(v.size()) +
                                             " bytes, at most " +
                                             std::to_string(TRC_VALUE_LEN - 1));
            if (v.find('\0') != std::string::npos)
                detail::refuse(EINVAL, "column " + std::to_string(i) +
                                           " value contains a NUL byte");
        }
        const std::size_t body = body_size();
        if (body > TRC_BODY_MAX)
            detail::refuse(EMSGSIZE, "record body of " + std::to_string(body) +
                                         " bytes exceeds " +
                                         std::to_string(TRC_BODY_MAX));

        tracing_record &r = out.rec_;
        tracing_record_header &h = r.header;
        h.command = command;
        h.type = type;
        h.data_length = data_length;
        detail::put_text(h.timestamp, timestamp, "timestamp");
        h.sequence = sequence;
        h.block = block;
        h.offset = offset;
        h.tx_index = tx_index;
        h.tx_continue = tx_continue;
        h.col_count = static_cast<std::int16_t>(columns.size());
        detail::put_text(h.schema, schema, "schema");
        detail::put_text(h.object, object, "object");
        detail::put_text(r.transaction.rowid, rowid, "rowid");
        r.transaction.commit_dsn = commit_dsn.c();
        detail::put_text(r.transaction.tx_id, tx_id, "tx_id");

        // Entries are reused between conversions; the writer reads only
        // the first length bytes of str.
        out.columns_.resize(columns.size());
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const column &c = columns[i];
            tracing_record_data &d = out.columns_[i];
            d.colno = c.colno;
            d.flag = c.flag;
            d.type = c.type;
            d.is_null = c.is_null;
            d.length = static_cast<std::uint32_t>(c.value.size());
            if (!c.value.empty()) std::memcpy(d.str, c.value.data(), c.value.size());
        }
    }

    c_record to_c() const {
        c_record out;
        to_c(out);
        return out;
    }
};

// A record with the frame it was read from.
struct frame {
    record rec{};
    tracing_record_bracket opener{}; // opener.tba: where the frame starts
    tracing_record_bracket closer{};
    std::string body{}; // the raw MessagePack body, opener.length bytes
    long end = 0;     // stream position just past the closer
};

// A span of a trace file that held no good frame (tracing_damage_report).
struct damage {
    std::string path{};
    std::int32_t seq = 0;
    long offset = 0;  // first byte passed over
    long length = 0;  // bytes passed over
    int verdict = 0;  // a tracing_frame_verdict
    std::string reason{};

    static damage from_c(const tracing_damage_report &r) {
        return damage{r.path != nullptr ? r.path : "", r.seqno, r.offset, r.length, r.verdict,
                      r.reason != nullptr ? r.reason : ""};
    }
};

// Files missing from a trace: after `after` the next file present is `next`.
struct gap {
    std::int32_t after = 0;
    std::int32_t next = 0;
};

// What reader::read() met.
struct read_result {
    enum class kind {
        record,       // rec holds it
        nothing_new,  // the trace has nothing new yet: try again later
        damage,       // a damaged span (damage): passed over, or, with
                      // stop_at_damage, the reader stands before it
        end_of_trace, // the newest file is closed and has no successor
        gap,          // the open file is closed, its successor missing, a
                      // later file present (gap); pass_gap() goes on
    };
    kind what = kind::nothing_new;
    std::optional<zel::record> rec{};
    std::optional<zel::frame> frame{}; // kind::record, from read_frame()
    zel::damage damage{};
    zel::gap gap{};
};

// ---- writer ----------------------------------------------------------------------

struct writer_options {
    // Size limit in bytes, or as a text such as "64M" (K, M, G: powers of
    // 1024); give one of the two.  0 and "" mean no size limit.
    std::uint64_t size_limit = 0;
    std::string size{};
    std::int32_t rotate_interval = 0; // seconds on the local clock; 0 = none
    bool thread_safe = false;         // TRC_OPT_THREADSAFE
    bool flush_each = false;          // TRC_OPT_FLUSH
    bool sync_each = false;           // TRC_OPT_SYNC: acknowledged means durable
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
                                   (opts.sync_each ? TRC_OPT_SYNC : 0);
        self_ = ::actracer(a.c_str(), d.c_str(), limit, opts.rotate_interval, flags);
        if (self_ == nullptr)
            throw error(trcerrno, "opening writer " + a + " in " + d);
        shared_ = opts.thread_safe;
    }

    writer(writer &&o) noexcept : self_(std::exchange(o.self_, nullptr)),
                                  shared_(o.shared_),
                                  scratch_(std::move(o.scratch_)) {}
    writer &operator=(writer &&o) noexcept {
        if (this != &o) {
            release();
            self_ = std::exchange(o.self_, nullptr);
            shared_ = o.shared_;
            scratch_ = std::move(o.scratch_);
        }
        return *this;
    }
    writer(const writer &) = delete;
    writer &operator=(const writer &) = delete;
    ~writer() { release(); }

    // Appends one frame (rotating first when a limit says so).  Throws
    // zel::error when the record is refused (see record::to_c); otherwise
    // returns the library's result.
    bool append(const record &r) {
        actracer_t &w = self();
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
};

// ---- reader ----------------------------------------------------------------------

class reader;

// Input range over reader::next(): ends at the first call that finds no
// record (the trace has nothing new yet, or a frame could not be read).
// Calling records() again later continues where the last one stopped.
class record_range {
public:
    class iterator {
    public:
        using value_type = record;
        using difference_type = std::ptrdiff_t;
        using iterator_concept = std::input_iterator_tag;

        iterator() = default;
        record &operator*() const { return *range_->current_; }
        record *operator->() const { return &*range_->current_; }
        iterator &operator++();
        void operator++(int) { ++*this; }
        friend bool operator==(const iterator &it, std::default_sentinel_t) noexcept {
            return it.at_end();
        }

    private:
        friend class record_range;
        explicit iterator(record_range *r) : range_(r) {}
        bool at_end() const noexcept { return range_ == nullptr || !range_->current_; }
        record_range *range_ = nullptr;
    };

    explicit record_range(reader &r) : reader_(&r) {}
    iterator begin();
    std::default_sentinel_t end() const noexcept { return {}; }

private:
    reader *reader_;
    std::optional<record> current_;
};

// The records of one transaction, in order: the first one normally has
// tx_index 0 (a reader positioned inside a transaction starts with a
// partial one).
using transaction = std::vector<record>;

// Where reader::transactions() ends a transaction.
enum class tx_end {
    // Only at the next record with tx_index 0: a transaction is handed out
    // once its successor has begun; the records read so far stay with the
    // reader until then (the last transaction of a trace that stops
    // growing is held back).
    next_first,
    // Also where nothing new has arrived: what has been read so far is
    // handed out as one transaction.
    caught_up,
};

// Input range over reader::next_transaction(): ends at the first call that
// gives none.  Calling transactions() again later continues.
class transaction_range {
public:
    class iterator {
    public:
        using value_type = transaction;
        using difference_type = std::ptrdiff_t;
        using iterator_concept = std::input_iterator_tag;

        iterator() = default;
        transaction &operator*() const { return *range_->current_; }
        transaction *operator->() const { return &*range_->current_; }
        iterator &operator++();
        void operator++(int) { ++*this; }
        friend bool operator==(const iterator &it, std::default_sentinel_t) noexcept {
            return it.at_end();
        }

    private:
        friend class transaction_range;
        explicit iterator(transaction_range *r) : range_(r) {}
        bool at_end() const noexcept { return range_ == nullptr || !range_->current_; }
        transaction_range *range_ = nullptr;
    };

    transaction_range(reader &r, tx_end end) : reader_(&r), end_(end) {}
    iterator begin();
    std::default_sentinel_t end() const noexcept { return {}; }

private:
    reader *reader_;
    tx_end end_;
    std::optional<transaction> current_;
};

// Owner of one actloader_t.  Opening stands at the end of the newest file
// of the trace (after its last good frame when its tail is damaged or
// incomplete); position it (seek_begin, seek_dsn, seek_sequence, seek_record,
// seek_offset) to read older records.
class reader {
public:
    // Throws zel::error with trcerrno's code when the library refuses
    // (1005: no trace file of the alias in dir).
    reader(std::string_view dir, std::string_view alias, bool thread_safe = false) {
        const std::string d = detail::c_arg(dir, TRC_PATH_MAX - 1, "trace directory");
        const std::string a = detail::c_arg(alias, TRC_ALIAS_MAX - 1, "alias");
        // Also a newest file whose tail is damaged or still being written:
        // the good records before it are read, the rest is met as damage or
        // "not yet" (TRC_LOADER_ANY_TAIL).
        self_ = ::actloader_open(a.c_str(), d.c_str(), thread_safe ? TRC_OPT_THREADSAFE : 0, TRC_LOADER_ANY_TAIL);
        if (self_ == nullptr)
            throw error(trcerrno, "opening reader " + a + " in " + d);
        damage_ = std::make_unique<damage_state>();
        ::actloader_set_reporter(self_, &reader::on_damage, damage_.get());
    }

    reader(reader &&o) noexcept
        : self_(std::exchange(o.self_, nullptr)), damage_(std::move(o.damage_)), held_(std::move(o.held_)) {}
    reader &operator=(reader &&o) noexcept {
        if (this != &o) {
            release();
            self_ = std::exchange(o.self_, nullptr);
            damage_ = std::move(o.damage_);
            held_ = std::move(o.held_);
        }
        return *this;
    }
    reader(const reader &) = delete;
    reader &operator=(const reader &) = delete;
    ~reader() { release(); }

    // The next record, or nothing when none is there to read yet.  Records
    // that transactions() has read but not handed out come first.
    std::optional<record> next() {
        actloader_t &l = self();
        if (!held_.empty()) {
            record r = std::move(held_.front());
            held_.erase(held_.begin());
            return r;
        }
        damage_->reports.clear();
        tracing_record r{};
        const long pos = l.get_next_record(&l, &r);
        const c_ptr cols(r.data);
        if (pos <= 0) return std::nullopt;
        return record::from_c(r);
    }

    // As next(), with the frame's brackets, body and end position.
    std::optional<frame> next_frame() {
        actloader_t &l = self();
        damage_->reports.clear();
        tracing_record r{};
        tracing_record_buffer b{};
        const long pos = l.get_next_record_with_buffer(&l, &r, &b);
        const c_ptr cols(r.data);
        const c_ptr body(b.data);
        if (pos <= 0) return std::nullopt;
        frame f;
        f.rec = record::from_c(r);
        f.opener = b.opener;
        f.closer = b.closer;
        if (b.data != nullptr) f.body.assign(b.data, b.opener.length);
        f.end = pos;
        return f;
    }

    record_range records() { return record_range(*this); }

    // The next whole transaction (see tx_end), or nothing when none is
    // complete yet.
    std::optional<transaction> next_transaction(tx_end end = tx_end::next_first) {
        self();
        transaction tx;
        if (!held_.empty()) {
            tx = std::move(held_);
            held_.clear();
        }
        for (;;) {
            std::optional<record> r = next();
            if (!r) {
                if (end == tx_end::caught_up && !tx.empty()) return tx;
                held_ = std::move(tx);
                return std::nullopt;
            }
            if (r->tx_index == 0 && !tx.empty()) {
                held_.push_back(std::move(*r));
                return tx;
            }
            tx.push_back(std::move(*r));
        }
    }

    transaction_range transactions(tx_end end = tx_end::next_first) {
        return transaction_range(*this, end);
    }

    // Waits until a record may be there, the trace has rotated, or the time
    // is up (actloader_wait).  True: read again; false: the time ran out.
    // A negative time waits without a limit.  Throws zel::error(EIO) when
    // the wait itself fails.
    bool wait(std::chrono::milliseconds timeout) {
        actloader_t &l = self();
        const auto ms = timeout.count();
        const int t = ms < 0 ? -1
                      : ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                              : static_cast<int>(ms);
        const int rc = ::actloader_wait(&l, t);
        if (rc < 0) throw error(EIO, "waiting for " + path());
        return rc > 0;
    }

    // A descriptor for the caller's poll()/epoll loop (actloader_wait_fd);
    // -1 where inotify is not available.  Call wait(0ms) after reading found
    // nothing and before polling; it consumes what the descriptor holds.
    int wait_handle() { actloader_t &l = self(); return ::actloader_wait_fd(&l); }

    // Opens the oldest file of the trace and stands before its first frame;
    // returns the position (2048), or -1 when no file could be opened.
    long seek_begin() {
        actloader_t &l = self();
        held_.clear();
        return ::actloader_seek_begin(&l);
    }

    // The next record, or what stands in its way: nothing new yet, a damaged
    // span (reported once, then passed over, unless stop_at_damage), the end
    // of a trace whose newest file is closed, or a gap.  Throws nothing of
    // its own beyond std::bad_alloc.
    read_result read() { return read_impl(false); }
    // As read(), with the frame (brackets, raw body, end) of a record.
    read_result read_frame() { return read_impl(true); }

    // Opens file seq of the trace, standing at its first frame; false
    // (nothing changed) when it cannot be opened.
    bool seek_sequence(std::int32_t seq) {
        held_.clear();
        return ::actloader_seek_sequence(&self(), seq) == seq;
    }

private:
    read_result read_impl(bool with_frame) {
        actloader_t &l = self();
        read_result out;
        if (!held_.empty() && !with_frame) {
            out.what = read_result::kind::record;
            out.rec = next();
            return out;
        }
        damage_->reports.clear();
        tracing_record r{};
        tracing_record_buffer b{};
        const long pos = with_frame ? l.get_next_record_with_buffer(&l, &r, &b) : l.get_next_record(&l, &r);
        const c_ptr cols(r.data);
        const c_ptr body(b.data);
        if (pos > 0) {
            out.what = read_result::kind::record;
            out.rec = record::from_c(r);
            if (with_frame) {
                frame f;
                f.rec = *out.rec;
                f.opener = b.opener;
                f.closer = b.closer;
                if (b.data != nullptr) f.body.assign(b.data, b.opener.length);
                f.end = pos;
                out.frame = std::move(f);
            }
            return out;
        }
        switch (::actloader_read_status(&l)) {
        case TRC_READ_DAMAGE:
            out.what = read_result::kind::damage;
            if (!damage_->reports.empty()) out.damage = damage_->reports.front();
            return out;
        case TRC_READ_END: {
            // A gap only when a later file is there and the next one is
            // missing after that was seen: a writer creates its files in
            // order, so a next file that appeared meanwhile is a rotation
            // the read just missed (nothing new yet: read again).
            const std::int32_t seq = sequence();
            const std::int32_t next = next_present(seq);
            if (next > seq + 1 && !file_present(seq + 1)) {
                out.what = read_result::kind::gap;
                out.gap = zel::gap{seq, next};
            } else if (next > 0) {
                out.what = read_result::kind::nothing_new;
            } else {
                out.what = read_result::kind::end_of_trace;
            }
            return out;
        }
        default: out.what = read_result::kind::nothing_new; return out;
        }
    }

public:

    // With true, read() (and next(), records()) stops before a damaged span
    // instead of passing it: the result is kind::damage every time, and the
    // reader keeps its place.
    void stop_at_damage(bool stop) {
        self();
        damage_->stop = stop;
    }

    // After read() gave kind::gap: moves to the first frame of the next
    // file present; its sequence number, or 0 when there is none.
    std::int32_t pass_gap() { return ::actloader_pass_gap(&self()); }

    // Moves to byte offset pos of the open file; returns the position.
    long seek_offset(long pos) { actloader_t &l = self(); held_.clear(); return l.seek_position(&l, pos); }
    // Moves before frame n (from 1) of the open file, counting on into
    // later files; returns the position.
    long seek_record(long n) { actloader_t &l = self(); held_.clear(); return l.seek_record(&l, n); }
    // Opens the file that holds d (walking back from the newest file) and
    // returns its sequence number.
    std::int32_t search_file(const dsn &d) {
        actloader_t &l = self();
        ACDSN c = d.c();
        return static_cast<std::int32_t>(l.search_file_scn(&l, &c));
    }
    // Moves, from the start of the open file on, before the first record
    // with tx_index 0 whose commit change number is greater than d.
    long seek_dsn_in_file(const dsn &d) {
        actloader_t &l = self();
        held_.clear();
        ACDSN c = d.c();
        return l.seek_scn(&l, &c);
    }
    // search_file(d), then seek_dsn_in_file(d): the usual way to resume
    // after the last change applied.
    long seek_dsn(const dsn &d) {
        search_file(d);
        return seek_dsn_in_file(d);
    }
    // Where seek_dsn_in_file(d) stands, found by bisecting each file
    // (actloader_bisect_scn): time in the logarithm of the file size.
    // std::nullopt when the records compared show commit change numbers
    // going back; the reader then stands at the first frame of the file it
    // stood in, where seek_dsn_in_file starts.
    std::optional<long> bisect_dsn_in_file(const dsn &d) {
        actloader_t &l = self();
        ACDSN c = d.c();
        const long pos = ::actloader_bisect_scn(&l, &c);
        if (pos == TRC_SEEK_UNORDERED) return std::nullopt;
        return pos;
    }
    // seek_dsn(d)'s place: search_file(d), then bisect_dsn_in_file(d), or
    // seek_dsn_in_file(d) where the change numbers go back.
    long bisect_dsn(const dsn &d) {
        search_file(d);
        if (const std::optional<long> pos = bisect_dsn_in_file(d)) return *pos;
        return seek_dsn_in_file(d);
    }

    // Reloads the open file's header into header(); false on a short read
    // or a checksum that does not hold.
    bool load_header() { actloader_t &l = self(); return l.load_header(&l, nullptr); }
    const tracing_file_header &header() const { return cself().header; }

    std::int32_t sequence() const { return cself().ts.seqno; }
    std::string path() const { return detail::get_text(cself().filepath); }
    bool is_current() const { return cself().is_current; }
    // Opener index of the last frame read; 0 until one was read.
    std::uint32_t last_index() const { return cself().index; }

    actloader_t *native() const noexcept { return self_; }
    explicit operator bool() const noexcept { return self_ != nullptr; }

private:
    struct c_free {
        void operator()(void *p) const noexcept { std::free(p); }
    };
    using c_ptr = std::unique_ptr<void, c_free>;

    actloader_t &self() {
        if (self_ == nullptr) detail::refuse(EINVAL, "reader holds no instance");
        return *self_;
    }
    const actloader_t &cself() const {
        if (self_ == nullptr) detail::refuse(EINVAL, "reader holds no instance");
        return *self_;
    }
    void release() noexcept {
        if (self_ != nullptr) self_->tfree(self_);
        self_ = nullptr;
    }

    // The reporter's side: what the last read passed over.  Lives on the
    // heap so that a moved reader keeps its reporter's context.
    struct damage_state {
        std::vector<zel::damage> reports;
        bool stop = false;
    };
    static int on_damage(void *ctx, const tracing_damage_report *r) noexcept {
        auto *st = static_cast<damage_state *>(ctx);
        try {
            st->reports.push_back(zel::damage::from_c(*r));
        } catch (...) {
            // out of memory: the span is still passed over (or stopped at)
        }
        return st->stop ? 1 : 0;
    }
    // The lowest sequence number above seq among the trace's files, or 0.
    bool file_present(std::int32_t seq) const {
        const actloader_t &l = cself();
        char path[TRC_PATH_MAX];
        ::tracing_file_name(path, sizeof path, l.tracedir, l.alias, seq);
        return ::access(path, F_OK) == 0;
    }

    std::int32_t next_present(std::int32_t seq) const {
        const actloader_t &l = cself();
        std::int32_t next = 0;
        if (DIR *d = ::opendir(l.tracedir)) {
            while (const struct dirent *e = ::readdir(d)) {
                const int n = ::tracing_file_seq(e->d_name, l.alias);
                if (n > seq && (next == 0 || n < next)) next = n;
            }
            ::closedir(d);
        }
        return next;
    }

    actloader_t *self_ = nullptr;
    std::unique_ptr<damage_state> damage_;
    transaction held_; // read by next_transaction(), not handed out yet
};

// ---- scanner ---------------------------------------------------------------------

// One step of a scan (tracing_scan_item).  Views point into the scanner and
// stay valid until its next step.
struct scan_item {
    enum class kind { file, frame, damage, incomplete, error };
    kind what = kind::file;
    std::int32_t seq = 0;
    std::string_view path{};
    long offset = 0;
    long length = 0;
    tracing_record_bracket opener{}; // frame
    tracing_record_bracket closer{}; // frame
    std::string_view body{};         // frame
    std::optional<zel::record> rec{}; // frame, when the scanner decodes
    zel::damage damage{};            // damage, incomplete, error
    const tracing_file_header *header = nullptr; // file, when whole
    int header_verdict = 0;          // file: check_header's result
};

// Owner of one tracing_scanner: every frame and every damaged span of a
// file or of a trace.  Move-only.  Iterating it (begin/end) walks the items
// once.
class scanner {
public:
    static constexpr int decode = TRC_SCAN_DECODE;
    static constexpr int whole_values = TRC_SCAN_WHOLE_VALUES;
    static constexpr int strict = TRC_SCAN_STRICT;

    // Throw zel::error with trcerrno's code when the scan cannot start.
    static scanner file(std::string_view path, int options = decode) {
        const std::string p(path);
        tracing_scanner *s = ::tracing_scan_file(p.c_str(), options);
        if (s == nullptr) throw error(trcerrno, "scanning " + p);
        return scanner(s);
    }
    static scanner trace(std::string_view dir, std::string_view alias, int options = decode) {
        const std::string d(dir), a(alias);
        tracing_scanner *s = ::tracing_scan_trace(d.c_str(), a.c_str(), options);
        if (s == nullptr) throw error(trcerrno, "scanning " + a + " in " + d);
        return scanner(s);
    }

    scanner(scanner &&o) noexcept
        : self_(std::exchange(o.self_, nullptr)), item_(std::move(o.item_)), c_(std::move(o.c_)) {}
    scanner &operator=(scanner &&o) noexcept {
        if (this != &o) {
            ::tracing_scan_free(self_);
            self_ = std::exchange(o.self_, nullptr);
            item_ = std::move(o.item_);
            c_ = std::move(o.c_);
        }
        return *this;
    }
    scanner(const scanner &) = delete;
    scanner &operator=(const scanner &) = delete;
    ~scanner() { ::tracing_scan_free(self_); }

    // The next item, or nothing at the end.
    const scan_item *next() {
        if (self_ == nullptr) detail::refuse(EINVAL, "scanner holds no instance");
        tracing_scan_item &c = *c_;
        const int k = ::tracing_scan_next(self_, &c);
        if (k == TRC_SCAN_END) return nullptr;
        scan_item &it = *item_;
        it = scan_item{};
        it.seq = c.seqno;
        it.path = c.path != nullptr ? std::string_view(c.path) : std::string_view();
        it.offset = c.offset;
        it.length = c.length;
        switch (k) {
        case TRC_SCAN_FILE:
            it.what = scan_item::kind::file;
            it.header = c.header_whole ? &c.header : nullptr;
            it.header_verdict = c.header_verdict;
            break;
        case TRC_SCAN_FRAME:
            it.what = scan_item::kind::frame;
            it.opener = c.opener;
            it.closer = c.closer;
            it.body = std::string_view(c.body, c.opener.length);
            if (c.decoded) it.rec = record::from_c(c.record);
            break;
        default:
            it.what = k == TRC_SCAN_DAMAGE       ? scan_item::kind::damage
                      : k == TRC_SCAN_INCOMPLETE ? scan_item::kind::incomplete
                                                 : scan_item::kind::error;
            it.damage = zel::damage::from_c(c.damage);
            break;
        }
        return &it;
    }

    class iterator {
    public:
        using value_type = scan_item;
        using difference_type = std::ptrdiff_t;
        using iterator_concept = std::input_iterator_tag;
        iterator() = default;
        const scan_item &operator*() const { return *cur_; }
        const scan_item *operator->() const { return cur_; }
        iterator &operator++() {
            cur_ = s_->next();
            return *this;
        }
        void operator++(int) { ++*this; }
        friend bool operator==(const iterator &it, std::default_sentinel_t) noexcept {
            return it.cur_ == nullptr;
        }

    private:
        friend class scanner;
        explicit iterator(scanner *s) : s_(s), cur_(s->next()) {}
        scanner *s_ = nullptr;
        const scan_item *cur_ = nullptr;
    };
    iterator begin() { return iterator(this); }
    std::default_sentinel_t end() const noexcept { return {}; }

    tracing_scanner *native() const noexcept { return self_; }

private:
    explicit scanner(tracing_scanner *s)
        : self_(s), item_(std::make_unique<scan_item>()), c_(std::make_unique<tracing_scan_item>()) {}

    tracing_scanner *self_ = nullptr;
    std::unique_ptr<scan_item> item_;
    std::unique_ptr<tracing_scan_item> c_;
};

inline transaction_range::iterator &transaction_range::iterator::operator++() {
    range_->current_ = range_->reader_->next_transaction(range_->end_);
    return *this;
}

inline transaction_range::iterator transaction_range::begin() {
    current_ = reader_->next_transaction(end_);
    return iterator(this);
}

inline record_range::iterator &record_range::iterator::operator++() {
    range_->current_ = range_->reader_->next();
    return *this;
}

inline record_range::iterator record_range::begin() {
    current_ = reader_->next();
    return iterator(this);
}

} // namespace zel

#endif // ZEL_TRACING_HPP
