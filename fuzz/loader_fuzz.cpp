// The reader over a file it did not write.
//
// Input: one control byte, a 16-bit parameter (little-endian), then the
// file's bytes.  Built twice:
//   loader_frames  the bytes follow a valid header (current or closed by the
//                  control byte), so the frame reader and decoder see them;
//   loader_file    the bytes are the whole file, header included.
// The fuzzed file is file 1 of a trace whose file 2 is well formed and holds
// one reference record.  The loader is created on file 2, searched back to
// file 1, positioned as the control byte says, and read until it has nothing
// more to give.
//
// Control byte: bit 0 current header (loader_frames), bit 1 TRC_OPT_THREADSAFE,
// bits 2-3 positioning (none, seek_record, seek_position, seek_scn), bit 4
// reads with a raw-frame buffer.
//
// Verdicts: no sanitizer report or leak; every record handed out is sound
// (see check_and_release); every record read from file 2 is the reference.
#include <cstring>

#include "fuzzutil.h"

#ifndef ZF_WHOLE_FILE
#define ZF_WHOLE_FILE 0
#endif

using namespace zelfuzz;

namespace {

constexpr size_t kMaxInput = 1 << 20;
constexpr int kZerosToStop = 3;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    (void)reference();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || size > kMaxInput) return 0;
    const uint8_t ctrl = data[0];
    const uint16_t param = static_cast<uint16_t>(data[1] | (data[2] << 8));
    data += 3;
    size -= 3;

    clear_scratch();
    const std::string &dir = scratch_dir();

    Bytes f1;
    if (!ZF_WHOLE_FILE) {
        tracing_file_header h = make_header(ctrl & 1, ACDSN{0, 0, 0}, ACDSN{0, 0, 100});
        const auto *hp = reinterpret_cast<const uint8_t *>(&h);
        f1.assign(hp, hp + sizeof h);
    }
    f1.insert(f1.end(), data, data + size);
    write_file(dir + "/fz_000001.trc", f1.data(), f1.size());

    write_reference_file(dir + "/fz_000002.trc");

    actloader_t *l = actloader("fz", dir.c_str(), (ctrl & 2) ? TRC_OPT_THREADSAFE : 0);
    ZF_CHECK(l != nullptr);
    ACDSN zero{0, 0, 0};
    // File 2 begins after change number 0, so the search ends on file 1.
    ZF_CHECK(l->search_file_scn(l, &zero) == 1);

    switch ((ctrl >> 2) & 3) {
    case 0: break;
    case 1: (void)l->seek_record(l, static_cast<int16_t>(param)); break;
    case 2: (void)l->seek_position(l, param); break;
    case 3: {
        ACDSN d{0, 0, param};
        (void)l->seek_scn(l, &d);
        break;
    }
    }

    const bool with_buffer = ctrl & 16;
    const size_t max_calls = f1.size() / TRC_BRACKET_SIZE + 16; // file 2 holds one frame
    int zeros = 0;
    for (size_t call = 0; call < max_calls && zeros < kZerosToStop; ++call) {
        tracing_record rec;
        memset(&rec, 0, sizeof rec);
        tracing_record_buffer buf;
        memset(&buf, 0, sizeof buf);
        const long pos = with_buffer ? l->get_next_record_with_buffer(l, &rec, &buf)
                                     : l->get_next_record(l, &rec);
        if (pos > 0) {
            zeros = 0;
            if (l->ts.seqno == 2) ZF_CHECK(equals_reference(rec));
            check_and_release(&rec, with_buffer ? &buf : nullptr);
        } else {
            ++zeros;
            ZF_CHECK(rec.data == nullptr);
            free(buf.data); // a consumed frame that gave no record may fill it
        }
    }
    (void)l->load_header(l, nullptr);
    l->tfree(l);
    return 0;
}
