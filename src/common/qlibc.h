/*
 * qlibc.h - the few qLibc calls the library relies on, with qLibc's
 * signatures and behaviour.  Internal: none of these is exported.
 */
#ifndef ZEL_QLIBC_H
#define ZEL_QLIBC_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies at most size - 1 bytes of src and always NUL-terminates dst; the
 * two may overlap.  Returns dst; writes nothing when dst is NULL, size is 0
 * or src is NULL. */
char *qstrcpy(char *dst, size_t size, const char *src);

/* Non-blocking whole-file write lock / unlock through fcntl(F_SETLK).
 * True when the call succeeded. */
bool qfile_lock(int fd);
bool qfile_unlock(int fd);

/* MurmurHash3 x86 32-bit, seed 0; 0 for NULL data, 0 bytes or more than
 * UINT_MAX bytes. */
uint32_t qhashmurmur3_32(const void *data, size_t nbytes);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_QLIBC_H */
