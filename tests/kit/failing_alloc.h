// A replaced allocator for the tests of running out of memory: malloc and
// its relatives over glibc's __libc_ entry points, told to fail the k-th
// allocation from now on (failing_alloc::plan) and to remember the blocks
// allocated while tracking.  Include it in one source of a test program
// only: it defines malloc for the whole process.  Under AddressSanitizer or
// ThreadSanitizer, which own the allocator, it defines ZEL_NOMEM_TEST_OFF
// and nothing else.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEL_NOMEM_TEST_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEL_NOMEM_TEST_OFF 1
#endif
#endif

#ifndef ZEL_NOMEM_TEST_OFF

#include <cstddef>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace failing_alloc {

// While failing, the k-th allocation fails; while tracking, the blocks
// allocated are remembered until they are freed.
struct Plan {
    bool failing = false;
    bool tracking = false;
    long countdown = 0;
    bool fired = false;
    void *live[4096] = {};
};
inline Plan plan;

inline bool fail_now() {
    if (!plan.failing) return false;
    if (--plan.countdown == 0) plan.fired = true;
    return plan.countdown == 0;
}
inline void track(void *p) {
    if (!plan.tracking || p == nullptr) return;
    for (void *&slot : plan.live)
        if (slot == nullptr) {
            slot = p;
            return;
        }
}
inline void untrack(void *p) {
    if (p == nullptr || !plan.tracking) return;
    for (void *&slot : plan.live)
        if (slot == p) slot = nullptr;
}
inline long still_live() {
    long n = 0;
    for (void *slot : plan.live) n += slot != nullptr;
    return n;
}

} // namespace failing_alloc

extern "C" {
void *malloc(size_t n) {
    if (failing_alloc::fail_now()) return nullptr;
    void *p = __libc_malloc(n);
    failing_alloc::track(p);
    return p;
}
void *calloc(size_t a, size_t b) {
    if (failing_alloc::fail_now()) return nullptr;
    void *p = __libc_calloc(a, b);
    failing_alloc::track(p);
    return p;
}
void *realloc(void *old, size_t n) {
    if (failing_alloc::fail_now()) return nullptr;
    void *p = __libc_realloc(old, n);
    if (p != nullptr) {
        failing_alloc::untrack(old);
        failing_alloc::track(p);
    }
    return p;
}
void free(void *p) {
    failing_alloc::untrack(p);
    __libc_free(p);
}
}

#endif // ZEL_NOMEM_TEST_OFF
