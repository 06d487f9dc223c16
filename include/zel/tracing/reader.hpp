/*
 * zel/tracing/reader.hpp - zel::reader, the owner of one actloader_t, with
 * what reading gives: read_result, gap, transactions and the input ranges
 * records() and transactions().
 *
 * Move-only: the owner calls the instance's tfree slot exactly once; a
 * moved-from reader holds nothing and every operation on it throws
 * zel::error(EINVAL).  Opening throws zel::error with trcerrno's code (1005:
 * no trace file of the alias in the directory).  The reader's damage
 * reporter lives on the heap, so a moved reader keeps it; it catches
 * everything, so no exception reaches the library.  Records that
 * transactions() has read but not handed out stay with the reader and come
 * first from next(); seek_begin, seek_sequence, seek_offset, seek_record
 * and seek_dsn_in_file drop them.  wait() is the one call that blocks, for
 * at most the time it is given.
 *
 * read_view() reads as read() does without copying: its record_view points
 * into the reader's frame buffer and column array, both owned by the reader
 * and reused, so that a record costs no allocation once the array has grown
 * to the widest record read.  A view is valid until the next read or
 * positioning on the reader; builds with assertions on check that on its
 * columns() and to_record().
 */
#ifndef ZEL_TRACING_READER_HPP
#define ZEL_TRACING_READER_HPP

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tracing.h"
#include "detail.hpp"
#include "dsn.hpp"
#include "record.hpp"
#include "consumers.hpp"

namespace zel {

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

// What reader::read_view() met: as read_result, with the record as a view
// into the reader's frame buffer, valid until the next read or positioning
// on that reader.
struct view_result {
    using kind = read_result::kind;
    kind what = kind::nothing_new;
    zel::record_view rec;                 // kind::record
    std::optional<zel::frame_view> frame; // kind::record, from read_frame_view()
    zel::damage damage;
    zel::gap gap;

    // Constructors of their own and members default-initialised by their
    // own initialisers (not value-initialised), so that a result made per
    // record is not cleared whole before its members are set.
    view_result() noexcept {}
    explicit view_result(zel::record_view &&r) noexcept : what(kind::record), rec(r) {}
    view_result(zel::record_view &&r, const zel::frame_view &f) noexcept : what(kind::record), rec(r), frame(f) {}

private:
    friend class reader;
    // The reader's record: the view made straight in rec.
    view_result(const tracing_record_view &c, const std::uint64_t *reads) noexcept
        : what(kind::record), rec(zel::record_view::from_c(c, reads)) {}
};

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

// The trace directory a reader follows was deleted, renamed or replaced
// (reader::wait): nothing more arrives for the reader.  code() is ENOENT.
class directory_gone : public error {
public:
    explicit directory_gone(const std::string &dir)
        : error(ENOENT, "the trace directory " + dir + " is gone (deleted or renamed)") {}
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
        damage_ = std::make_unique<view_state>();
        ::actloader_set_reporter(self_, &reader::on_damage, damage_.get());
    }

    reader(reader &&o) noexcept
        : self_(std::exchange(o.self_, nullptr)), damage_(std::move(o.damage_)), held_(std::move(o.held_)),
          held_pre_(std::move(o.held_pre_)) {}
    reader &operator=(reader &&o) noexcept {
        if (this != &o) {
            release();
            self_ = std::exchange(o.self_, nullptr);
            damage_ = std::move(o.damage_);
            held_ = std::move(o.held_);
            held_pre_ = std::move(o.held_pre_);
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
            held_pre_.erase(held_pre_.begin());
            return r;
        }
        damage_->reports.clear();
        ++damage_->reads;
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
        ++damage_->reads;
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
        std::vector<std::optional<zel::position>> pre; // before each record of tx
        if (!held_.empty()) {
            tx = std::move(held_);
            pre = std::move(held_pre_);
            drop_held();
        }
        for (;;) {
            std::optional<zel::position> before = library_position();
            std::optional<record> r = next();
            if (!r) {
                if (end == tx_end::caught_up && !tx.empty()) return tx;
                held_ = std::move(tx);
                held_pre_ = std::move(pre);
                return std::nullopt;
            }
            if (r->tx_index == 0 && !tx.empty()) {
                held_.push_back(std::move(*r));
                held_pre_.push_back(std::move(before));
                return tx;
            }
            tx.push_back(std::move(*r));
            pre.push_back(std::move(before));
        }
    }

    transaction_range transactions(tx_end end = tx_end::next_first) {
        return transaction_range(*this, end);
    }

    // Waits until a record may be there, the trace has rotated, or the time
    // is up (actloader_wait).  True: read again; false: the time ran out.
    // A negative time waits without a limit.  Throws zel::error(EIO) when
    // the wait itself fails, zel::directory_gone when the trace directory
    // was deleted, renamed or replaced.
    bool wait(std::chrono::milliseconds timeout) {
        actloader_t &l = self();
        const auto ms = timeout.count();
        const int t = ms < 0 ? -1
                      : ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                              : static_cast<int>(ms);
        const int rc = ::actloader_wait(&l, t);
        if (rc == TRC_WAIT_GONE) throw directory_gone(l.tracedir);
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
        drop_held();
        return ::actloader_seek_begin(&l);
    }

