/*
 * zel/tracing/record.hpp - the values a trace holds: zel::column and
 * zel::record (one change record owning its texts and columns), their
 * conversion to and from tracing_record (c_record), zel::frame (a record
 * with the frame it was read from) and zel::damage (a span that held no
 * good frame).
 *
 * All are plain values.  record::from_c() copies, ending each text at its
 * first NUL byte or its field's width.  record::to_c() refuses, with
 * zel::error, a record that would not read back as it was given: a text
 * longer than its field minus one byte or a NUL byte in a text or value
 * (EINVAL), a value of TRC_VALUE_LEN bytes or more, more columns than
 * col_count holds, or a body over TRC_BODY_MAX bytes (EMSGSIZE).
 * body_size() is the exact size of the MessagePack body the writer makes.
 *
 * zel::record_view and zel::column_view are a record as it lies in a
 * reader's frame buffer (reader::read_view()): the same fields, texts and
 * values as std::string_view into that buffer, valid until the next read or
 * positioning on the reader that gave them.  to_record() makes the owning
 * copy, equal to the record reader::read() gives for the same frame.
 * Builds with assertions on check, on columns() and to_record(), that the
 * view has not outlived its read.
 */
#ifndef ZEL_TRACING_RECORD_HPP
#define ZEL_TRACING_RECORD_HPP

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cassert>
#include <cstring>
#include <limits>
#include <compare>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "tracing.h"
#include "detail.hpp"
#include "dsn.hpp"

namespace zel {

namespace detail {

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

// One column as it lies in the frame buffer.  value holds the bytes before
// the first NUL byte (at most TRC_VALUE_LEN - 1); length is the column's
// length as stored, value.size() for every column a writer makes.
struct column_view {
    std::int16_t colno = 0;
    std::uint8_t flag = 0;
    std::int16_t type = 0;
    std::uint8_t is_null = 0;
    std::uint32_t length = 0;
    std::string_view value{};

    static column_view from_c(const tracing_column_view &c) noexcept {
        return column_view{c.colno, c.flag, c.type, c.is_null, c.length,
                           std::string_view(c.value.ptr, c.value.size)};
    }
    // The owning column, as record::from_c() makes it: min(length,
    // TRC_VALUE_LEN) bytes, the value's and zero bytes after it.
    column to_column() const {
        const std::size_t n = length < TRC_VALUE_LEN ? length : TRC_VALUE_LEN;
        std::string v(value.substr(0, n < value.size() ? n : value.size()));
        v.resize(n, '\0');
        return column{colno, flag, type, is_null, std::move(v)};
    }
};

// The columns of a record_view: a random-access range over the reader's
// column array, each element a column_view made as it is looked at.
class column_span {
public:
    class iterator {
    public:
        using value_type = column_view;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::random_access_iterator_tag;
        iterator() = default;
        explicit iterator(const tracing_column_view *p) : p_(p) {}
        column_view operator*() const noexcept { return column_view::from_c(*p_); }
        column_view operator[](difference_type i) const noexcept { return column_view::from_c(p_[i]); }
        iterator &operator++() noexcept { ++p_; return *this; }
        iterator operator++(int) noexcept { iterator t = *this; ++p_; return t; }
        iterator &operator--() noexcept { --p_; return *this; }
        iterator operator--(int) noexcept { iterator t = *this; --p_; return t; }
        iterator &operator+=(difference_type n) noexcept { p_ += n; return *this; }
        iterator &operator-=(difference_type n) noexcept { p_ -= n; return *this; }
        friend iterator operator+(iterator a, difference_type n) noexcept { return a += n; }
        friend iterator operator+(difference_type n, iterator a) noexcept { return a += n; }
        friend iterator operator-(iterator a, difference_type n) noexcept { return a -= n; }
        friend difference_type operator-(iterator a, iterator b) noexcept { return a.p_ - b.p_; }
        friend bool operator==(iterator a, iterator b) noexcept { return a.p_ == b.p_; }
        friend auto operator<=>(iterator a, iterator b) noexcept { return a.p_ <=> b.p_; }

    private:
        const tracing_column_view *p_ = nullptr;
    };

