// A capture process for the end-to-end tests: appends records 1..count of
// reader_records.h to a trace, rotating at a small size limit.  After
// record `pause_after` it flushes, prints "paused" and waits for a line on
// its standard input before it goes on.  Without TRC_OPT_FLUSH its stream
// buffer hands frames to the file in pieces, as a busy writer does.
//
//   e2e_writer DIR ALIAS COUNT ROTATE_BYTES PAUSE_AFTER
#include <cstdio>
#include <cstdlib>
#include <string>

#include "reader_records.h"

using loadertest::Record;

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: e2e_writer DIR ALIAS COUNT ROTATE_BYTES PAUSE_AFTER\n");
        return 2;
    }
    const uint32_t count = static_cast<uint32_t>(strtoul(argv[3], nullptr, 10));
    const long rotate = strtol(argv[4], nullptr, 10);
    const uint32_t pause_after = static_cast<uint32_t>(strtoul(argv[5], nullptr, 10));

    actracer_t *w = actracer(argv[2], argv[1], rotate, 0, 0);
    if (w == nullptr) {
        fprintf(stderr, "actracer: %s\n", trcstrerror(trcerrno));
        return 1;
    }
    ACDSN begin = loadertest::dsn(1);
    char stamp[] = "2026-12-22 18:00:00";
    w->set_extract(w, &begin, stamp);
    for (uint32_t n = 1; n <= count; ++n) {
        Record rec = Record::numbered(n, static_cast<int>(n % 4));
        if (!w->append_record(w, rec.get())) {
            fprintf(stderr, "append_record %u failed\n", n);
            return 1;
        }
        if (n == pause_after) {
            w->tflush(w);
            printf("paused\n");
            fflush(stdout);
            char line[16];
            if (fgets(line, sizeof line, stdin) == nullptr) return 1;
        }
    }
    w->tfree(w);
    return 0;
}