    // The next record, or what stands in its way: nothing new yet, a damaged
    // span (reported once, then passed over, unless stop_at_damage), the end
    // of a trace whose newest file is closed, or a gap.  Throws nothing of
    // its own beyond std::bad_alloc.
    read_result read() { return read_impl(false); }
    // As read(), with the frame (brackets, raw body, end) of a record.
    read_result read_frame() { return read_impl(true); }

    // As read(), the record as a view into the reader's buffers (valid until
    // the next read or positioning on this reader); no allocation per record
    // once the column array has grown to the widest record.
    view_result read_view() { return read_view_impl(false); }
    // As read_frame(), as a view: with the frame's brackets, raw body and end.
    view_result read_frame_view() { return read_view_impl(true); }

    // Opens file seq of the trace, standing at its first frame; false
    // (nothing changed) when it cannot be opened.
    bool seek_sequence(std::int32_t seq) {
        drop_held();
        return ::actloader_seek_sequence(&self(), seq) == seq;
    }

private:
    view_result read_view_impl(bool with_frame) {
        actloader_t &l = self();
        view_state &vs = *damage_;
        if (!held_.empty() && !with_frame) [[unlikely]] {
            view_result out;
            // A record transactions() read ahead: the view is of its copy.
            ++vs.reads;
            vs.held = std::move(held_.front());
            held_.erase(held_.begin());
            held_pre_.erase(held_pre_.begin());
            vs.held_cols.clear();
            for (const column &c : vs.held.columns)
                vs.held_cols.push_back(tracing_column_view{c.colno, c.flag, c.type, c.is_null,
                                                           static_cast<std::uint32_t>(c.value.size()),
                                                           {c.value.data(), static_cast<std::uint32_t>(c.value.size())}});
            out.what = read_result::kind::record;
            out.rec = record_view::of(vs.held, column_span(vs.held_cols.data(), vs.held_cols.size()), &vs.reads);
            return out;
        }
        damage_->reports.clear();
        ++vs.reads;
        const long pos = ::actloader_read_view(&l, &vs.c);
        if (pos > 0) [[likely]] {
            // The view made in place in the result (no default record_view
            // first that it would overwrite).
            if (!with_frame) return view_result(vs.c, &vs.reads);
            return view_result(record_view::from_c(vs.c, &vs.reads),
                               frame_view{vs.c.opener, vs.c.closer,
                                          std::string_view(vs.c.body, vs.c.opener.length), pos});
        }
        view_result out;
        fill_status(out);
        return out;
    }

    // The result of a read that gave no record, from the read status.
    template <class Result> void fill_status(Result &out) {
        switch (::actloader_read_status(&self())) {
        case TRC_READ_DAMAGE:
            out.what = read_result::kind::damage;
            if (!damage_->reports.empty()) out.damage = damage_->reports.front();
            return;
        case TRC_READ_END: {
            const std::int32_t next = next_present(sequence());
            if (next > 0) {
                out.what = read_result::kind::gap;
                out.gap = zel::gap{sequence(), next};
            } else {
                out.what = read_result::kind::end_of_trace;
            }
            return;
        }
        default: out.what = read_result::kind::nothing_new; return;
        }
    }

