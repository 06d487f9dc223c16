// The naming rule of trace files (declared in zelinternal.h).
#include <cstdio>

#include "zelinternal.h"

extern "C" {

void trc_build_path(char *out, const char *dir, const char *alias, int seq) {
    // snprintf cuts a longer path to TRC_PATH_MAX - 1 characters.
    snprintf(out, TRC_PATH_MAX, "%s/%s_%06d.trc", dir, alias, seq);
}

} // extern "C"
