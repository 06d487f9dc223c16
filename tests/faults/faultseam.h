// faultseam.h - a fault-injection seam around the library's stream and file
// calls, for faults_test only.
//
// faults_test and powerloss_test link the library's own objects (the ones
// the shared library is made of), combined into one relocatable object whose
// calls to the functions named below are renamed to __wrap_NAME (ld -r
// --wrap, tests/CMakeLists.txt).  faultseam.cpp defines those: every such
// call of the library goes through a counter instead of straight to the C
// library, and the test can make the k-th call fail, once or from there on.
// The library's code and objects are unchanged; the test's own calls go to
// the C library directly.
//
// A failing call does what the C library does when the disk refuses: it
// returns the failure with errno set and, in `partial` plans, the write or
// read moves half of its bytes first (a short write, a torn frame).
//
// The seam also records, when asked, what reaches the files of one trace
// directory: after every call that can move bytes to a file it compares the
// directory's trace files with what they held before and logs the change
// as a creation, a write (offset and bytes) or a truncation, and every
// fdatasync or fsync as a barrier.  That log is what a power loss can cut.
#ifndef ZEL_FAULTSEAM_H
#define ZEL_FAULTSEAM_H

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#ifdef __cplusplus
namespace zel_fault {

enum class Mode {
    off,  // every call goes through
    once, // call number `at` fails, the others go through
    from, // call number `at` and every later one fails
};

struct Plan {
    Mode mode = Mode::off;
    long at = 0;          // 1-based number of the first failing call
    bool partial = false; // failing writes and reads move half their bytes
    long calls = 0;       // calls counted since the plan was set
    long fired = 0;       // calls made to fail since the plan was set
    const char *first_failed = nullptr; // name of the first call made to fail
    const char *only = nullptr;         // when set, only calls of this name count
};

// The one plan of the process.  Set it before a step, read it after.
extern Plan plan;

// Counts a call named `name`; true when it is to fail.
bool next_call_fails(const char *name);

// Resets the counters and arms `mode` at call `at`.
void arm(Mode mode, long at, bool partial);
void disarm();

// One change that reached the trace directory, in the order it happened.
struct Op {
    enum Kind { create, write, truncate, sync_file, sync_dir } kind;
    std::string file;   // name in the directory (not for sync_dir)
    uint64_t offset = 0; // write: where; truncate: the new size
    std::string bytes;   // write: what
};

// Starts logging the changes to the *.trc files of `dir` (what they hold
// now is the starting point); stop_recording ends it and returns the log.
void start_recording(const std::string &dir);
std::vector<Op> stop_recording();
// The number of log entries so far (after looking at the directory once more).
size_t recorded_count();

} // namespace zel_fault

FILE *zel_fault_fopen(const char *path, const char *mode);
size_t zel_fault_fwrite(const void *p, size_t size, size_t n, FILE *fp);
size_t zel_fault_fwrite_unlocked(const void *p, size_t size, size_t n, FILE *fp);
int zel_fault_fflush(FILE *fp);
int zel_fault_fflush_unlocked(FILE *fp);
int zel_fault_fseek(FILE *fp, long off, int whence);
int zel_fault_fseeko(FILE *fp, off_t off, int whence);
int zel_fault_ftruncate(int fd, off_t len);
size_t zel_fault_fread(void *p, size_t size, size_t n, FILE *fp);
size_t zel_fault_fread_unlocked(void *p, size_t size, size_t n, FILE *fp);
ssize_t zel_fault_pread(int fd, void *p, size_t n, off_t off);
int zel_fault_fclose(FILE *fp);
int zel_fault_fdatasync(int fd);
int zel_fault_fsync(int fd);
ssize_t zel_fault_writev(int fd, const struct iovec *iov, int n);

#endif /* __cplusplus */
#endif /* ZEL_FAULTSEAM_H */
