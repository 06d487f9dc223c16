/*
 * follower - what a consumer of a trace does with the library.
 *
 * It waits until the trace has a record, positions itself at the start of
 * the trace (or after a change number it has already applied), and then
 * reads record after record.  At the end of the file being written it
 * simply tries again a little later; when the writer moves on to a new
 * file, the reader follows by itself.
 *
 *   follower DIR ALIAS [COUNT [AFTER]]
 *
 * Stops after COUNT records (default 40); AFTER is the change number (its
 * low word) of the last transaction already applied (default 0).
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "tracing.h"

static void pause_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s DIR ALIAS [COUNT [AFTER]]\n", argv[0]);
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0); /* lines show up as they happen */
    const int count = argc > 3 ? atoi(argv[3]) : 40;
    ACDSN after = {0, 0, argc > 4 ? (uint32_t)strtoul(argv[4], NULL, 10) : 0};

    /* A loader needs a newest file with at least one whole record in it:
     * until the writer has appended one, try again. */
    actloader_t *r = NULL;
    for (int tries = 0; r == NULL; ++tries) {
        r = actloader(argv[2], argv[1], 0);
        if (r != NULL) break;
        if (tries == 1000) {
            fprintf(stderr, "follower: %s\n", trcstrerror(trcerrno));
            return 1;
        }
        pause_ms(10);
    }

    /* A new loader stands at the end of the newest file.  Go back to the
     * file holding the change number, then to the first transaction
     * committed after it. */
    r->search_file_scn(r, &after);
    r->seek_scn(r, &after);

    char dbtype[20];
    printf("follower: reading %s (source: %s %s)\n", r->filepath,
           get_database_type_to_string(r->header.db.type, dbtype), r->header.db.db_name);

    int seqno = r->ts.seqno;
    int idle = 0;
    for (int got = 0; got < count && idle < 1000;) {
        tracing_record rec;
        if (r->get_next_record(r, &rec) <= 0) {
            /* Nothing new yet: the caller decides how long to wait. */
            pause_ms(10);
            ++idle;
            continue;
        }
        idle = 0;
        ++got;
        if (r->ts.seqno != seqno) {
            seqno = r->ts.seqno;
            printf("follower: moved on to %s\n", r->filepath);
        }
        printf("follower: #%-3d %s %s.%s", rec.header.sequence,
               rec.header.command == 1 ? "insert" : "update", rec.header.schema,
               rec.header.object);
        for (int i = 0; i < rec.header.col_count; ++i)
            printf(" c%d=%s", rec.data[i].colno, rec.data[i].str);
        printf("  commit %u.%u.%u%s\n", rec.transaction.commit_dsn.high,
               rec.transaction.commit_dsn.wrap, rec.transaction.commit_dsn.base,
               rec.header.tx_index == 0 ? "" : " (same transaction)");
        free(rec.data); /* the column array is ours */
    }

    r->tfree(r);
    return 0;
}
