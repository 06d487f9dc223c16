// The record decoder: a frame's body, one MessagePack value, back into a
// tracing_record; and the get_next_record slots built on it.
//
// A body is taken apart only once its bytes have proved to be exactly one
// complete value whose arrays announce no more elements than the body has
// bytes left (so unpacking cannot ask for more memory than the body
// justifies), and its object tree is used only once it has the record's
// shape:  [ [12: ints, bins at 4, 11, 12], [col_count x [6: 5 ints, bin]],
//           [bin, [3 ints], bin] ]  with 0 <= col_count matching the array.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "tloader.h"
#include "tracing.h"
#include "zelinternal.h"

namespace zel_loader {

namespace {

constexpr uint32_t kHeaderFields = 12;
constexpr uint32_t kColumnFields = 6;
constexpr uint32_t kTransactionFields = 3;
constexpr uint32_t kDsnWords = 3;

size_t be(const uint8_t *p, size_t n) {
    size_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Deeper than any record (whose deepest element sits at level 3), and well
// within what the unpacker's own stack takes.
constexpr int kMaxDepth = 8;

// True when p[0, n) is exactly one complete MessagePack value, nested at
// most kMaxDepth deep, in which no container announces more elements than
// there are bytes after it.
bool one_bounded_value(const uint8_t *p, size_t n) {
    size_t left[kMaxDepth + 1]; // values still to come at each open level
    int depth = 0;
    left[0] = 1;
    size_t i = 0;
    while (depth >= 0) {
        if (left[depth] == 0) {
            --depth;
            continue;
        }
        if (i >= n) return false;
        --left[depth];
        const uint8_t b = p[i++];
        size_t head = 0;        // bytes after the type byte holding a size
        size_t payload = 0;     // bytes of data after those
        size_t elements = 0;    // values contained
        size_t per_element = 1; // values per announced element (maps: 2)
        int sized = 0;          // 1: head is a payload size, 2: an element count
        bool container = false;
        if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) {
        } else if (b <= 0x8f) {
            elements = 2u * (b & 0x0fu);
            container = true;
        } else if (b <= 0x9f) {
            elements = b & 0x0fu;
            container = true;
        } else if (b <= 0xbf) {
            payload = b & 0x1fu;
        } else {
            switch (b) {
            case 0xc4: case 0xd9: head = 1; sized = 1; break;            // bin 8, str 8
            case 0xc5: case 0xda: head = 2; sized = 1; break;            // bin 16, str 16
            case 0xc6: case 0xdb: head = 4; sized = 1; break;            // bin 32, str 32
            case 0xc7: head = 1; sized = 1; payload = 1; break;          // ext 8 (+ type)
            case 0xc8: head = 2; sized = 1; payload = 1; break;          // ext 16
            case 0xc9: head = 4; sized = 1; payload = 1; break;          // ext 32
            case 0xca: payload = 4; break;                               // float 32
            case 0xcb: payload = 8; break;                               // float 64
            case 0xcc: case 0xd0: payload = 1; break;
            case 0xcd: case 0xd1: payload = 2; break;
            case 0xce: case 0xd2: payload = 4; break;
            case 0xcf: case 0xd3: payload = 8; break;
            case 0xd4: payload = 2; break;                               // fixext 1..16
            case 0xd5: payload = 3; break;
            case 0xd6: payload = 5; break;
            case 0xd7: payload = 9; break;
            case 0xd8: payload = 17; break;
            case 0xdc: head = 2; sized = 2; break;                       // array 16
            case 0xdd: head = 4; sized = 2; break;                       // array 32
            case 0xde: head = 2; sized = 2; per_element = 2; break;      // map 16
            case 0xdf: head = 4; sized = 2; per_element = 2; break;      // map 32
            default: return false;                                       // 0xc1
            }
            container = sized == 2;
        }
        if (head > n - i) return false;
        if (sized == 1) payload += be(p + i, head);
        if (sized == 2) elements = per_element * be(p + i, head);
        i += head;
        if (payload > n - i) return false;
        i += payload;
        if (container) {
            if (elements > n - i || depth == kMaxDepth) return false;
            left[++depth] = elements;
        }
    }
    return i == n;
}

bool is_int(const msgpack_object &o) {
    return o.type == MSGPACK_OBJECT_POSITIVE_INTEGER || o.type == MSGPACK_OBJECT_NEGATIVE_INTEGER;
}
bool is_bin(const msgpack_object &o) { return o.type == MSGPACK_OBJECT_BIN; }

// The elements of an array of exactly n, or null.
const msgpack_object *array_of(const msgpack_object &o, uint32_t n) {
    if (o.type != MSGPACK_OBJECT_ARRAY || o.via.array.size != n) return nullptr;
    return o.via.array.ptr;
}

bool ints_at(const msgpack_object *a, std::initializer_list<int> at) {
    return std::all_of(at.begin(), at.end(), [a](int i) { return is_int(a[i]); });
}
bool bins_at(const msgpack_object *a, std::initializer_list<int> at) {
    return std::all_of(at.begin(), at.end(), [a](int i) { return is_bin(a[i]); });
}

int64_t int_of(const msgpack_object &o) {
    return o.type == MSGPACK_OBJECT_POSITIVE_INTEGER ? static_cast<int64_t>(o.via.u64) : o.via.i64;
}

// The text rule: the bytes up to the first zero byte, zero bytes after them
// up to index n, n the element's size cut to width - 1 so that the
// terminating zero byte always fits.
void set_msgpack_object_str(char *field, size_t width, const msgpack_object &o) {
    const size_t n = std::min<size_t>(o.via.bin.size, width - 1);
    size_t k = 0;
    if (n > 0) {
        const void *nul = memchr(o.via.bin.ptr, 0, n);
        k = nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - o.via.bin.ptr) : n;
        memcpy(field, o.via.bin.ptr, k);
    }
    memset(field + k, 0, n - k + 1);
}

// The pieces of a body that has the record's shape.
struct Shape {
    const msgpack_object *header;
    const msgpack_object *columns;
    int16_t col_count;
    const msgpack_object *transaction;
    const msgpack_object *dsn;
};

bool shape_of(const msgpack_object &root, Shape *s) {
    const msgpack_object *outer = array_of(root, 3);
    if (outer == nullptr) return false;
    s->header = array_of(outer[0], kHeaderFields);
    if (s->header == nullptr || !ints_at(s->header, {0, 1, 2, 4, 5, 6, 7, 8, 9}) ||
        !bins_at(s->header, {3, 10, 11}))
        return false;
    const int64_t col_count = int_of(s->header[9]);
    if (col_count < 0 || col_count > INT16_MAX) return false;
    s->col_count = static_cast<int16_t>(col_count);
    if (outer[1].type != MSGPACK_OBJECT_ARRAY || outer[1].via.array.size != col_count) return false;
    s->columns = outer[1].via.array.ptr; // may be null when there is no column
    for (int16_t i = 0; i < s->col_count; ++i) {
        const msgpack_object *c = array_of(s->columns[i], kColumnFields);
        if (c == nullptr || !ints_at(c, {0, 1, 2, 3, 4}) || !bins_at(c, {5})) return false;
    }
    s->transaction = array_of(outer[2], kTransactionFields);
    if (s->transaction == nullptr || !bins_at(s->transaction, {0, 2})) return false;
    s->dsn = array_of(s->transaction[1], kDsnWords);
    return s->dsn != nullptr && ints_at(s->dsn, {0, 1, 2});
}

// Integers are cut to the width of their field.
void set_tracing_record_header(const msgpack_object *h, tracing_record_header *out) {
    out->command = static_cast<uint8_t>(int_of(h[0]));
    out->type = static_cast<uint8_t>(int_of(h[1]));
    out->data_length = static_cast<int32_t>(int_of(h[2]));
    set_msgpack_object_str(out->timestamp, sizeof out->timestamp, h[3]);
    out->sequence = static_cast<int32_t>(int_of(h[4]));
    out->block = static_cast<int32_t>(int_of(h[5]));
    out->offset = static_cast<int32_t>(int_of(h[6]));
    out->tx_index = static_cast<int16_t>(int_of(h[7]));
    out->tx_continue = static_cast<uint8_t>(int_of(h[8]));
    out->col_count = static_cast<int16_t>(int_of(h[9]));
    set_msgpack_object_str(out->schema, sizeof out->schema, h[10]);
    set_msgpack_object_str(out->object, sizeof out->object, h[11]);
}

void set_tracing_record_data(const msgpack_object *columns, tracing_record_data *out,
                             int _col_count) {
    for (int i = 0; i < _col_count; ++i) {
        const msgpack_object *c = columns[i].via.array.ptr;
        tracing_record_data *d = &out[i];
        d->colno = static_cast<int16_t>(int_of(c[0]));
        d->flag = static_cast<uint8_t>(int_of(c[1]));
        d->type = static_cast<int16_t>(int_of(c[2]));
        d->is_null = static_cast<uint8_t>(int_of(c[3]));
        d->length = static_cast<uint32_t>(int_of(c[4]));
        set_msgpack_object_str(d->str, sizeof d->str, c[5]);
    }
}

void set_tracing_record_transaction(const msgpack_object *t, const msgpack_object *dsn,
                                    tracing_record_transaction *out) {
    set_msgpack_object_str(out->rowid, sizeof out->rowid, t[0]);
    out->commit_dsn.high = static_cast<uint32_t>(int_of(dsn[0]));
    out->commit_dsn.wrap = static_cast<uint32_t>(int_of(dsn[1]));
    out->commit_dsn.base = static_cast<uint32_t>(int_of(dsn[2]));
    set_msgpack_object_str(out->tx_id, sizeof out->tx_id, t[2]);
}

// After a parsed body: back to an empty unpacker (no unparsed byte, zone
// emptied, its memory kept for the next record).
void release_parsed(Loader *L) {
    if (!msgpack_unpacker_flush_zone(&L->pac)) {
        unpacker_discard(L);
        return;
    }
    msgpack_unpacker_reset_zone(&L->pac);
    msgpack_unpacker_reset(&L->pac);
}

} // namespace

