// The writer's record bodies against msgpack-c's packing of the same
// records, byte for byte: random records written through append_record
// (short records through the stream, long ones by the direct write), then
// every frame's body compared with what msgpack-c's packer makes of the
// record with the calls the format names.
#include <gtest/gtest.h>
#include <msgpack.h>

#include <random>

#include "kit.h"
#include "writer_kit.h"

namespace {

using namespace zeltest;

void pack_text(msgpack_packer *pk, const char *field, size_t width) {
    const size_t n = strnlen(field, width - 1);
    msgpack_pack_bin(pk, n);
    msgpack_pack_bin_body(pk, field, n);
}

// The body as msgpack-c packs it, call for call.
Bytes msgpack_body(const tracing_record &r) {
    msgpack_sbuffer sb;
    msgpack_sbuffer_init(&sb);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
    const tracing_record_header &h = r.header;
    msgpack_pack_array(&pk, 3);
    msgpack_pack_array(&pk, 12);
    msgpack_pack_short(&pk, h.command);
    msgpack_pack_short(&pk, h.type);
    msgpack_pack_int(&pk, h.data_length);
    pack_text(&pk, h.timestamp, sizeof h.timestamp);
    msgpack_pack_int(&pk, h.sequence);
    msgpack_pack_int(&pk, h.block);
    msgpack_pack_int(&pk, h.offset);
    msgpack_pack_short(&pk, h.tx_index);
    msgpack_pack_uint8(&pk, h.tx_continue);
    msgpack_pack_short(&pk, h.col_count);
    pack_text(&pk, h.schema, sizeof h.schema);
    pack_text(&pk, h.object, sizeof h.object);
    msgpack_pack_array(&pk, static_cast<size_t>(h.col_count));
    for (int i = 0; i < h.col_count; ++i) {
        const tracing_record_data &c = r.data[i];
        msgpack_pack_array(&pk, 6);
        msgpack_pack_short(&pk, c.colno);
        msgpack_pack_short(&pk, c.flag);
        msgpack_pack_short(&pk, c.type);
        msgpack_pack_short(&pk, c.is_null);
        msgpack_pack_short(&pk, static_cast<short>(static_cast<uint16_t>(c.length)));
        msgpack_pack_bin(&pk, c.length);
        msgpack_pack_bin_body(&pk, c.str, c.length);
    }
    const tracing_record_transaction &x = r.transaction;
    msgpack_pack_array(&pk, 3);
    pack_text(&pk, x.rowid, sizeof x.rowid);
    msgpack_pack_array(&pk, 3);
    msgpack_pack_int32(&pk, static_cast<int32_t>(x.commit_dsn.high));
    msgpack_pack_int32(&pk, static_cast<int32_t>(x.commit_dsn.wrap));
    msgpack_pack_int32(&pk, static_cast<int32_t>(x.commit_dsn.base));
    pack_text(&pk, x.tx_id, sizeof x.tx_id);
    Bytes out(reinterpret_cast<uint8_t *>(sb.data), reinterpret_cast<uint8_t *>(sb.data) + sb.size);
    msgpack_sbuffer_destroy(&sb);
    return out;
}

// Random records that reach every integer and bin form: integers near
// each form's edges or anywhere in the field's range, texts of any length
// (full width without a NUL too) with any byte values, values of any length
// up to 4000 with NUL bytes inside.
class RecordFuzzer {
public:
    explicit RecordFuzzer(uint32_t seed) : rng_(seed) {}

