// Creation and destruction of the instance lock (see common/internal.h).
#include <cerrno>
#include <cstdlib>

#include "common/internal.h"

extern "C" {

zel_mutex_t *zel_mutex_create(void) {
    auto *m = static_cast<zel_mutex_t *>(calloc(1, sizeof(zel_mutex_t)));
    if (m == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    pthread_mutexattr_t attr;
    bool ok = pthread_mutexattr_init(&attr) == 0;
    if (ok) {
        ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
             pthread_mutex_init(&m->mutex, &attr) == 0;
        pthread_mutexattr_destroy(&attr);
    }
    if (!ok) {
        free(m);
        errno = ENOMEM;
        return nullptr;
    }
    return m;
}

void zel_mutex_destroy(zel_mutex_t *m) {
    if (m == nullptr) return;
    // Busy means another thread still holds it: poll, with the acquire
    // step's sleep, until the lock is free and destruction succeeds.  The
    // free lock is taken and released first because destroying a locked
    // mutex is undefined; only glibc happens to report it as busy.
    for (;;) {
        if (pthread_mutex_trylock(&m->mutex) == 0) {
            (void)pthread_mutex_unlock(&m->mutex);
            if (pthread_mutex_destroy(&m->mutex) == 0) break;
        }
        struct timespec ts = {0, ZEL_LOCK_POLL_NS};
        nanosleep(&ts, nullptr);
    }
    free(m);
}

} // extern "C"
