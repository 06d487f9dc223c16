// A loader's position under a consumer name: commit saves it, resume stands
// the loader there again.
#include <cerrno>

#include "tracing.h"

extern "C" {

int actloader_commit(actloader_t *tl, const char *name, int options) {
    if (tl == nullptr || !tracing_consumer_name_ok(name)) return TRC_POS_INVALID;
    tracing_position p;
    const int rc = actloader_get_position(tl, &p);
    if (rc != TRC_POS_OK) return rc;
    if (tracing_consumer_save(tl->tracedir, tl->alias, name, &p, options) != 0)
        return errno == EINVAL ? TRC_POS_INVALID : TRC_POS_IO;
    return TRC_POS_OK;
}

int actloader_resume(actloader_t *tl, const char *name) {
    if (tl == nullptr || !tracing_consumer_name_ok(name)) return TRC_POS_INVALID;
    tracing_consumer c;
    const int rc = tracing_consumer_load(tl->tracedir, tl->alias, name, &c);
    if (rc == 0 || (rc < 0 && errno == EBADMSG)) return TRC_POS_NOCONSUMER;
    if (rc < 0) return TRC_POS_IO;
    return actloader_set_position(tl, &c.position);
}

} // extern "C"