Decoded decode_frame(Loader *L, const Frame &f, tracing_record *tr, bool columns) {
    const size_t length = f.opener.length;
    if (!one_bounded_value(reinterpret_cast<const uint8_t *>(f.body), length))
        return Decoded::Rejected; // never handed to the unpacker
    msgpack_unpacker_buffer_consumed(&L->pac, length);
    const int parsed = msgpack_unpacker_execute(&L->pac);
    if (parsed <= 0 || L->pac.off != L->pac.used) {
        unpacker_discard(L);
        return parsed == MSGPACK_UNPACK_NOMEM_ERROR ? Decoded::NoMemory : Decoded::Rejected;
    }
    const msgpack_object root = msgpack_unpacker_data(&L->pac);
    Shape s;
    if (!shape_of(root, &s)) {
        release_parsed(L);
        return Decoded::Rejected;
    }
    tracing_record_data *data = nullptr;
    if (columns) {
        // A fresh array for every record, also for no column at all.
        const size_t n = static_cast<size_t>(s.col_count);
        data = static_cast<tracing_record_data *>(malloc(n > 0 ? n * sizeof *data : 1));
        if (data == nullptr) {
            release_parsed(L);
            return Decoded::NoMemory;
        }
        set_tracing_record_data(s.columns, data, s.col_count);
        tr->data = data;
    }
    set_tracing_record_header(s.header, &tr->header);
    set_tracing_record_transaction(s.transaction, s.dsn, &tr->transaction);
    release_parsed(L);
    return Decoded::Record;
}

