/*
 * zel/tracing/consumers.hpp - positions, named consumers and retention
 * (part of zel/tracing.hpp; users include that).
 *
 * zel::position names one frame of a trace (file, offset, index, and the
 * commit change number and tx_index of its record); a reader "at" it stands
 * just after that frame.  reader::position(), reader::seek(position),
 * reader::commit(name) and reader::resume(name) use it; the free functions
 * of zel::consumers keep positions under names in DIR/ALIAS.consumers/, and
 * zel::purge removes the oldest files no registered consumer needs.  Errors
 * of the file system throw zel::error with the errno value; a position that
 * does not hold is a result (position_status), not an exception.
 */
#ifndef ZEL_TRACING_CONSUMERS_HPP
#define ZEL_TRACING_CONSUMERS_HPP

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tracing.h"
#include "detail.hpp"
#include "dsn.hpp"
#include "error.hpp"

namespace zel {

struct position {
    std::int32_t seq = 0;    // file sequence number
    std::int64_t offset = 0; // the frame's opener offset (2048 at a file's start)
    std::int32_t index = 0;  // the frame's bracket index; 0: start of file seq
    dsn commit_dsn{};        // its record's commit change number
    std::int16_t tx_index = 0;

    // The start of file seq, before its first frame.
    static position file_start(std::int32_t seq) {
        position p;
        p.seq = seq;
        p.offset = TRC_FIRST_FRAME_OFFSET;
        return p;
    }
    static position from_c(const tracing_position &p) {
        position out;
        out.seq = p.seqno;
        out.offset = p.offset;
        out.index = p.index;
        out.commit_dsn = dsn::from_c(p.commit_dsn);
        out.tx_index = static_cast<std::int16_t>(p.tx_index);
        return out;
    }
    tracing_position c() const {
        tracing_position p{};
        p.seqno = seq;
        p.offset = offset;
        p.index = index;
        p.commit_dsn = commit_dsn.c();
        p.tx_index = tx_index;
        return p;
    }
    // "SEQ:OFFSET:INDEX:HIGH.WRAP.BASE:TX"
    std::string to_string() const {
        const tracing_position p = c();
        char buf[96];
        const int n = ::tracing_position_format(&p, buf, sizeof buf);
        return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    // Throws zel::error(EINVAL) for anything but one text form.
    static position parse(std::string_view text) {
        const std::string t(text);
        tracing_position p{};
        if (t.size() != text.size() || !::tracing_position_parse(t.c_str(), &p))
            detail::refuse(EINVAL, "position \"" + t + "\" is not SEQ:OFFSET:INDEX:HIGH.WRAP.BASE:TX");
        return from_c(p);
    }
    friend bool operator==(const position &a, const position &b) {
        return a.seq == b.seq && a.offset == b.offset && a.index == b.index && a.commit_dsn == b.commit_dsn &&
               a.tx_index == b.tx_index;
    }
};

// What standing at a position gave (the TRC_POS_ codes).
enum class position_status {
    ok = TRC_POS_OK,
    invalid = TRC_POS_INVALID,         // a malformed position or name
    no_file = TRC_POS_NOFILE,          // its file is gone
    no_frame = TRC_POS_NOFRAME,        // no whole good frame at its offset
    mismatch = TRC_POS_MISMATCH,       // another frame there: file rewritten or repaired
    no_consumer = TRC_POS_NOCONSUMER,  // resume: no such consumer
    io = TRC_POS_IO,                   // a file operation failed
};

inline const char *to_string(position_status s) {
    switch (s) {
    case position_status::ok: return "ok";
    case position_status::invalid: return "invalid position";
    case position_status::no_file: return "the position's file is gone";
    case position_status::no_frame: return "no frame at the position";
    case position_status::mismatch: return "another frame at the position";
    case position_status::no_consumer: return "no such consumer";
    case position_status::io: return "a file operation failed";
    }
    return "unknown";
}

// A registered consumer: valid false when its file is not a consumer file.
struct consumer {
    std::string name;
    bool valid = false;
    zel::position pos{};
    std::chrono::system_clock::time_point saved{};

    static consumer from_c(const tracing_consumer &c) {
        consumer out;
        out.name = detail::get_text(c.name);
        out.valid = c.valid != 0;
        if (out.valid) out.pos = position::from_c(c.position);
        out.saved = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(c.saved_sec) +
                                                                            std::chrono::nanoseconds(c.saved_nsec)));
        return out;
    }
};

