#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "children.h"
#include "proc.h"
#include "records.h"
#include "tracing.h"

namespace torture {

namespace {

void write_line(int fd, const std::string &s) {
    // One write per line: the driver reads whole lines while this runs.
    const std::string line = s + "\n";
    ssize_t n;
    do {
        n = write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
}

constexpr long kPollUs = 200;

} // namespace

int reader_main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: reader DIR ALIAS OUTFILE\n");
        return 2;
    }
    const char *dir = argv[2];
    const char *alias = argv[3];
    const int out = open(argv[4], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) return 2;
    const pid_t parent = getppid();

    actloader_t *r = nullptr;
    while ((r = actloader(alias, dir, 0)) == nullptr) {
        if (getppid() != parent) return kExitOrphaned;
        pause_us(kPollUs);
    }
    // From the first record of the trace: the search ends on the oldest file
    // for a change number below every record, then back to its first frame.
    ACDSN zero{0, 0, 0};
    r->search_file_scn(r, &zero);
    r->seek_position(r, TRC_FIRST_FRAME_OFFSET);

    uint64_t last = 0;
    for (;;) {
        tracing_record rec{};
        const long pos = r->get_next_record(r, &rec);
        if (pos <= 0) {
            if (getppid() != parent) {
                r->tfree(r);
                return kExitOrphaned;
            }
            pause_us(kPollUs);
            continue;
        }
        const uint64_t id = record_id(rec);
        const std::string why = record_mismatch(id, rec);
        const bool end = rec.header.command == kLastCommand;
        free(rec.data);
        if (!why.empty())
            write_line(out, "BAD " + std::to_string(id) + " " + why);
        else if (id <= last)
            write_line(out, "ORDER " + std::to_string(id));
        else
            write_line(out, std::to_string(id));
        if (id > last) last = id;
        if (end) break;
    }
    r->tfree(r);
    close(out);
    return 0;
}

} // namespace torture
