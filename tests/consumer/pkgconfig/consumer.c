/* Writes one record through the C interface and reads it back; built with
 * `pkg-config --cflags --libs zel_tracing`. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tracing.h>

/* Makes a temporary directory, writes one record through the writer handle and releases it, then
   opens a reader on the same directory and compares column count, value and schema with what was
   written. A failed comparison leaves ok at 0 and the exit status at 1; a directory that cannot be
   removed also gives 1. */
int main(void) {
    /* mkdtemp rewrites the six X characters in place, so this must be a writable array; dir points
       into it. */
    char tmpl[] = "/tmp/zel_consumer_XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (dir == NULL) return 1;

    actracer_t *w = actracer("consumer", dir, 1 << 20, 0, 0);
    if (w == NULL) {
        fprintf(stderr, "actracer: %s\n", trcstrerror(trcerrno));
        return 1;
    }
    ACDSN begin = {0, 0, 1};
    char ts[] = "2026-01-01 00:00:00";
    w->set_extract(w, &begin, ts);

    tracing_record_data col;
    memset(&col, 0, sizeof col);
    col.colno = 1;
    col.length = 3;
    memcpy(col.str, "abc", 3);
    tracing_record rec;
    memset(&rec, 0, sizeof rec);
    strcpy(rec.header.schema, "S");
    rec.header.col_count = 1;
    rec.data = &col;
    rec.transaction.commit_dsn.base = 2;
    w->append_record(w, &rec);
    w->tfree(w);

    int ok = 0;
    actloader_t *r = actloader("consumer", dir, 0);
    if (r != NULL) {
        r->seek_record(r, 1);
        tracing_record got;
        memset(&got, 0, sizeof got);
        if (r->get_next_record(r, &got) > 0) {
            ok = got.header.col_count == 1 && strcmp(got.data[0].str, "abc") == 0 &&
                 strcmp(got.header.schema, "S") == 0;
            /* The reader allocated the column array; releasing it falls to the caller. */
            free(got.data);
        }
        r->tfree(r);
    } else {
        fprintf(stderr, "actloader: %s\n", trcstrerror(trcerrno));
    }

    char cmd[128];
    snprintf(cmd, sizeof cmd, "rm -rf '%s'", dir);
    if (system(cmd) != 0) return 1;
    printf("pkg-config consumer: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