    column_span() = default;
    column_span(const tracing_column_view *p, std::size_t n) noexcept : p_(p), n_(n) {}
    std::size_t size() const noexcept { return n_; }
    bool empty() const noexcept { return n_ == 0; }
    column_view operator[](std::size_t i) const noexcept {
        assert(i < n_);
        return column_view::from_c(p_[i]);
    }
    iterator begin() const noexcept { return iterator(p_); }
    iterator end() const noexcept { return iterator(p_ + n_); }
    // The reader's entries themselves.
    const tracing_column_view *data() const noexcept { return p_; }

private:
    const tracing_column_view *p_ = nullptr;
    std::size_t n_ = 0;
};

// One record as it lies in the frame buffer of the reader that read it;
// valid until the next read or positioning on that reader.
class record_view {
public:
    std::uint8_t command = 0;
    std::uint8_t type = 0;
    std::int32_t data_length = 0;
    std::string_view timestamp{};
    std::int32_t sequence = 0;
    std::int32_t block = 0;
    std::int32_t offset = 0;
    std::int16_t tx_index = 0;
    std::uint8_t tx_continue = 0;
    std::string_view schema{};
    std::string_view object{};
    std::string_view rowid{};
    dsn commit_dsn{};
    std::string_view tx_id{};

    record_view() = default;

    // The columns, in the reader's array (valid as the view is).
    column_span columns() const noexcept {
        assert(live() && "record_view used after the next read on its reader");
        return columns_;
    }

    // The owning copy: equal to what reader::read() gives for the frame.
    record to_record() const {
        assert(live() && "record_view used after the next read on its reader");
        record out;
        out.command = command;
        out.type = type;
        out.data_length = data_length;
        out.timestamp = std::string(timestamp);
        out.sequence = sequence;
        out.block = block;
        out.offset = offset;
        out.tx_index = tx_index;
        out.tx_continue = tx_continue;
        out.schema = std::string(schema);
        out.object = std::string(object);
        out.columns.reserve(columns_.size());
        for (const column_view c : columns_) out.columns.push_back(c.to_column());
        out.rowid = std::string(rowid);
        out.commit_dsn = commit_dsn;
        out.tx_id = std::string(tx_id);
        return out;
    }

    // True while the read that made the view is the reader's last one.
    bool live() const noexcept { return reads_ == nullptr || *reads_ == read_; }

    // Header and transaction of v; the columns are given by the reader.
    static record_view from_c(const tracing_record_view &v, const std::uint64_t *reads) noexcept {
        return record_view(v, reads);
    }
    // Views of an owning record and of cols, its columns as views (both
    // must outlive the view).
    static record_view of(const record &r, column_span cols, const std::uint64_t *reads) noexcept {
        record_view out;
        out.command = r.command;
        out.type = r.type;
        out.data_length = r.data_length;
        out.timestamp = r.timestamp;
        out.sequence = r.sequence;
        out.block = r.block;
        out.offset = r.offset;
        out.tx_index = r.tx_index;
        out.tx_continue = r.tx_continue;
        out.schema = r.schema;
        out.object = r.object;
        out.rowid = r.rowid;
        out.commit_dsn = r.commit_dsn;
        out.tx_id = r.tx_id;
        out.columns_ = cols;
        out.bind(reads);
        return out;
    }

private:
    // Every member from v at once: a view read per record is not first made
    // empty and then overwritten.
    record_view(const tracing_record_view &v, const std::uint64_t *reads) noexcept
        : command(v.command), type(v.type), data_length(v.data_length),
          timestamp(v.timestamp.ptr, v.timestamp.size), sequence(v.sequence), block(v.block),
          offset(v.offset), tx_index(v.tx_index), tx_continue(v.tx_continue),
          schema(v.schema.ptr, v.schema.size), object(v.object.ptr, v.object.size),
          rowid(v.rowid.ptr, v.rowid.size), commit_dsn(dsn::from_c(v.commit_dsn)),
          tx_id(v.tx_id.ptr, v.tx_id.size),
          columns_(v.cols, v.col_count > 0 ? static_cast<std::size_t>(v.col_count) : 0), reads_(reads),
          read_(reads != nullptr ? *reads : 0) {}
    void bind(const std::uint64_t *reads) noexcept {
        reads_ = reads;
        read_ = reads != nullptr ? *reads : 0;
    }
    column_span columns_{};
    // The same layout with and without assertions; only the checks differ.
    const std::uint64_t *reads_ = nullptr; // the reader's count of reads
    std::uint64_t read_ = 0;               // its value when the view was made
};

// The frame a record_view was read from, in the same buffer.
struct frame_view {
    tracing_record_bracket opener{};
    tracing_record_bracket closer{};
    std::string_view body{}; // the raw MessagePack body
    long end = 0;            // stream position just past the closer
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

} // namespace zel

#endif // ZEL_TRACING_RECORD_HPP
