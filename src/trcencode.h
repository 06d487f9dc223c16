/*
 * trcencode.h - the record body: one MessagePack array of three, built with
 * msgpack-c's packer.  Internal: nothing here is exported.
 *
 *   [ [command, type, data_length, timestamp, sequence, block, offset,
 *      tx_index, tx_continue, col_count, schema, object],
 *     [ [colno, flag, type, is_null, length, value] ... col_count times ],
 *     [ rowid, [high, wrap, base], tx_id ] ]
 *
 * Integers take their shortest form; every text and value is a bin element.
 * Elements are known by position only, so the order here is the format.
 */
#ifndef ZEL_TRCENCODE_H
#define ZEL_TRCENCODE_H

#include <msgpack.h>

#include <cstddef>

#include "tracing.h"

/* A text field of `width` bytes as bin: its bytes up to the first NUL, or
 * width - 1 bytes when the field holds no NUL (what a reader can hold).
 * 0, or -1 when the packer's buffer could not grow. */
int _str_to_msgpack(msgpack_packer *pk, const char *data, size_t width);

/* Exactly `length` bytes of `data` as bin, NUL bytes included. */
int _bin_to_msgpack(msgpack_packer *pk, const void *data, int length);

/* True when the record can be encoded as written: col_count is not
 * negative, data is there for every column, and no column length is above
 * TRC_VALUE_LEN. */
bool trc_record_encodable(const tracing_record *rec);

/* Appends the body of an encodable record to the packer's buffer.
 * 0, or -1 when the buffer could not grow. */
int trc_encode_record(msgpack_packer *pk, const tracing_record *rec);

#endif /* ZEL_TRCENCODE_H */
