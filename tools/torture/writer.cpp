/*
 * Appends records with consecutive ids to a trace until it is killed or its count is reached. An
 * id goes to the ack file only after append_record has reported success, so a kill between the two
 * steps can leave a record without an acknowledgement. Before the first append, the outcome of
 * opening the trace is reported on descriptor 3: "R" when ready, "E" with the error number when
 * refused.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "children.h"
#include "proc.h"
#include "records.h"
#include "tracing.h"

namespace torture {

namespace {

// Continues after short writes and interruptions; any other failure drops the rest silently.
void write_all(int fd, const std::string &s) {
    const char *p = s.data();
    size_t left = s.size();
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// A xorshift generator. A state of 0 would stay 0 for good, so it must start from another value.
uint64_t next_random(uint64_t &state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

} // namespace

int writer_main(int argc, char **argv) {
    if (argc < 7) {
        fprintf(stderr, "usage: writer DIR ALIAS ACKFILE FIRST_ID ROTATE [COUNT]\n");
        return 2;
    }
    const char *dir = argv[2];
    const char *alias = argv[3];
    const int ack = open(argv[4], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const uint64_t first = strtoull(argv[5], nullptr, 10);
    const int64_t rotate = strtoll(argv[6], nullptr, 10);
    // Without COUNT the loop runs until the process is killed. With it, ids first to first + COUNT
    // are written and the last one carries the end mark: FIRST_ID 100 and COUNT 5 give 100 to 105.
    const long count = argc > 7 ? strtol(argv[7], nullptr, 10) : -1;
    const bool status_pipe = fcntl(3, F_GETFD) >= 0;
    if (ack < 0) return 2;

    actracer_t *w = actracer(alias, dir, rotate, 0, TRC_OPT_FLUSH);
    if (w == nullptr) {
        if (status_pipe) write_all(3, "E " + std::to_string(trcerrno) + "\n");
        return kExitRefused;
    }
    // A new trace (or a resumed file that holds no header yet) gets its begin
    // values from the first record; a resumed file keeps the header it has.
    if (w->header.extract.version[0] == '\0') {
        // This record is never appended; it only lends its change number and timestamp to the
        // header.
        OwnedRecord r;
        make_record(first, false, r);
        tracing_os os{};
        snprintf(os.osname, sizeof os.osname, "Linux");
        snprintf(os.hostname, sizeof os.hostname, "torture");
        w->set_os(w, &os);
        tracing_database db{};
        db.type = 144;
        snprintf(db.db_name, sizeof db.db_name, "torture");
        w->set_db(w, &db);
        w->set_extract(w, &r.rec.transaction.commit_dsn, r.rec.header.timestamp);
    }
    if (status_pipe) {
        write_all(3, "R\n");
        close(3);
    }

    // Derived from the first id, so the same FIRST_ID repeats the same pauses. The + 1 gives id 0
    // a usable state.
    uint64_t rng = first * 2654435761u + 1;
    OwnedRecord r;
    for (uint64_t id = first;; ++id) {
        const bool last = count >= 0 && id == first + static_cast<uint64_t>(count);
        make_record(id, last, r);
        // A failed append ends the run with its own exit status and leaves the id unacknowledged.
        if (!w->append_record(w, &r.rec)) {
            fprintf(stderr, "torture writer: append of record %llu failed\n",
                    static_cast<unsigned long long>(id));
            w->tfree(w);
            return kExitAppendFailed;
        }
        write_all(ack, std::to_string(id) + "\n");
        if (last) break;
        // A short, uneven pause keeps the trace small over a long run and
        // spreads the kills over every step of an append.
        const uint64_t p = next_random(rng) % 200;
        // About half of the draws give no pause at all, the others 0 to 99 microseconds: a draw of
        // 130 sleeps 30.
        if (p >= 100) pause_us(static_cast<long>(p - 100));
    }
    w->tfree(w);
    close(ack);
    return 0;
}

} // namespace torture
