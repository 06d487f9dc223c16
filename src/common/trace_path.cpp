// The naming rule of trace files (declared in common/internal.h).
#include <cstdio>

#include "format/codec.h"
#include "common/internal.h"

extern "C" {

void zel_trace_path(char *out, const char *dir, const char *alias, int seq) {
    // Cut, as snprintf cuts, to TRC_PATH_MAX - 1 characters.
    (void)zel_format::build_path(out, TRC_PATH_MAX, dir, alias, seq);
}

} // extern "C"
