// A consumer process for the end-to-end tests.  Prints one line per record
// read (loadertest::describe), flushed at once.
//
//   e2e_reader DIR ALIAS follow COUNT   waits for the trace, positions at
//                                       its start and follows it live until
//                                       COUNT records have arrived
//   e2e_reader DIR ALIAS after DSN      positions after change number DSN
//                                       (search_file_scn, then seek_scn)
//                                       and reads to the end of the trace
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "reader_records.h"

namespace {

void pause_a_moment() {
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, nullptr);
}

// Gives up on a trace that makes no progress for this many polls (about
// a minute), so that a broken run fails instead of hanging.
constexpr int kPatience = 60000;

bool print_next(actloader_t *tl) {
    tracing_record tr;
    if (tl->get_next_record(tl, &tr) <= 0) return false;
    printf("%s\n", loadertest::describe(tr).c_str());
    fflush(stdout);
    free(tr.data);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: e2e_reader DIR ALIAS follow COUNT | after DSN\n");
        return 2;
    }
    const std::string mode = argv[3];
    const unsigned long arg = strtoul(argv[4], nullptr, 10);

    actloader_t *tl = nullptr;
    for (int waited = 0; tl == nullptr; ++waited) {
        tl = actloader(argv[2], argv[1], 0);
        if (tl != nullptr) break;
        // No complete frame in the newest file yet: try again.
        if (waited == kPatience || (trcerrno != ETRC_BLOCKADDR && trcerrno != ETRC_NOFILE)) {
            fprintf(stderr, "actloader: %s\n", trcstrerror(trcerrno));
            return 1;
        }
        pause_a_moment();
    }

    ACDSN from = loadertest::dsn(mode == "after" ? static_cast<uint32_t>(arg) : 0);
    tl->search_file_scn(tl, &from);
    tl->seek_scn(tl, &from);

    int status = 0;
    if (mode == "follow") {
        unsigned long got = 0;
        for (int idle = 0; got < arg; ++idle) {
            if (print_next(tl)) {
                ++got;
                idle = 0;
            } else if (idle == kPatience) {
                fprintf(stderr, "no progress after %lu records\n", got);
                status = 1;
                break;
            } else {
                pause_a_moment();
            }
        }
    } else {
        while (print_next(tl)) {
        }
    }
    tl->tfree(tl);
    return status;
}
