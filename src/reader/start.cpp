// Standing at the start of the trace: the first frame of its oldest file.
#include <dirent.h>

#include "reader/reader.h"
#include "tracing.h"
#include "common/internal.h"

namespace {

// The lowest sequence number of the alias's files in dir; 0 when there is
// none or the directory cannot be read.
int oldest_seq(const char *dir, const char *alias) {
    DIR *d = opendir(dir);
    if (d == nullptr) return 0;
    int best = 0;
    while (const struct dirent *e = readdir(d)) {
        const int n = tracing_file_seq(e->d_name, alias);
        if (n > 0 && (best == 0 || n < best)) best = n;
    }
    closedir(d);
    return best;
}

} // namespace

extern "C" {

long actloader_seek_begin(actloader_t *tl) {
    if (tl == nullptr || tl->fp == nullptr) return -1;
    zel_internal::InstanceLock lock(tl->mutex);
    const int first = oldest_seq(tl->tracedir, tl->alias);
    if (first == 0 || actloader_seek_sequence(tl, first) != first) return -1;
    return zel_reader::stream_pos(zel_reader::loader_of(tl));
}

} // extern "C"