long get_next_record_with_buffer(actloader_t *tl, tracing_record *_tr,
                                 tracing_record_buffer *_buffer) {
    if (tl == nullptr || _tr == nullptr) return 0;
    Loader *L = loader_of(tl);
    zel_internal::InstanceLock lock(tl->mutex);
    Frame f;
    if (get_tracing_file_record(L, &f) != FrameStatus::Frame) return 0;
    if (f.opener.index < 1) return 0; // no writer frames a record so; consumed
    char *copy = nullptr;
    if (_buffer != nullptr) {
        copy = static_cast<char *>(malloc(f.opener.length));
        if (copy == nullptr) {
            unread_frame(tl, f);
            return 0;
        }
        memcpy(copy, f.body, f.opener.length);
    }
    // Decoded into a copy: the caller's record changes only with a record.
    tracing_record rec = *_tr;
    switch (decode_frame(L, f, &rec, true)) {
    case Decoded::Record: break;
    case Decoded::Rejected: free(copy); return 0;
    case Decoded::NoMemory:
        free(copy);
        unread_frame(tl, f);
        return 0;
    }
    *_tr = rec;
    if (_buffer != nullptr) {
        _buffer->opener = f.opener;
        _buffer->data = copy;
        _buffer->closer = f.closer;
    }
    return f.end;
}

long get_next_record(actloader_t *tl, tracing_record *_tr) {
    return get_next_record_with_buffer(tl, _tr, nullptr);
}

} // namespace zel_loader
