/* The public header used from C11 (-Wpedantic -Werror): every type, the
 * constants, the slot types of both instances and the exported utilities. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "tracing.h"

/* On failure this prints the condition and returns 1 from the enclosing function, so it fits only
   functions where a nonzero int means failure. The do/while (0) makes it a single statement that
   takes a semicolon. */
#define CHECK(cond)                                                    \
    do {                                                               \
        if (!(cond)) {                                                 \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                  \
        }                                                              \
    } while (0)

/* Functions of the slot types, as a caller's wrapper or a test double
 * would define them. */
static bool w_save(actracer_t *self, tracing_file_header *h) { return self != NULL && h != NULL; }
static bool w_append(actracer_t *self, tracing_record *rec) { return self != NULL && rec != NULL; }
static void w_extract(actracer_t *self, ACDSN *dsn, char *ts) { (void)self, (void)dsn, (void)ts; }
/* The reader doubles return long, not bool. A result of 1 at the call site shows that both
   pointers arrived non-null. */
static long r_next(actloader_t *self, tracing_record *rec) { return self != NULL && rec != NULL; }
static long r_buffered(actloader_t *self, tracing_record *rec, tracing_record_buffer *b) {
    return self != NULL && rec != NULL && b != NULL;
}
/* Serves both seek_scn and search_file_scn, which therefore must keep the same signature. */
static long r_seek(actloader_t *self, ACDSN *dsn) { return self != NULL && dsn != NULL; }

static int slots(void) {
    actracer_t w;
    actloader_t r;
    actracer_t *wp = &w;
    actloader_t *rp = &r;
    /* Left uninitialized on purpose: w_save looks only at the address, never at the contents. */
    tracing_file_header h;
    tracing_record rec;
    tracing_record_buffer buf;
    ACDSN dsn = {0, 0, 1};

    /* Zeroing the whole instances gives the later checks their expected values: null mutex
       pointers, zero status fields and a false is_current. */
    memset(&w, 0, sizeof w);
    memset(&r, 0, sizeof r);
    memset(&rec, 0, sizeof rec);
    memset(&buf, 0, sizeof buf);
    /* Each assignment is a check at compile time: a double whose signature differs from the slot
       type stops the build under -Werror. */
    w.save_header = w_save;
    w.append_record = w_append;
    w.set_extract = w_extract;
    w.force_close = NULL;
    r.get_next_record = r_next;
    r.get_next_record_with_buffer = r_buffered;
    r.seek_scn = r_seek;
    r.search_file_scn = r_seek;

    CHECK(wp->save_header(wp, &h));
    CHECK(wp->append_record(wp, &rec));
    wp->set_extract(wp, &dsn, rec.header.timestamp);
    CHECK(rp->get_next_record(rp, &rec) == 1);
    CHECK(rp->get_next_record_with_buffer(rp, &rec, &buf) == 1);
    CHECK(rp->seek_scn(rp, &dsn) == 1);
    CHECK(wp->mutex == NULL && rp->mutex == NULL);
    CHECK(w.ts.seqno == 0 && r.ts.tba == 0 && !r.is_current);
    CHECK(sizeof w.filepath == TRC_PATH_MAX && sizeof r.alias == TRC_ALIAS_MAX);
    return 0;
}

static int records(void) {
    tracing_record_data cols[2];
    tracing_record rec;
    /* Positional initializers depend on the order of the fields, so swapping seqno and tba in the
       header would make the checks below fail. */
    tracing_status st = {7, 2048};
    tracing_record_bracket br = {1, TRC_FLAG_OPENER, 0, 10, TRC_FIRST_FRAME_OFFSET};

    memset(cols, 0, sizeof cols);
    memset(&rec, 0, sizeof rec);
    cols[1].colno = 2;
    cols[1].length = 3;
    /* Copies three bytes without a terminator; the length field says where the text ends. */
    memcpy(cols[1].str, "abc", 3);
    /* The record only points to the column array, so cols must outlive its use, and col_count has
       to match the two elements. */
    rec.data = cols;
    rec.header.col_count = 2;
    rec.transaction.commit_dsn = FFPADDING;
    CHECK(rec.data[1].length == 3 && st.seqno == 7 && br.tba == 2048);
    CHECK(sizeof(tracing_record_data) == 4012);
    CHECK(sizeof rec.header.schema == TRC_SCHEMA_LEN && sizeof rec.header.object == TRC_OBJECT_LEN);
    CHECK(sizeof(tracing_file_header) == TRC_HEADER_SIZE && TRC_HEADER_SIZE == 2048);
    CHECK(sizeof br == TRC_BRACKET_SIZE && TRC_FRAME_OVERHEAD == 24);
    /* Fixed offsets catch a field that is inserted, resized or reordered earlier in the struct,
       even when the total size stays at 2048. */
    CHECK(offsetof(tracing_file_header, extract.end_commit_dsn) == 672);
    CHECK(offsetof(tracing_file_header, db.banner) == 1656);
    return 0;
}

static int utilities(void) {
    ACDSN a = {1, 0, 0};
    ACDSN b = {0, 0xFFFFFFFFu, 0xFFFFFFFFu};
    char name[20];
    tracing_file_header h;
    struct dirent e;
    const struct dirent *pe = &e;

    /* The first field outranks the others: a wins with 1 against 0 although b holds the 32-bit
       maximum in both remaining fields. */
    CHECK(dsncmp(&a, &b) == 3 && dsncmp(&FFPADDING, &FFPADDING) == 0);
    CHECK(strcmp(get_database_type_to_string(144, name), "Postgresql") == 0);
    memset(&h, 0, sizeof h);
    /* The stored checksum of 0 does not match the hash of a zeroed header, so the header is
       refused. */
    CHECK(!checksum_header(&h));
    CHECK(check_header("/nonexistent/a_000001.trc") == -1);
    CHECK(check_tracing("/nonexistent/a_000001.trc") == -1);
    /* A directory that cannot be read yields sequence 1, not an error value. */
    CHECK(get_last_tracing_seq("/nonexistent", "a") == 1);
    memset(&e, 0, sizeof e);
    strcpy(e.d_name, "a_000001.trc");
    /* These two have the shapes scandir expects of a filter and a comparator; the comparator takes
       pointers to entry pointers, hence &pe. */
    CHECK(trace_file_only(&e) == 1 && alphasort_reverse(&pe, &pe) == 0);
    CHECK(getHumanToBytes("4k") == 4096 && getHumanToBytes("-1") == 0);
    CHECK(strcmp(trcstrerror(ETRC_NOTCURRENT), "Trace file is not current file") == 0);
    CHECK(trc_nerr == ETRC_NOTCURRENT - ETRC_SUCCESS + 1);
    CHECK(strcmp(trc_errlist[ETRC_BLOCKADDR - ETRC_SUCCESS], "Wrong trace file block address") == 0);
    CHECK(trcerrno == 0 && test_tr.data == NULL);
    CHECK(TRC_OPT_THREADSAFE == 1 && TRC_OPT_FLUSH == 2);
    return 0;
}

int main(void) {
    /* Evaluation stops at the first group that fails, whose CHECK has already printed the
       condition. */
    if (slots() || records() || utilities()) return 1;
    puts("header usable from C");
    return 0;
}
