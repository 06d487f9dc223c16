// The record body encoding (see trcencode.h).
#include "trcencode.h"

#include <cstring>

int _str_to_msgpack(msgpack_packer *pk, const char *data, size_t width) {
    const size_t n = strnlen(data, width - 1);
    int r = msgpack_pack_bin(pk, n);
    r |= msgpack_pack_bin_body(pk, data, n);
    return r;
}

int _bin_to_msgpack(msgpack_packer *pk, const void *data, int length) {
    int r = msgpack_pack_bin(pk, static_cast<size_t>(length));
    r |= msgpack_pack_bin_body(pk, data, static_cast<size_t>(length));
    return r;
}

bool trc_record_encodable(const tracing_record *rec) {
    const int n = rec->header.col_count;
    if (n < 0) return false;
    if (n > 0 && rec->data == nullptr) return false;
    for (int i = 0; i < n; ++i)
        if (rec->data[i].length > TRC_VALUE_LEN) return false;
    return true;
}

int trc_encode_record(msgpack_packer *pk, const tracing_record *rec) {
    const tracing_record_header &h = rec->header;
    const tracing_record_transaction &x = rec->transaction;
    int r = msgpack_pack_array(pk, 3);

    r |= msgpack_pack_array(pk, 12);
    r |= msgpack_pack_short(pk, h.command);
    r |= msgpack_pack_short(pk, h.type);
    r |= msgpack_pack_int(pk, h.data_length);
    r |= _str_to_msgpack(pk, h.timestamp, sizeof h.timestamp);
    r |= msgpack_pack_int(pk, h.sequence);
    r |= msgpack_pack_int(pk, h.block);
    r |= msgpack_pack_int(pk, h.offset);
    r |= msgpack_pack_short(pk, h.tx_index);
    r |= msgpack_pack_uint8(pk, h.tx_continue);
    r |= msgpack_pack_short(pk, h.col_count);
    r |= _str_to_msgpack(pk, h.schema, sizeof h.schema);
    r |= _str_to_msgpack(pk, h.object, sizeof h.object);

    r |= msgpack_pack_array(pk, static_cast<size_t>(h.col_count));
    for (int i = 0; i < h.col_count; ++i) {
        const tracing_record_data &c = rec->data[i];
        r |= msgpack_pack_array(pk, 6);
        r |= msgpack_pack_short(pk, c.colno);
        r |= msgpack_pack_short(pk, c.flag);
        r |= msgpack_pack_short(pk, c.type);
        r |= msgpack_pack_short(pk, c.is_null);
        // The low 16 bits, as a signed 16-bit number; lengths are at most
        // TRC_VALUE_LEN, so nothing is lost.
        r |= msgpack_pack_short(pk, static_cast<short>(static_cast<uint16_t>(c.length)));
        r |= _bin_to_msgpack(pk, c.str, static_cast<int>(c.length));
    }

    r |= msgpack_pack_array(pk, 3);
    r |= _str_to_msgpack(pk, x.rowid, sizeof x.rowid);
    r |= msgpack_pack_array(pk, 3);
    r |= msgpack_pack_int32(pk, static_cast<int32_t>(x.commit_dsn.high));
    r |= msgpack_pack_int32(pk, static_cast<int32_t>(x.commit_dsn.wrap));
    r |= msgpack_pack_int32(pk, static_cast<int32_t>(x.commit_dsn.base));
    r |= _str_to_msgpack(pk, x.tx_id, sizeof x.tx_id);
    return r;
}
