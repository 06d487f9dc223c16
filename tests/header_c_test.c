/* The public header used from C11: types, constants and a few calls. */
#include <stdio.h>
#include <string.h>

#include "tracing.h"

/* Each failed check returns its own number, 1 to 6, so the exit status alone tells which one
   broke. */
int main(void) {
    ACDSN a = {1, 0, 0};
    ACDSN b = {0, 0xFFFFFFFFu, 0xFFFFFFFFu};
    tracing_file_header h;
    tracing_record_bracket br;
    char name[20];
    actracer_t *w = NULL;
    actloader_t *r = NULL;

    /* The first field must outweigh the other two: a leads by one there, b holds the largest value
       in both others, and the result must still be 3. */
    if (dsncmp(&a, &b) != 3 || dsncmp(&FFPADDING, &FFPADDING) != 0) return 1;
    if (sizeof h != TRC_HEADER_SIZE || sizeof br != TRC_BRACKET_SIZE) return 2;
    if (sizeof(tracing_record_data) != 4012) return 3;
    if (strcmp(get_database_type_to_string(144, name), "Postgresql") != 0) return 4;
    if (strcmp(trcstrerror(ETRC_NOTCURRENT), "Trace file is not current file") != 0) return 5;
    if (getHumanToBytes("4k") != 4096) return 6;
    (void)w;
    (void)r;
    (void)TRC_OPT_THREADSAFE;
    (void)TRC_OPT_FLUSH;
    puts("header usable from C");
    return 0;
}
