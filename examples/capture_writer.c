/*
 * capture_writer - what a change-capture program does with the library.
 *
 * It opens (or continues) a trace, describes the source database in the
 * file header, and appends one record per captured change.  The trace moves
 * on to a new file whenever the current one would grow past SIZE, so even
 * a short run leaves several files behind.
 *
 *   capture_writer DIR ALIAS [COUNT [SIZE [PAUSE_MS]]]
 *
 * COUNT changes (default 40), rotating at SIZE (default "4K"), sleeping
 * PAUSE_MS milliseconds after each commit (default 25) so that a follower
 * in another process can be watched keeping up.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tracing.h"

static void pause_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

/* One captured change: a row of SHOP.ORDERS with two column values. */
static void fill_change(tracing_record *rec, tracing_record_data cols[2], int n,
                        ACDSN commit, short tx_index) {
    static const char *const statuses[] = {"new", "paid", "shipped"};

    memset(rec, 0, sizeof *rec);
    rec->header.command = tx_index == 0 ? 1 : 2; /* our codes: 1 insert, 2 update */
    rec->header.type = 1;
    snprintf(rec->header.timestamp, sizeof rec->header.timestamp, "2026-12-22 12:00:%02d", n % 60);
    rec->header.sequence = n;
    rec->header.tx_index = tx_index; /* 0 starts a transaction */
    snprintf(rec->header.schema, sizeof rec->header.schema, "SHOP");
    snprintf(rec->header.object, sizeof rec->header.object, "ORDERS");

    memset(cols, 0, 2 * sizeof cols[0]);
    cols[0].colno = 1;
    cols[0].length = (unsigned)snprintf(cols[0].str, sizeof cols[0].str, "%d", 1000 + n);
    cols[1].colno = 2;
    cols[1].length = (unsigned)snprintf(cols[1].str, sizeof cols[1].str, "%s", statuses[n % 3]);
    rec->data = cols; /* only read by the library */
    rec->header.col_count = 2;

    snprintf(rec->transaction.rowid, sizeof rec->transaction.rowid, "AAAS%06d", n);
    rec->transaction.commit_dsn = commit;
    snprintf(rec->transaction.tx_id, sizeof rec->transaction.tx_id, "tx-%u", commit.base);
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s DIR ALIAS [COUNT [SIZE [PAUSE_MS]]]\n", argv[0]);
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0); /* lines show up as they happen */
    const int count = argc > 3 ? atoi(argv[3]) : 40;
    const unsigned long size = getHumanToBytes(argc > 4 ? argv[4] : "4K");
    const long pause = argc > 5 ? atol(argv[5]) : 25;

    /* No time rotation (interval 0); flush each frame so followers see it. */
    actracer_t *w = actracer(argv[2], argv[1], (int64_t)size, 0, TRC_OPT_FLUSH | TRC_OPT_CHECKSUM);
    if (w == NULL) {
        fprintf(stderr, "capture_writer: %s\n", trcstrerror(trcerrno));
        return 1;
    }

    /* The header describes the source.  A trace being continued keeps the
     * header of its newest file; a new one begins at change number 1. */
    tracing_database db;
    memset(&db, 0, sizeof db);
    db.type = 144;
    snprintf(db.db_name, sizeof db.db_name, "shopdb");
    snprintf(db.instance_name, sizeof db.instance_name, "main");
    if (!w->load_header(w, NULL)) {
        ACDSN begin = {0, 0, 1};
        char stamp[] = "2026-12-22 12:00:00";
        w->set_db(w, &db);
        w->set_extract(w, &begin, stamp);
    }

    /* Changes come in transactions of one to three rows; every row of a
     * transaction carries its commit change number. */
    ACDSN commit = w->header.extract.begin_commit_dsn;
    int seqno = w->ts.seqno;
    printf("writer:   appending %d changes to %s, new file every %lu bytes\n", count,
           w->filepath, size);
    for (int n = 1; n <= count;) {
        commit.base += 10;
        const int rows = 1 + n % 3;
        for (short i = 0; i < rows && n <= count; ++i, ++n) {
            tracing_record rec;
            tracing_record_data cols[2];
            fill_change(&rec, cols, n, commit, i);
            if (!w->append_record(w, &rec)) {
                fprintf(stderr, "capture_writer: record %d was not written\n", n);
                w->tfree(w);
                return 1;
            }
            if (w->ts.seqno != seqno) {
                seqno = w->ts.seqno;
                printf("writer:   rotated, now writing %s\n", w->filepath);
            }
        }
        pause_ms(pause);
    }

    /* The newest file stays current: a later run continues it. */
    printf("writer:   done, last change number %u.%u.%u\n", commit.high, commit.wrap, commit.base);
    w->tfree(w);
    return 0;
}
