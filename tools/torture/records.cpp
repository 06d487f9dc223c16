/*
 * Builds the test records and judges those read back. make_record derives every field from the id
 * through fixed arithmetic and the mix function, and record_mismatch builds the same record again
 * and compares the two. No state is kept between calls, so separate processes agree on a record's
 * content by its id alone. A change to any derivation makes records already in a trace count as
 * mismatches.
 */
#include "records.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace torture {

namespace {

// The splitmix64 step: neighbouring ids give unrelated results. The arithmetic relies on unsigned
// wraparound.
uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Column count and value sizes: mostly small records, now and then one of
// up to 64 KiB, whose frame takes many pages and more than one write to
// reach the file, so that a kill can land inside the write of one frame.
bool large(uint64_t id) { return mix(id ^ 0x5a5a) % 10 == 0; }

// Sixteen columns for a large record, otherwise one to three.
int column_count(uint64_t id) { return large(id) ? 16 : 1 + static_cast<int>(mix(id) % 3); }

// Large records get 3000 to 3989 bytes per column, so 16 columns hold 48000 to 63824 bytes. In the
// others, about one value in sixteen has 1500 to 3899 bytes and the rest 0 to 119, so empty values
// occur too.
uint32_t value_length(uint64_t id, int col) {
    const uint64_t r = mix(id * 7 + static_cast<uint64_t>(col));
    if (large(id)) return 3000 + static_cast<uint32_t>(r % 990);
    if (r % 16 == 0) return 1500 + static_cast<uint32_t>(r % 2400);
    return static_cast<uint32_t>(r % 120);
}

// Any byte but 0: the reader hands a column value back up to its first
// zero byte, so a value with one would not come back whole.
char value_byte(uint64_t id, int col, uint32_t i) {
    // One mixed word supplies eight consecutive bytes: i / 8 picks the word and i % 8 the byte in
    // it. For i = 10 that is word 1, shifted right by 16 bits.
    const auto b = static_cast<uint8_t>(mix(id ^ (static_cast<uint64_t>(col) << 40) ^ (i / 8)) >> ((i % 8) * 8));
    return static_cast<char>(b == 0 ? 1 : b);
}

// Text that does not fit is cut to width - 1 bytes, and the cleared field guarantees a terminator
// in both cases.
void set_text(char *field, size_t width, const std::string &text) {
    memset(field, 0, width);
    memcpy(field, text.data(), text.size() < width ? text.size() : width - 1);
}

} // namespace

// Splits the id over two words, the exact reverse of record_id: id 4294967301 (2^32 + 5) becomes
// wrap 1, base 5.
ACDSN dsn_of(uint64_t id) {
    return ACDSN{0, static_cast<uint32_t>(id >> 32), static_cast<uint32_t>(id)};
}

uint64_t record_id(const tracing_record &rec) {
    return (static_cast<uint64_t>(rec.transaction.commit_dsn.wrap) << 32) |
           rec.transaction.commit_dsn.base;
}

void make_record(uint64_t id, bool last, OwnedRecord &out) {
    const int ncol = column_count(id);
    // Replacing the array frees the one from an earlier call, so a data pointer copied from `out`
    // before is dead after this line. The trailing () zeroes the new columns.
    out.columns.reset(new tracing_record_data[ncol]());
    tracing_record &r = out.rec;
    r = tracing_record{};
    // Ordinary commands stay within 1 to 3 and so cannot be taken for kLastCommand; id 5 gives 3.
    r.header.command = last ? kLastCommand : static_cast<uint8_t>(1 + id % 3);
    r.header.type = static_cast<uint8_t>(id % 5);
    r.header.data_length = static_cast<int32_t>(id % 100000);
    // Starting at 10 keeps the minutes at two digits, 10 to 59.
    set_text(r.header.timestamp, sizeof r.header.timestamp,
             "2026-12-22 18:" + std::to_string(10 + id % 50) + ":00");
    r.header.sequence = static_cast<int32_t>(id);
    r.header.block = static_cast<int32_t>(mix(id) & 0xffff);
    r.header.offset = static_cast<int32_t>(id % 4096);
    r.header.tx_index = 0;
    r.header.tx_continue = 0;
    r.header.col_count = static_cast<int16_t>(ncol);
    set_text(r.header.schema, sizeof r.header.schema, "TORTURE");
    set_text(r.header.object, sizeof r.header.object, "T" + std::to_string(id % 7));
    for (int c = 0; c < ncol; ++c) {
        tracing_record_data &d = out.columns[c];
        d.colno = static_cast<int16_t>(c + 1);
        d.flag = 0;
        d.type = static_cast<int16_t>(c % 3);
        d.is_null = 0;
        d.length = value_length(id, c);
        for (uint32_t i = 0; i < d.length; ++i) d.str[i] = value_byte(id, c, i);
    }
    r.data = out.columns.get();
    set_text(r.transaction.rowid, sizeof r.transaction.rowid, "row" + std::to_string(id));
    r.transaction.commit_dsn = dsn_of(id);
    set_text(r.transaction.tx_id, sizeof r.transaction.tx_id, std::to_string(id));
}

std::string record_mismatch(uint64_t id, const tracing_record &got) {
    OwnedRecord want_owned;
    // The final mark is taken from the received command, since the id alone does not tell whether
    // a record closes its run.
    make_record(id, got.header.command == kLastCommand, want_owned);
    const tracing_record &want = want_owned.rec;
    auto text_eq = [](const char *a, const char *b, size_t width) {
        // strncmp stops at the first zero byte, so leftover bytes behind a terminator do not count
        // as a difference.
        return strncmp(a, b, width) == 0;
    };
    const tracing_record_header &h = got.header, &w = want.header;
    if (h.type != w.type || h.data_length != w.data_length || h.sequence != w.sequence ||
        h.block != w.block || h.offset != w.offset || h.tx_index != w.tx_index ||
        h.tx_continue != w.tx_continue)
        return "header numbers differ";
    if (h.command != w.command) return "command differs";
    if (!text_eq(h.timestamp, w.timestamp, sizeof h.timestamp) ||
        !text_eq(h.schema, w.schema, sizeof h.schema) ||
        !text_eq(h.object, w.object, sizeof h.object))
        return "header texts differ";
    if (h.col_count != w.col_count) return "col_count differs";
    if (h.col_count > 0 && got.data == nullptr) return "columns missing";
    // col_count already equals the expected one here, which keeps c inside both arrays.
    for (int c = 0; c < h.col_count; ++c) {
        const tracing_record_data &a = got.data[c], &b = want.data[c];
        // The lengths are compared first, so memcmp runs only when both agree.
        if (a.colno != b.colno || a.flag != b.flag || a.type != b.type || a.is_null != b.is_null ||
            a.length != b.length || memcmp(a.str, b.str, b.length) != 0)
            return "column " + std::to_string(c + 1) + " differs";
    }
    const tracing_record_transaction &t = got.transaction, &u = want.transaction;
    if (!text_eq(t.rowid, u.rowid, sizeof t.rowid) || !text_eq(t.tx_id, u.tx_id, sizeof t.tx_id) ||
        dsncmp(&t.commit_dsn, &u.commit_dsn) != 0)
        return "transaction differs";
    return {};
}

} // namespace torture