namespace consumers {

inline bool name_ok(std::string_view name) {
    const std::string n(name);
    return n.size() == name.size() && ::tracing_consumer_name_ok(n.c_str());
}

// Registers pos under name (with sync: durable when it returns).
inline void save(std::string_view dir, std::string_view alias, std::string_view name, const position &pos,
                 bool sync = false) {
    const std::string d(dir), a(alias), n(name);
    const tracing_position p = pos.c();
    if (::tracing_consumer_save(d.c_str(), a.c_str(), n.c_str(), &p, sync ? TRC_CONSUMER_SYNC : 0) != 0)
        throw error(errno, "saving consumer " + n + " of " + a + " in " + d);
}
// The consumer, or nothing when there is none of that name.
inline std::optional<consumer> load(std::string_view dir, std::string_view alias, std::string_view name) {
    const std::string d(dir), a(alias), n(name);
    tracing_consumer c{};
    const int rc = ::tracing_consumer_load(d.c_str(), a.c_str(), n.c_str(), &c);
    if (rc < 0) throw error(errno, "loading consumer " + n + " of " + a + " in " + d);
    if (rc == 0) return std::nullopt;
    return consumer::from_c(c);
}
// Every consumer of the trace, by name.
inline std::vector<consumer> list(std::string_view dir, std::string_view alias) {
    const std::string d(dir), a(alias);
    tracing_consumer *arr = nullptr;
    const long n = ::tracing_consumer_list(d.c_str(), a.c_str(), &arr);
    if (n < 0) throw error(errno, "listing the consumers of " + a + " in " + d);
    std::vector<consumer> out;
    try {
        for (long i = 0; i < n; ++i) out.push_back(consumer::from_c(arr[i]));
    } catch (...) {
        std::free(arr);
        throw;
    }
    std::free(arr);
    return out;
}
// True when it was there.
inline bool drop(std::string_view dir, std::string_view alias, std::string_view name) {
    const std::string d(dir), a(alias), n(name);
    const int rc = ::tracing_consumer_drop(d.c_str(), a.c_str(), n.c_str());
    if (rc < 0) throw error(errno, "dropping consumer " + n + " of " + a + " in " + d);
    return rc == 1;
}

} // namespace consumers

// The rules of a purge (tracing_purge); a rule at 0 is off.
struct purge_policy {
    std::int32_t keep_files = 0;
    std::uint64_t keep_bytes = 0;
    std::chrono::seconds older_than{0};
    std::int32_t before_seq = 0;
    std::vector<std::string> ignore{};
    std::chrono::seconds drop_stale{0};
    bool apply = false;  // false: a dry run
    std::int64_t now = 0; // seconds since the epoch for the age rules; 0: the clock
};

struct purge_result {
    struct file {
        std::int32_t seq = 0;
        std::string path;
        std::uint64_t size = 0;
        bool goes = false;
        bool removed = false;
        std::string reason;
    };
    struct holder {
        zel::consumer consumer;
        bool counted = false;
        bool dropped = false;
        std::string reason;
    };
    std::vector<holder> consumers;
    std::vector<file> files;
    long count = 0; // files removed (apply) or that would go
};

inline purge_result purge(std::string_view dir, std::string_view alias, const purge_policy &p) {
    const std::string d(dir), a(alias);
    std::vector<const char *> ignore;
    for (const std::string &n : p.ignore) ignore.push_back(n.c_str());
    ignore.push_back(nullptr);
    tracing_purge_policy c{};
    c.keep_files = p.keep_files;
    c.keep_bytes = p.keep_bytes;
    c.older_than = p.older_than.count();
    c.before_seq = p.before_seq;
    c.drop_stale = p.drop_stale.count();
    c.now = p.now;
    c.ignore = ignore.data();
    c.options = p.apply ? TRC_PURGE_APPLY : 0;
    purge_result out;
    struct ctx_t {
        purge_result *out;
        bool failed;
    } ctx{&out, false};
    const auto cb = +[](void *x, const tracing_purge_item *it) {
        auto *s = static_cast<ctx_t *>(x);
        try {
            if (it->kind == TRC_PURGE_ITEM_FILE) {
                purge_result::file f;
                f.seq = it->seqno;
                f.path = it->path;
                f.size = it->size;
                f.goes = it->goes;
                f.removed = it->removed;
                f.reason = it->reason;
                s->out->files.push_back(std::move(f));
            } else {
                purge_result::holder h;
                h.consumer = zel::consumer::from_c(*it->consumer);
                h.counted = it->counted;
                h.dropped = it->dropped;
                h.reason = it->reason;
                s->out->consumers.push_back(std::move(h));
            }
        } catch (...) {
            s->failed = true; // out of memory: the purge itself goes on
        }
    };
    const long n = ::tracing_purge(d.c_str(), a.c_str(), &c, cb, &ctx);
    if (n < 0) throw error(errno, "purging " + a + " in " + d);
    if (ctx.failed) throw std::bad_alloc();
    out.count = n;
    return out;
}

} // namespace zel

#endif // ZEL_TRACING_CONSUMERS_HPP
