// The scanner and the reader over the same file, which neither wrote.
//
// Input: one control byte, then the bytes that follow a valid header.  Bit
// 0 of the control byte: the header is current (else closed, with file 2
// of the trace beside it holding the reference record).
//
// Verdicts: no sanitizer report or leak; the scanner's items tile the file:
// each frame or span begins where the one before ended, from 2048 to the
// end; a closed file gives the scanner and the reader (read from its first
// frame, with a reporter) the same records at the same offsets and the same
// damaged spans; a current file gives the reader a prefix of the scanner's
// records; every record decodes as tracing_decode_body decodes its body.
#include <cstring>
#include <vector>

#include <zel/tracing.hpp>

#include "fuzzutil.h"

using namespace zelfuzz;

namespace {

constexpr size_t kMaxInput = 1 << 20;

struct Seen {
    std::vector<long> records;              // offsets of the frames that gave records
    std::vector<zel::record> values;
    std::vector<std::pair<long, long>> spans; // offset, length
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    (void)reference();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > kMaxInput) return 0;
    const bool current = data[0] & 1;
    ++data;
    --size;
    clear_scratch();
    const std::string &dir = scratch_dir();
    tracing_file_header h = make_header(current, ACDSN{0, 0, 0}, ACDSN{0, 0, 100});
    Bytes f1(reinterpret_cast<const uint8_t *>(&h), reinterpret_cast<const uint8_t *>(&h) + sizeof h);
    f1.insert(f1.end(), data, data + size);
    const std::string path = dir + "/fz_000001.trc";
    write_file(path, f1.data(), f1.size());
    if (!current) {
        write_reference_file(dir + "/fz_000002.trc");
    }

    // The scanner.
    Seen scanned;
    tracing_scanner *s = tracing_scan_file(path.c_str(), TRC_SCAN_DECODE);
    ZF_CHECK(s != nullptr);
    tracing_scan_item it;
    long at = 0;
    for (int k; (k = tracing_scan_next(s, &it)) != TRC_SCAN_END;) {
        ZF_CHECK(k != TRC_SCAN_ERROR);
        if (k == TRC_SCAN_FILE) {
            ZF_CHECK(it.length == static_cast<long>(f1.size()));
            at = TRC_FIRST_FRAME_OFFSET;
            continue;
        }
        ZF_CHECK(it.offset == at);
        ZF_CHECK(it.length > 0);
        at += it.length;
        if (k == TRC_SCAN_FRAME) {
            ZF_CHECK(it.decoded);
            // A good frame is of one of the two forms: no checksum (unused
            // 0, closer tba 0) or its body's CRC32C in the closer.
            ZF_CHECK(it.opener.unused == it.closer.unused && it.opener.unused <= 1);
            ZF_CHECK(it.closer.tba == (it.opener.unused == 1 ? tracing_crc32c(0, it.body, it.opener.length) : 0u));
            scanned.records.push_back(it.offset);
            scanned.values.push_back(zel::record::from_c(it.record));
            tracing_record again;
            ZF_CHECK(tracing_decode_body(it.body, it.opener.length, 0, &again) == TRC_FRAME_OK);
            ZF_CHECK(zel::record::from_c(again) == scanned.values.back());
            free(again.data);
        } else if (k == TRC_SCAN_DAMAGE) {
            ZF_CHECK(it.damage.verdict < 0 && it.damage.reason != nullptr);
            scanned.spans.emplace_back(it.offset, it.length);
        } else {
            ZF_CHECK(k == TRC_SCAN_INCOMPLETE);
            ZF_CHECK(current);
        }
    }
    ZF_CHECK(at == static_cast<long>(f1.size()));
    ZF_CHECK(tracing_scan_next(s, &it) == TRC_SCAN_END);
    tracing_scan_free(s);

    // The reader, from the first frame of file 1.
    actloader_t *l = actloader("fz", dir.c_str(), 0);
    if (l == nullptr) return 0; // a current file whose last frame is not whole
    Seen read;
    actloader_set_reporter(
        l,
        [](void *ctx, const tracing_damage_report *r) {
            if (r->seqno == 1) static_cast<Seen *>(ctx)->spans.emplace_back(r->offset, r->length);
            return 0;
        },
        &read);
    ZF_CHECK(actloader_seek_sequence(l, 1) == 1);
    for (size_t call = 0; call < f1.size() + 8; ++call) {
        tracing_record rec{};
        tracing_record_buffer buf{};
        const long pos = l->get_next_record_with_buffer(l, &rec, &buf);
        if (pos > 0) {
            if (l->ts.seqno == 2) {
                ZF_CHECK(equals_reference(rec));
            } else {
                read.records.push_back(pos - TRC_FRAME_OVERHEAD - static_cast<long>(buf.opener.length));
                read.values.push_back(zel::record::from_c(rec));
            }
            check_and_release(&rec, &buf);
            continue;
        }
        free(buf.data);
        if (actloader_read_status(l) != TRC_READ_DAMAGE) break;
    }
    l->tfree(l);

    if (!current) {
        ZF_CHECK(read.values == scanned.values);
        ZF_CHECK(read.records == scanned.records);
        ZF_CHECK(read.spans == scanned.spans);
    } else {
        ZF_CHECK(read.values.size() <= scanned.values.size());
        for (size_t i = 0; i < read.values.size(); ++i) {
            ZF_CHECK(read.values[i] == scanned.values[i]);
            ZF_CHECK(read.records[i] == scanned.records[i]);
        }
    }
    return 0;
}
