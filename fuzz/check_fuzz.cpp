// The file validators over arbitrary files.
//
// Input: a whole file.  check_tracing and check_header run on it, and
// checksum_header on its first 2048 bytes when it has them.
//
// Verdicts: no sanitizer report or leak; each validator answers 0 or one of
// its documented negative codes; a header that passes check_header also
// passes checksum_header.
#include <cstring>

#include "fuzzutil.h"

using namespace zelfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    const std::string path = scratch_dir() + "/fz_000001.trc";
    write_file(path, data, size);

    const int t = check_tracing(path.c_str());
    ZF_CHECK(t == 0 || t == -9999 || (t >= -8 && t <= -2));
    ZF_CHECK((t == -9999) == (size == 0));

    const int h = check_header(path.c_str());
    ZF_CHECK(h <= 0 && h >= -5 && h != -1);

    if (size >= TRC_HEADER_SIZE) {
        tracing_file_header header;
        memcpy(&header, data, sizeof header);
        const bool sum_ok = checksum_header(&header);
        if (h == 0 || h == -5) ZF_CHECK(sum_ok);
    }
    return 0;
}