    read_result read_impl(bool with_frame) {
        actloader_t &l = self();
        read_result out;
        if (!held_.empty() && !with_frame) {
            out.what = read_result::kind::record;
            out.rec = next();
            return out;
        }
        damage_->reports.clear();
        ++damage_->reads;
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
            if (file_present(seq + 1)) {
                out.what = read_result::kind::nothing_new;
                return out;
            }
            // A live writer closes a file a moment before it creates the
            // next one, so a follower that keeps up ends here once per file.
            // Looking for a later file means reading the whole directory.
            // When no name in it was added or removed since the open file
            // was last written (the directory's change time is not later
            // than the file's), it holds what it held when its writer closed
            // the file to go on with the next one: no file after that one.
            // The file after next is still looked at (a gap of one file).
            std::int32_t next = 0;
            if (file_present(seq + 2)) {
                next = seq + 2;
            } else if (!unchanged_since_written()) {
                next = next_present(seq);
            }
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
    std::int32_t pass_gap() {
        actloader_t &l = self();
        ++damage_->reads;
        return ::actloader_pass_gap(&l);
    }

    // Moves to byte offset pos of the open file; returns the position.
    long seek_offset(long pos) { actloader_t &l = self(); drop_held(); return l.seek_position(&l, pos); }
    // Moves before frame n (from 1) of the open file, counting on into
    // later files; returns the position.
    long seek_record(long n) { actloader_t &l = self(); drop_held(); return l.seek_record(&l, n); }
    // Opens the file that holds d (walking back from the newest file) and
    // returns its sequence number.
    std::int32_t search_file(const dsn &d) {
        actloader_t &l = self();
        drop_held();
        ACDSN c = d.c();
        return static_cast<std::int32_t>(l.search_file_scn(&l, &c));
    }
    // Moves, from the start of the open file on, before the first record
    // with tx_index 0 whose commit change number is greater than d.
    long seek_dsn_in_file(const dsn &d) {
        actloader_t &l = self();
        drop_held();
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
    // (actloader_bisect_dsn): time in the logarithm of the file size.
    // std::nullopt when the records compared show commit change numbers
    // going back; the reader then stands at the first frame of the file it
    // stood in, where seek_dsn_in_file starts.
    std::optional<long> bisect_dsn_in_file(const dsn &d) {
        actloader_t &l = self();
        drop_held();
        ACDSN c = d.c();
        const long pos = ::actloader_bisect_dsn(&l, &c);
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

    // The position just after the last record handed out (records that
    // transactions() holds back do not count): what commit() saves.
    // Nothing when the reader stands where no record ends.
    std::optional<zel::position> position() {
        self();
        if (!held_pre_.empty()) return held_pre_.front();
        return library_position();
    }
    // Stands just after the frame p names, once the frame there is checked
    // to be that frame; otherwise the reader stays where it was.
    [[nodiscard]] position_status seek(const zel::position &p) {
        actloader_t &l = self();
        const tracing_position c = p.c();
        const int rc = ::actloader_set_position(&l, &c);
        if (rc == TRC_POS_OK) drop_held();
        return static_cast<position_status>(rc);
    }
    // Registers position() under name in the trace's directory (with sync:
    // durable when it returns).  Throws zel::error: EINVAL for a bad name or
    // no position, the errno value when saving fails.
    void commit(std::string_view name, bool sync = false) {
        actloader_t &l = self();
        const std::optional<zel::position> p = position();
        if (!p) detail::refuse(EINVAL, "the reader stands where no record ends");
        consumers::save(l.tracedir, l.alias, name, *p, sync);
    }
    // Stands at the position registered under name (seek).
    [[nodiscard]] position_status resume(std::string_view name) {
        actloader_t &l = self();
        if (!consumers::name_ok(name)) return position_status::invalid;
        const std::string n(name);
        const int rc = ::actloader_resume(&l, n.c_str());
        if (rc == TRC_POS_OK) drop_held();
        return static_cast<position_status>(rc);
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

    // Every positioning drops the records held back, and ends the views
    // the reader gave.
    void drop_held() noexcept {
        held_.clear();
        held_pre_.clear();
        if (damage_) ++damage_->reads;
    }
    std::optional<zel::position> library_position() {
        tracing_position p{};
        if (::actloader_get_position(&self(), &p) != TRC_POS_OK) return std::nullopt;
        return zel::position::from_c(p);
    }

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
    // read_view()'s side, in the same heap object (it moves with the
    // reader): the C view with its column array, the count of reads and
    // positionings that dates every view, and the copy of a read-ahead
    // record a view shows, with its columns as views.
    struct view_state : damage_state {
        tracing_record_view c{};
        std::vector<tracing_column_view> held_cols;
        std::uint64_t reads = 0;
        record held;
        view_state() = default;
        view_state(const view_state &) = delete;
        view_state &operator=(const view_state &) = delete;
        ~view_state() { std::free(c.cols); }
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
    // The lowest sequence number above seq among the trace's files; 0 when
    // there is none or the directory cannot be read.
    bool file_present(std::int32_t seq) const {
        const actloader_t &l = cself();
        char path[TRC_PATH_MAX];
        ::tracing_file_name(path, sizeof path, l.tracedir, l.alias, seq);
        return ::access(path, F_OK) == 0;
    }

    // Whether the trace directory's names have not changed since the open
    // file was last written: its modification time is not after the file's.
    bool unchanged_since_written() const {
        const actloader_t &l = cself();
        struct stat dir_st, file_st;
        if (::stat(l.tracedir, &dir_st) != 0 || ::stat(l.filepath, &file_st) != 0) return false;
        const auto ns = [](const timespec &t) { return static_cast<long double>(t.tv_sec) * 1e9L + t.tv_nsec; };
        return ns(dir_st.st_mtim) <= ns(file_st.st_mtim);
    }

    std::int32_t next_present(std::int32_t seq) const {
        const actloader_t &l = cself();
        const int next = ::tracing_next_seq(l.tracedir, l.alias, seq);
        return next > 0 ? next : 0;
    }

    actloader_t *self_ = nullptr;
    std::unique_ptr<view_state> damage_;
    transaction held_; // read by next_transaction(), not handed out yet
    std::vector<std::optional<zel::position>> held_pre_; // the position before each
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

#endif // ZEL_TRACING_READER_HPP
