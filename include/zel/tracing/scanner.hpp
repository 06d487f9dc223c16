/*
 * zel/tracing/scanner.hpp - zel::scanner, the owner of one tracing_scanner:
 * every frame and every damaged span of a file or of a whole trace, in file
 * order, and scan_item, one step of it.
 *
 * Move-only; a moved-from scanner holds nothing and next() on it throws
 * zel::error(EINVAL).  file() and trace() throw zel::error with trcerrno's
 * code when the scan cannot start.  The item next() returns, and the views
 * and header pointer inside it, point into the scanner and stay valid until
 * its next step (or its destruction); iterating (begin/end) walks the items
 * once.
 */
#ifndef ZEL_TRACING_SCANNER_HPP
#define ZEL_TRACING_SCANNER_HPP

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tracing.h"
#include "detail.hpp"
#include "record.hpp"

namespace zel {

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
    // The file from the first good frame at or after byte `offset` on
    // (tracing_scan_file_from).
    static scanner file_from(std::string_view path, long offset, int options = decode) {
        const std::string p(path);
        tracing_scanner *s = ::tracing_scan_file_from(p.c_str(), offset, options);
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

} // namespace zel

#endif // ZEL_TRACING_SCANNER_HPP
