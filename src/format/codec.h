/*
 * format/codec.h - the trace file format in code; internal, not installed.
 *
 * src/format/ is the one owner of the bytes of a trace file: frames and
 * their verdicts, synchronisation after damage, the header checksum and the
 * header states (current, closed) with every change between them, the
 * record body (body_encode.h writes it, body_decode.cpp judges and reads
 * it) and file names.  It depends on nothing but tracing.h and the qLibc
 * layer (common/qlibc.h); writer, reader, scanner and validators depend on
 * it.
 *
 * Files:  codec.cpp        body reasons, synchronisation, headers, names,
 *                          the exported texts and helpers
 *         body_decode.cpp  the body's shape and its decoding
 *         body_encode.cpp  the body's encoding (body_encode.h)
 *
 * The one place that says what the bytes of a trace file mean.  Writer,
 * reader, scanner, validators and the tools (through the exported helpers
 * in tracing.h) all go through it; nothing else walks frames, judges a body,
 * computes a header checksum or builds a file name.
 *
 *   Frames.  A frame may carry the CRC32C of its body (crc32c.h) in its
 *   closer's tba, marked by both unused bytes 1.  bracket_verdict judges an opener and closer at an offset;
 *   opener_verdict judges an opener alone (before its body is read).  Both
 *   give a tracing_frame_verdict; checksum_verdict holds a checksummed
 *   frame's body to its closer.  A frame whose brackets are good but whose
 *   body is no record is damage the size of the frame; a frame whose
 *   brackets are wrong tells nothing of where the next frame begins, which
 *   find_sync then looks for.
 *
 *   Synchronisation.  Every opener holds its own offset in tba, and its
 *   closer repeats index and length: a good pair of brackets at q, body
 *   length apart, is taken as the next frame.  find_sync looks for the first
 *   such q in [from, end) of a file through its descriptor (pread: the
 *   caller's stream is not moved).  Bytes inserted into a file (or cut out
 *   of it) move every later frame away from the offset its tba holds; such
 *   frames are found too when two in a row agree on the distance, or when
 *   the frame's closer ends the file past damaged bytes (the last frame has
 *   none after it); the distance then holds for the rest of the file (the
 *   shift).  Random bytes pass for a frame with a chance of about 2^-64 per
 *   position.  A checksummed frame
 *   is a synchronisation point only when its body matches its checksum
 *   (then certainly a frame its writer wrote); one whose body does not
 *   match is passed over with the damage before it.  The checksum does not
 *   cover the opener's tba, so a new shift still needs the frame after it
 *   (or the end of the file).
 *
 *   Bodies.  record_shape is the reader's rule (fast, no reasons): the body
 *   is exactly one value of the record's shape in any MessagePack encoding.
 *   body_problem says why a body fails that rule, or, strict, also the rules
 *   a writer keeps (texts fit their fields with no zero byte, integers fit
 *   theirs, a column's length is its value's); NULL when the body passes.
 *   decode_body fills a tracing_record from a body record_shape accepted.
 *
 *   Headers.  seal_header stores the checksum.  A file is current while
 *   its header's end pair is unset (end_commit_dsn FFPADDING): header_closed
 *   is the one test of that.  close_header sets the end pair, reopen_header
 *   unsets it again, successor_header gives the begin pair of the file a
 *   rotation opens.  None of them seals.
 *
 *   Names.  build_path and name_seq: "%s/%s_%06d.trc" both ways.
 */
#ifndef ZEL_FORMAT_CODEC_H
#define ZEL_FORMAT_CODEC_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "tracing.h"

