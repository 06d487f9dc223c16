// Shared pieces of the fuzz harnesses: one scratch directory per process,
// whole-file writes, crafted headers and frames, and the checks every
// harness applies to what the reader hands out.
//
// Every harness runs many inputs in one process, so nothing here may keep
// state from one input to the next except the scratch directory itself and
// the reference frame made once at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kit.h"
#include "tracing.h"

namespace zelfuzz {

using Bytes = std::vector<uint8_t>;

// Ends the process with a message; libFuzzer records the input as a crash.
[[noreturn]] void fail(const char *what);
#define ZF_CHECK(cond)                                                        \
    do {                                                                      \
        if (!(cond)) ::zelfuzz::fail(#cond " at " __FILE__ ":" ZF_STR(__LINE__)); \
    } while (0)
#define ZF_STR(x) ZF_STR2(x)
#define ZF_STR2(x) #x

// The process's scratch directory (under $ZEL_FUZZ_SCRATCH, else on
// /dev/shm when it can be had), created on first use and removed at exit.
const std::string &scratch_dir();

// Whole files, by the test kit (an exception ends the process, which
// libFuzzer records as a crash).
using zeltest::write_file;
inline Bytes read_file(const std::string &path) { return zeltest::read_bytes(path); }

// Removes every file of the scratch directory.
void clear_scratch();

// A header with a valid checksum: current when `current`, otherwise closed
// at end_dsn.  begin_dsn is the file's begin change number.
tracing_file_header make_header(bool current, ACDSN begin_dsn, ACDSN end_dsn);
// Recomputes meta.cksum.
void seal_header(tracing_file_header *h);

// Opener, body, closer for a frame that starts at file offset `tba`.
Bytes make_frame(int32_t index, uint32_t tba, const uint8_t *body, size_t len);

// Writes at `path` a current file, begun at change number 0.0.100, that
// holds one frame of the reference record.
void write_reference_file(const std::string &path);

// A record the reader must give back exactly, and its encoded body, made by
// the library's own writer once per process.
struct Reference {
    tracing_record rec;
    tracing_record_data col; // the record's single column
    Bytes body;              // the body as the writer framed it
};
const Reference &reference();
// True when `got` equals the reference record field by field.
bool equals_reference(const tracing_record &got);

// Checks a record handed out by the reader: the column array is there and
// may be read whole, texts are terminated inside their fields.  Frees the
// array (and the raw body when `buf` is given and holds one).
void check_and_release(tracing_record *rec, tracing_record_buffer *buf);

// The record msgpack-c's unpacker makes of a body, by its object tree: true
// when the body is one value of the record's shape (see the reader's
// decoder), with header, transaction and columns filled the way the reader
// fills them (integers' 64 bits cut to their fields; texts by the text rule
// into fields set to 0xA5 beforehand).  Only for bodies the reader
// accepted: msgpack-c allocates whatever an array header announces.
bool unpack_with_msgpack(const uint8_t *body, size_t n, tracing_record *out,
                         std::vector<tracing_record_data> *columns);

// True when a record the reader decoded equals the one msgpack-c made:
// every integer, and every text field up to and including its terminating
// zero byte (the reader's record set to 0xA5 before the read too).
bool same_as_msgpack(const tracing_record &got, const tracing_record &want,
                     const std::vector<tracing_record_data> &want_columns);

} // namespace zelfuzz