    Record make() {
        Record r;
        tracing_record_header &h = r.rec.header;
        h.command = static_cast<uint8_t>(integer(0, 255));
        h.type = static_cast<uint8_t>(integer(0, 255));
        h.data_length = static_cast<int32_t>(integer(INT32_MIN, INT32_MAX));
        text(h.timestamp, sizeof h.timestamp);
        h.sequence = static_cast<int32_t>(integer(INT32_MIN, INT32_MAX));
        h.block = static_cast<int32_t>(integer(INT32_MIN, INT32_MAX));
        h.offset = static_cast<int32_t>(integer(INT32_MIN, INT32_MAX));
        h.tx_index = static_cast<int16_t>(integer(INT16_MIN, INT16_MAX));
        h.tx_continue = static_cast<uint8_t>(integer(0, 255));
        text(h.schema, sizeof h.schema);
        text(h.object, sizeof h.object);
        // Mostly short rows; some long enough for the direct write, and
        // some of more than 15 columns (array 16).
        const int shape = pick(10);
        const int cols = shape < 6 ? pick(9) : shape < 8 ? 16 + pick(20) : 1 + pick(16);
        const uint32_t max_len = shape >= 8 ? TRC_VALUE_LEN : shape == 7 ? 300 : 140;
        for (int i = 0; i < cols; ++i) {
            const uint32_t len = static_cast<uint32_t>(integer(0, max_len));
            std::string v(len, '\0');
            for (char &c : v) c = static_cast<char>(pick(4) == 0 ? 0 : pick(256));
            r.column(static_cast<int16_t>(integer(INT16_MIN, INT16_MAX)), v,
                     static_cast<int16_t>(integer(INT16_MIN, INT16_MAX)));
            tracing_record_data &d = r.cols.back();
            d.flag = static_cast<uint8_t>(integer(0, 255));
            d.is_null = static_cast<uint8_t>(integer(0, 255));
        }
        text(r.rec.transaction.rowid, sizeof r.rec.transaction.rowid);
        r.rec.transaction.commit_dsn = {static_cast<uint32_t>(integer(0, UINT32_MAX)),
                                        static_cast<uint32_t>(integer(0, UINT32_MAX)),
                                        static_cast<uint32_t>(integer(0, UINT32_MAX))};
        text(r.rec.transaction.tx_id, sizeof r.rec.transaction.tx_id);
        return r;
    }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    // A value in [lo, hi]: half the time next to a form's edge.
    int64_t integer(int64_t lo, int64_t hi) {
        static const int64_t edges[] = {0,     1,      -1,     -32,   -33,    127,    128,
                                        -128,  -129,   255,    256,   -32768, -32769, 65535,
                                        65536, 32767,  INT32_MAX, INT32_MIN, 4000,  UINT32_MAX};
        if (pick(2) == 0) {
            const int64_t e = edges[pick(static_cast<int>(std::size(edges)))] + pick(3) - 1;
            if (e >= lo && e <= hi) return e;
        }
        return std::uniform_int_distribution<int64_t>(lo, hi)(rng_);
    }

    void text(char *field, size_t width) {
        const int kind = pick(4);
        const size_t n = kind == 0 ? width : static_cast<size_t>(pick(static_cast<int>(width)));
        for (size_t i = 0; i < width; ++i) field[i] = static_cast<char>(1 + pick(255));
        if (n < width) field[n] = '\0'; // else: no NUL within the field
    }

    std::mt19937 rng_;
};

TEST(EncodeDiff, FuzzedRecordsMatchMsgpackByteForByte) {
    TempDir dir;
    RecordFuzzer fuzz(20261224);
    std::vector<Bytes> want;
    {
        Writer w(dir.path());
        ASSERT_TRUE(w);
        w.start();
        for (int i = 0; i < 1500; ++i) {
            Record r = fuzz.make();
            const Bytes body = msgpack_body(r.rec);
            if (body.size() > TRC_BODY_MAX) {
                EXPECT_FALSE(w.append(r)) << "record " << i << " has a body of " << body.size() << " bytes";
                continue;
            }
            ASSERT_TRUE(w.append(r)) << "record " << i;
            want.push_back(body);
        }
        ASSERT_TRUE(w->tflush(w.w));
    }
    const TraceFile t = parse_trace(trace_path(dir.path(), "a", 1));
    ASSERT_EQ(t.frames.size(), want.size());
    size_t long_bodies = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(t.frames[i].body, want[i]) << "frame " << i;
        long_bodies += want[i].size() >= 4096;
    }
    EXPECT_GT(long_bodies, 50u) << "the direct write was not exercised";
}

} // namespace