namespace zel_format {

/* ---- frames ---------------------------------------------------------------- */

/* Checksummed frames.  A frame carries the CRC32C of its body
 * (format/crc32c.h) in its closer's tba when both its unused bytes are 1;
 * with both 0 it carries none and its closer's tba is 0.  Every other pair
 * of unused bytes is damage.  The bracket verdicts below accept both forms;
 * checksum_verdict then holds a checksummed frame's body to its closer. */
constexpr uint8_t kUnusedPlain = 0;
constexpr uint8_t kUnusedChecksummed = 1;

inline bool carries_checksum(const tracing_record_bracket &b) { return b.unused == kUnusedChecksummed; }

/* The opener alone, at file offset `offset` (less the shift in force, see
 * find_sync): TRC_FRAME_OK or the first failed test (flag, unused byte,
 * length, tba). */
inline int opener_verdict(const tracing_record_bracket &o, uint64_t offset) {
    if (o.flag != TRC_FLAG_OPENER) return TRC_FRAME_NO_OPENER;
    if (o.unused > kUnusedChecksummed) return TRC_FRAME_BAD_UNUSED;
    if (o.length == 0) return TRC_FRAME_BAD_LENGTH;
    if (o.tba != static_cast<uint32_t>(offset)) return TRC_FRAME_BAD_TBA;
    return TRC_FRAME_OK;
}

/* Opener and closer of one frame at `offset` (as for opener_verdict).  The
 * body of a checksummed frame is not looked at here: TRC_FRAME_OK then
 * means good brackets, and checksum_verdict has the last word. */
inline int bracket_verdict(const tracing_record_bracket &o, const tracing_record_bracket &c,
                           uint64_t offset) {
    // The good frame in a few word compares: the closer's first 8 bytes are
    // the opener's with ')' for '('; the opener's flag and unused byte are
    // '(' and 0 (closer tba 0) or '(' and 1 (closer tba the checksum); its
    // length not 0, its tba the offset, index >= 1.
    static_assert(offsetof(tracing_record_bracket, flag) == 4 && offsetof(tracing_record_bracket, tba) == 8);
    uint64_t ow, cw;
    memcpy(&ow, &o, sizeof ow);
    memcpy(&cw, &c, sizeof cw);
    constexpr uint64_t kFlagBit = uint64_t{TRC_FLAG_OPENER ^ TRC_FLAG_CLOSER} << 32;
    constexpr uint32_t kPlain = TRC_FLAG_OPENER | uint32_t{kUnusedPlain} << 8;
    constexpr uint32_t kSummed = TRC_FLAG_OPENER | uint32_t{kUnusedChecksummed} << 8;
    const uint32_t flag_unused = static_cast<uint32_t>((ow >> 32) & 0xFFFFu);
    if (cw == (ow ^ kFlagBit) && ((flag_unused == kPlain && c.tba == 0) || flag_unused == kSummed) &&
        o.length != 0 && o.tba == static_cast<uint32_t>(offset) && o.index >= 1)
        return TRC_FRAME_OK;
    const int v = opener_verdict(o, offset);
    if (v != TRC_FRAME_OK) return v;
    if (c.flag != TRC_FLAG_CLOSER) return TRC_FRAME_NO_CLOSER;
    if (c.unused != o.unused) return TRC_FRAME_BAD_UNUSED;
    if (c.index != o.index || c.length != o.length) return TRC_FRAME_BRACKETS_DIFFER;
    if (!carries_checksum(c) && c.tba != 0) return TRC_FRAME_CLOSER_TBA;
    // Whole and consistent; a frame no writer makes, but one of known extent.
    if (o.index < 1) return TRC_FRAME_BAD_INDEX;
    return TRC_FRAME_OK;
}

/* A frame whose brackets bracket_verdict accepted, with its o.length body
 * bytes: TRC_FRAME_OK when it carries no checksum or its body's CRC32C is
 * the closer's tba, else TRC_FRAME_BAD_CHECKSUM. */
int checksum_verdict(const tracing_record_bracket &o, const tracing_record_bracket &c, const void *body);

/* Makes a frame checksummed: both unused bytes 1, the closer's tba the
 * CRC32C of its o->length body bytes. */
void checksum_frame(tracing_record_bracket *o, tracing_record_bracket *c, const void *body);

/* A verdict whose brackets are whole and consistent: the frame's extent is
 * known and the next frame begins right after it. */
inline bool extent_known(int verdict) {
    return verdict == TRC_FRAME_OK || verdict == TRC_FRAME_BAD_BODY || verdict == TRC_FRAME_STRICT_BODY ||
           verdict == TRC_FRAME_BAD_INDEX || verdict == TRC_FRAME_BAD_CHECKSUM;
}

/* A short text of the verdict with the values that failed it (reason for a
 * damage report).  Writes into out, returns out. */
const char *describe(int verdict, const tracing_record_bracket *o,
                     const tracing_record_bracket *c, uint64_t offset, std::string *out,
                     const void *body = nullptr);

/* Where reading resumes after damage: the offset of the next good frame,
 * and the shift in force from there on.  A frame at q is good when its
 * opener's tba is q - shift (modulo 2^32): the shift is 0 in every file as
 * its writer wrote it, and other than 0 after bytes were inserted into the
 * file or removed from it. */
struct Sync {
    uint64_t at;
    uint32_t shift;
};

/* The first offset q in [from, end) at which a good pair of brackets lies
 * whole before `end`: with the shift in force, or with a new shift that the
 * frame after it bears out, or, for q > from, whose closer ends at `end`.  False when there is
 * none or a read fails (*out is then left alone).  Never moves any stream:
 * reads by pread on fd. */
bool find_sync(int fd, uint64_t from, uint64_t end, uint32_t shift, Sync *out);

/* ---- bodies ---------------------------------------------------------------- */

/* Where the parts of a body of the record's shape begin. */
struct Layout {
    const uint8_t *columns;     /* the elements of the column array */
    const uint8_t *transaction; /* the transaction array's header */
    int16_t col_count;
};

/* True when p[0, n) is exactly one value of the record's shape; *out then
 * tells where its parts are. */
bool record_shape(const uint8_t *p, size_t n, Layout *out);

/* Why the body fails the reader's rule (strict: or a writer's rule), with
 * the body byte where it does; empty when it passes.  Slow; for reports. */
std::string body_problem(const uint8_t *p, size_t n, bool strict);

/* Fills header and transaction of *tr, and with `data` the col_count
 * columns into data[0, col_count).  Column values follow the text rule, or
 * with whole_values are copied whole (zero bytes included, a zero byte
 * after them).  The body must be one record_shape accepted into lay. */
void decode_body(const uint8_t *p, size_t n, const Layout &lay, tracing_record *tr,
                 tracing_record_data *data, bool whole_values);

/* record_shape and decode_body in one step, the reader's: with `columns` a
 * fresh malloc'd column array in tr->data (the caller's), values by the text
 * rule.  *tr is written only for Record. */
enum class Decoded {
    Record,
    Rejected, /* the body is not a record; nothing allocated */
    NoMemory, /* the column array could not be allocated */
};
Decoded decode_record(const uint8_t *p, size_t n, tracing_record *tr, bool columns);

/* ---- headers --------------------------------------------------------------- */

uint32_t header_checksum(const tracing_file_header &h);
void seal_header(tracing_file_header *h);
inline bool header_closed(const tracing_file_header &h) {
    return dsncmp(&h.extract.end_commit_dsn, &FFPADDING) != 0;
}
/* The end pair of a rotation or forced close, in the image h (the time
 * stamp cut to 23 bytes and a NUL; the bytes after the NUL left as they
 * were). */
void close_header(tracing_file_header *h, const ACDSN &end, const char *timestamp);
/* The end pair unset in the image h (end_commit_dsn FFPADDING,
 * end_timestamp all 0xFF): h as it was while its file was current. */
void reopen_header(tracing_file_header *h);
/* The header image of the file that follows a file closed at (begin,
 * timestamp): begin pair set, end pair unset, meta.filename = path.  Not
 * sealed (the writer seals every header it saves). */
void successor_header(tracing_file_header *h, const char *path, const ACDSN &begin,
                      const char *timestamp);

/* ---- names ----------------------------------------------------------------- */

/* snprintf's result: the length the full path needs. */
int build_path(char *out, size_t size, const char *dir, const char *alias, int seq);
/* The sequence number of `name` when it is alias "_", exactly six digits
 * and ".trc" (the names build_path gives for 1 to TRC_SEQ_LAST), else 0
 * (also for "_000000"). */
int name_seq(const char *name, const char *alias);

} // namespace zel_format

#endif /* ZEL_FORMAT_CODEC_H */
