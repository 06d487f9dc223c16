// Positioning at the start of a file: the oldest file of the trace, or the
// file of a given sequence number.  Both hold the instance lock for the
// whole switch, like the positioning slots.
#include <dirent.h>

#include <climits>
#include <cstring>

#include "tloader.h"
#include "tracing.h"
#include "zelinternal.h"

namespace zel_loader {

namespace {

// The lowest sequence number of the alias's files in dir; 0 when there is
// none or the directory cannot be read.
int oldest_seq(const char *dir, const char *alias) {
    DIR *d = opendir(dir);
    if (d == nullptr) return 0;
    unsigned best = 0;
    while (const struct dirent *e = readdir(d)) {
        const unsigned n = trace_name_seq(e->d_name, alias);
        if (n > 0 && n <= INT_MAX && (best == 0 || n < best)) best = n;
    }
    closedir(d);
    return static_cast<int>(best);
}

// Stands before the first frame of file seqno, opening it unless it is the
// open file.  -1, nothing changed, when it cannot be opened.
long open_at_start(actloader_t *tl, int seqno) {
    Loader *L = loader_of(tl);
    char path[TRC_PATH_MAX];
    trc_build_path(path, tl->tracedir, tl->alias, seqno);
    if (strcmp(path, tl->filepath) != 0) {
        const int was = tl->ts.seqno;
        tl->ts.seqno = seqno;
        if (!_trc_sequence_open(tl)) {
            tl->ts.seqno = was;
            return -1;
        }
    }
    if (seek_stream(L, TRC_FIRST_FRAME_OFFSET, SEEK_SET) != 0) return -1;
    return stream_pos(L);
}

} // namespace

} // namespace zel_loader

using namespace zel_loader;

extern "C" {

long actloader_seek_begin(actloader_t *tl) {
    if (tl == nullptr || tl->fp == nullptr) return -1;
    zel_internal::InstanceLock lock(tl->mutex);
    const int first = oldest_seq(tl->tracedir, tl->alias);
    return first > 0 ? open_at_start(tl, first) : -1;
}

long actloader_seek_seq(actloader_t *tl, int seqno) {
    if (tl == nullptr || tl->fp == nullptr || seqno < 1) return -1;
    zel_internal::InstanceLock lock(tl->mutex);
    return open_at_start(tl, seqno);
}

} // extern "C"
