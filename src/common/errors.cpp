// Error numbers and their texts.  trcerrno is set only by the two
// constructors; trcstrerror writes into one process-wide buffer.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tracing.h"

namespace {
constexpr size_t kMessageSize = 1024;
char *message_buffer = nullptr; // allocated on first use, kept for the process
} // namespace

extern "C" {

int trcerrno = 0;

const char *trc_errlist[] = {
    "no error (operation succeeded)",  // 1000 ETRC_SUCCESS
    "Trace file access fail",          // 1001 ETRC_ACCESS
    "Trace status open fail",          // 1002 ETRC_OPEN
    "Wrong trace file block address",  // 1003 ETRC_BLOCKADDR
    "No such trace file or directory", // 1004 ETRC_NOENT
    "No such trace file or directory", // 1005 ETRC_NOFILE
    "Trace operation not permitted",   // 1006 ETRC_PERM
    "Wrong trace file header block",   // 1007 ETRC_HEADER
    "Trace file is not current file",  // 1008 ETRC_NOTCURRENT
};

int trc_nerr = sizeof trc_errlist / sizeof trc_errlist[0];

char *trcstrerror(int errnum) {
    if (message_buffer == nullptr) {
        message_buffer = static_cast<char *>(malloc(kMessageSize));
        if (message_buffer == nullptr) return const_cast<char *>("Unknown error");
    }
    if (errnum >= 1 && errnum <= 999) {
        snprintf(message_buffer, kMessageSize, "%s", strerror(errnum));
    } else if (errnum > ETRC_SUCCESS && errnum - ETRC_SUCCESS < trc_nerr) {
        // Tested in this order so that no errnum overflows the subtraction.
        snprintf(message_buffer, kMessageSize, "%s", trc_errlist[errnum - ETRC_SUCCESS]);
    } else {
        snprintf(message_buffer, kMessageSize, "unknown error (%d)", errnum);
    }
    return message_buffer;
}

} // extern "C"
