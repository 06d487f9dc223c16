/*
 * tracing.h - libzel_tracing: trace files of database change records.
 *
 * CONVENTIONS
 *
 *   Instances.  A writer (actracer_t, from actracer()) and a reader
 *   (actloader_t, from actloader()) are plain records whose leading members
 *   are function-pointer slots.  Every operation is called through a slot and
 *   takes the instance as its first argument:  w->append_record(w, &rec).
 *   The caller owns an instance from its constructor until its tfree slot;
 *   the instance owns its stream and its lock.  The state fields after the
 *   slots may be read (ts, filepath, header, is_current); only the library
 *   writes them.  Callers never allocate or copy an instance.
 *
 *   Results.  Operations return a bool (true = success), a byte position,
 *   a sequence number, a frame index, or a negative code.  Only the two
 *   constructors report a reason, through trcerrno (see trcstrerror());
 *   they also set errno to ENOMEM when memory runs out.  The exported
 *   validators check_header() and check_tracing() return 0 for a good file
 *   and a distinct negative code for each failed test.
 *
 *   Ownership of records.  The writer only reads the caller's tracing_record
 *   and its column array.  The reader allocates a fresh column array (and,
 *   on request, a copy of the raw body) for every record it returns; the
 *   caller releases both with free().
 *
 *   Threads.  The library starts no threads, reads no environment and
 *   prints nothing.  An instance may be shared by the threads of one process
 *   only when it was created with TRC_OPT_THREADSAFE; otherwise one thread
 *   at a time.  trcerrno and the text buffer of trcstrerror() are the only
 *   process-wide state.
 *
 *   One writer per trace.  A writer instance holds the trace (directory and
 *   alias) from actracer to tfree, through an open-file-description lock on
 *   DIR/ALIAS.lock that the kernel drops when the process dies; a second
 *   actracer on the same trace, in this process or another, fails with
 *   ETRC_PERM.  A child made by fork() shares the lock until it exits or
 *   execs.  Readers and validators take no lock.
 *
 *   Names.  An alias of more than TRC_ALIAS_MAX - 1 bytes, "." or "..", an
 *   alias with a '/', and a directory that leaves no room for whole file
 *   names are refused by both constructors, never cut.
 *
 *   Texts.  Every text field is a fixed-size char array holding NUL
 *   terminated text; copies of record and header texts into it are bounded
 *   and cut silently to the width minus one.
 *
 *   Naming.  The interface keeps its established names: the constructors
 *   actracer and actloader with their slots, dsncmp, checksum_header,
 *   check_header, check_tracing, get_last_tracing_seq, trace_file_only,
 *   alphasort_reverse, getHumanToBytes, get_database_type_to_string,
 *   trcerrno, trcstrerror, trc_errlist, trc_nerr, test_tr, FFPADDING, the
 *   ETRC_ and TRC_OPT_ values, and the instance lock steps _TRC_LOCK and
 *   _TRC_UNLOCK of the lock record's users.  In the slots search_file_scn
 *   and seek_scn "scn" is the commit change number, which every later name
 *   calls "dsn" (ACDSN, actloader_bisect_dsn, the C++ zel::dsn).  Later
 *   additions are named tracing_..., trace_..., actracer_... and
 *   actloader_...; nothing else is exported.
 *
 *   NULL.  The tfree slots do nothing for a NULL instance; every other slot
 *   reports failure (false, 0 or -1) for it.  The validators and the
 *   directory and size utilities accept a NULL path or text and report it
 *   as a failure.  dsncmp requires both operands.
 *
 * THE TRACE FILE FORMAT
 *
 *   A trace is a numbered series of files in one directory, named
 *   "%s/%s_%06d.trc" over directory, alias and sequence number (1, 2, ...).
 *   Every integer below is little-endian; a change number (ACDSN) is three
 *   32-bit words high, wrap, base.
 *
 *   offset 0      2048-byte header (tracing_file_header), four 512-byte
 *                 blocks: meta, extract, os, db.
 *   offset 2048   frames, back to back, nothing between them:
 *                   opener  12 bytes  tracing_record_bracket, flag '('
 *                   body    L bytes   one MessagePack value (the record)
 *                   closer  12 bytes  tracing_record_bracket, flag ')'
 *                 A frame takes L + 24 bytes; L <= 65535.
 *
 *   Brackets.  index: the writer's running record number, 1 for the first
 *   frame it appends after opening the file (a writer that resumes a file
 *   counts from 1 again, so index is not unique within a file); it is >= 1
 *   in every valid frame and equal in opener and closer.  length: the body
 *   length, equal in both.  tba: in the opener the file offset at which the
 *   opener starts; 0 in the closer.  A frame therefore starts below 4 GiB.
 *
 *   Frame checksum.  A frame may carry the CRC32C of its body: Castagnoli
 *   polynomial 0x1EDC6F41, reflected, initial value and final xor
 *   0xFFFFFFFF (the CRC32C of the nine bytes "123456789" is 0xE3069283),
 *   over the L body bytes, stored little-endian in its closer's tba.  Both
 *   brackets' unused byte is then 1; both 0 mark a frame that carries none,
 *   whose closer's tba is 0.  Every other combination is damage: unused
 *   bytes that differ, a value other than 0 and 1, or a checksummed frame
 *   whose closer's tba is not its body's CRC32C (TRC_FRAME_BAD_CHECKSUM).
 *   Sizes and offsets are the same in both forms, and frames of both may
 *   stand in one file (TRC_OPT_CHECKSUM makes a writer checksum its
 *   frames).  A reader that follows the base format tests only the
 *   brackets' flags, index, length and the opener's tba, and reads a
 *   checksummed frame as any other; check_tracing gives 0 for a good
 *   checksummed last frame.  The checksum covers the body; the opener's tba
 *   and the closer's repetition of index and length cover the brackets, so
 *   together they notice any change of a checksummed frame.
 *
 *   Header checksum.  meta.cksum is MurmurHash3 x86 32-bit (seed 0) over
 *   the 2048 header bytes with the 4 cksum bytes taken as zero.  It covers
 *   the whole header and nothing else.
 *
 *   Current and closed.  A file whose extract.end_commit_dsn is FFPADDING
 *   (all ones) is the current file of its trace: its writer may still append
 *   frames and rewrite the header in place.  A rotation first saves the old
 *   file's header with its end pair set, then creates the next file, whose
 *   header is written before its first frame.  Consecutive files meet at one
 *   change number: the end of file n is the begin of file n+1.
 *
 *   Record body.  A MessagePack array of 3:  [ header[12], columns[col_count]
 *   of [6], transaction[3] ] with texts as bin elements and integers in
 *   their shortest form:
 *     header:      command, type, data_length, timestamp, sequence, block,
 *                  offset, tx_index, tx_continue, col_count, schema, object
 *     column:      colno, flag, type, is_null, length (low 16 bits), value
 *     transaction: rowid, [high, wrap, base] (as signed 32-bit), tx_id
 *
 *   What a reader may see mid-write.  A file that is empty (created, header
 *   not yet written) or holds only its header; a header caught in the
 *   middle of a rewrite (its checksum fails); and a last frame that has
 *   reached the file only in part.  All of these mean "not yet": a reader
 *   waits and tries again.  A complete frame whose brackets or body are
 *   wrong is damage.
 *
 *   Synchronisation.  An opener that holds its own offset and a closer
 *   that repeats its index and length, body length apart, mark a frame
 *   wherever it lies.  After damage a reader resumes at the next such pair:
 *   damage costs the damaged frames, never the rest of the file.  A span
 *   with no good frame in it is damage; only an end of a file that is still
 *   current, inside a frame and with no good frame after it, is "not yet".
 *   (Below: enum tracing_frame_verdict, the reader's reporter, the scanner.)
 */
#ifndef ZEL_TRACING_H
#define ZEL_TRACING_H

#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "trace files are little-endian; this header maps them directly"
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(ZEL_TRACING_BUILD)
#define TRC_API __attribute__((visibility("default")))
#else
#define TRC_API
#endif

/* ---- options and error numbers ------------------------------------------ */

#define TRC_OPT_THREADSAFE 1 /* the instance owns a recursive lock */
#define TRC_OPT_FLUSH 2      /* the writer flushes after every frame */

#define ETRC_SUCCESS 1000
#define ETRC_ACCESS 1001
#define ETRC_OPEN 1002
#define ETRC_BLOCKADDR 1003
#define ETRC_NOENT 1004
#define ETRC_NOFILE 1005
#define ETRC_PERM 1006
#define ETRC_HEADER 1007
#define ETRC_NOTCURRENT 1008

/* ---- change numbers ------------------------------------------------------ */

typedef struct acscn {
    uint32_t high; /* most significant word */
    uint32_t wrap;
    uint32_t base; /* least significant word */
} ACDSN;

/* The end change number of a file not closed yet; the greatest value. */
static const ACDSN FFPADDING = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};

/* ---- in-memory change record --------------------------------------------- */

#define TRC_TIMESTAMP_LEN 24
#define TRC_SCHEMA_LEN 30
#define TRC_OBJECT_LEN 128
#define TRC_ROWID_LEN 24
#define TRC_TXID_LEN 20
#define TRC_VALUE_LEN 4000
#define TRC_BODY_MAX 65535

typedef struct tracing_record_header {
    uint8_t command; /* producer's command code, not interpreted */
    uint8_t type;    /* producer's record type, not interpreted */
    int32_t data_length;
    char timestamp[TRC_TIMESTAMP_LEN];
    int32_t sequence;
    int32_t block;
    int32_t offset;
    int16_t tx_index; /* 0 for the first record of a transaction */
    uint8_t tx_continue;
    int16_t col_count; /* entries that data points to */
    char schema[TRC_SCHEMA_LEN];
    char object[TRC_OBJECT_LEN];
} tracing_record_header;

typedef struct tracing_record_data {
    int16_t colno;
    uint8_t flag;
    int16_t type;
    uint8_t is_null;
    uint32_t length; /* value bytes in str, at most 4000 */
    char str[TRC_VALUE_LEN];
} tracing_record_data;

typedef struct tracing_record_transaction {
    char rowid[TRC_ROWID_LEN];
    ACDSN commit_dsn;
    char tx_id[TRC_TXID_LEN];
} tracing_record_transaction;

typedef struct tracing_record {
    tracing_record_header header;
    tracing_record_data *data; /* writer: caller's, read only;
                                  reader: fresh malloc'd array, caller frees */
    tracing_record_transaction transaction;
} tracing_record;

/* ---- on-disk layout: frame bracket ---------------------------------------- */

#define TRC_FLAG_OPENER 0x28 /* '(' */
#define TRC_FLAG_CLOSER 0x29 /* ')' */

typedef struct tracing_record_bracket {
    int32_t index;   /* record number, >= 1; same in opener and closer */
    uint8_t flag;    /* TRC_FLAG_OPENER or TRC_FLAG_CLOSER */
    uint8_t unused;  /* 0; 1 in both brackets of a checksummed frame */
    uint16_t length; /* body bytes; same in opener and closer */
    uint32_t tba;    /* opener: its own file offset; closer: 0, or the
                        body's CRC32C in a checksummed frame */
} tracing_record_bracket;

#define TRC_BRACKET_SIZE (4 + 1 + 1 + 2 + 4)
#define TRC_FRAME_OVERHEAD (2 * TRC_BRACKET_SIZE)

/* A raw frame as read; data (opener.length bytes) is malloc'd, caller frees. */
typedef struct tracing_record_buffer {
    tracing_record_bracket opener;
    char *data;
    tracing_record_bracket closer;
} tracing_record_buffer;

typedef struct tracing_status {
    int32_t seqno; /* sequence number of the instance's current file */
    uint32_t tba;  /* writer: end of what it wrote, 0 = header not yet
                      written; reader: size of the newest file at creation */
} tracing_status;

/* ---- on-disk layout: file header ------------------------------------------ */

#define TRC_BLOCK_SIZE 512
#define TRC_HEADER_SIZE (4 * TRC_BLOCK_SIZE)

typedef struct tracing_meta {
    uint16_t version; /* neither set nor read by the library */
    uint8_t pad1[2];
    uint8_t pad2[4];
    uint32_t cksum; /* MurmurHash3 of the header with cksum zeroed */
    char alias[32]; /* neither set nor read by the library */
    uint8_t pad3[16];
    char filename[256]; /* path of this file as the writer opened it */
    uint8_t pad4[196];
} tracing_meta;

typedef struct tracing_extract {
    char alias[32];
    uint8_t pad1[16];
    char version[16]; /* TRC_WRITER_VERSION */
    uint8_t pad2[16];
    char begin_timestamp[24];
    ACDSN begin_commit_dsn;
    uint8_t pad3[4];
    uint8_t pad4[16];
    char end_timestamp[24]; /* 24 bytes of 0xFF while current */
    ACDSN end_commit_dsn;   /* FFPADDING while current */
    uint8_t pad5[4];
    uint8_t pad6[16];
    uint8_t pad7[64];
    uint8_t pad8[256];
} tracing_extract;

typedef struct tracing_os {
    uint8_t type;
    uint8_t pad1[3];
    uint8_t pad2[12];
    char osname[16];
    char hostname[16];
    char kernel_release[32];
    char kernel_version[40];
    uint8_t pad3[8];
    char architecture[32];
    uint8_t pad4[96];
    uint8_t pad5[256];
} tracing_os;

typedef struct tracing_database {
    uint8_t type; /* named by get_database_type_to_string() */
    uint8_t pad1[3];
    uint8_t version_flag;
    uint8_t pad2[3];
    char db_name[16];
    char instance_name[16];
    uint8_t pad3[8];
    char version[64];
    uint8_t pad4[8];
    char banner[384];
    uint8_t pad5[8];
} tracing_database;

typedef struct tracing_file_header {
    tracing_meta meta;
    tracing_extract extract;
    tracing_os os;
    tracing_database db;
} tracing_file_header;

#define TRC_WRITER_VERSION "1.0.0.3"
#define TRC_FIRST_FRAME_OFFSET TRC_HEADER_SIZE
#define TRC_PATH_MAX 4096
#define TRC_ALIAS_MAX 32

/* ---- the writer ------------------------------------------------------------ */

typedef struct actracer_s actracer_t;
struct actracer_s {
    bool (*save_header)(actracer_t *self, tracing_file_header *header);
    bool (*load_header)(actracer_t *self, tracing_file_header *header);
    void (*set_os)(actracer_t *self, tracing_os *os);
    void (*set_db)(actracer_t *self, tracing_database *db);
    void (*set_extract)(actracer_t *self, ACDSN *commit_dsn, char *timestamp);
    bool (*append_record)(actracer_t *self, tracing_record *rec);
    bool (*force_close)(actracer_t *self, ACDSN *commit_dsn, char *timestamp);
    bool (*tflush)(actracer_t *self);
    void (*tfree)(actracer_t *self);

    void *mutex; /* zel_mutex_t, or NULL without TRC_OPT_THREADSAFE */
    char alias[TRC_ALIAS_MAX];
    tracing_file_header header; /* image of the current file's header */
    char tracedir[TRC_PATH_MAX];
    char fileprefix[TRC_PATH_MAX]; /* unused, stays empty */
    char filepath[TRC_PATH_MAX];   /* path that fp has open */
    FILE *fp;                      /* NULL after force_close */
    int32_t rotateinterval;        /* seconds; 0 = no time rotation */
    int32_t nextrotate;            /* epoch seconds; 0 = no time rotation */
    uint64_t rotateoffset;         /* size limit; 0 = none */
    bool trcflush;                 /* TRC_OPT_FLUSH */
    uint32_t index;                /* index of the next frame */
    tracing_status ts;
};

/* ---- the reader ------------------------------------------------------------ */

typedef struct actloader_s actloader_t;
struct actloader_s {
    bool (*load_header)(actloader_t *self, tracing_file_header *header);
    long (*get_next_record)(actloader_t *self, tracing_record *rec);
    long (*get_next_record_with_buffer)(actloader_t *self, tracing_record *rec,
                                        tracing_record_buffer *buffer);
    long (*search_file_scn)(actloader_t *self, ACDSN *dsn);
    long (*seek_position)(actloader_t *self, long position);
    long (*seek_record)(actloader_t *self, long rec_num);
    long (*seek_scn)(actloader_t *self, ACDSN *dsn);
    void (*tfree)(actloader_t *self);

    bool is_current; /* the open file was current when last looked at */
    void *mutex;     /* zel_mutex_t, or NULL without TRC_OPT_THREADSAFE */
    char alias[TRC_ALIAS_MAX];
    tracing_file_header header; /* header of the open file */
    char tracedir[TRC_PATH_MAX];
    char filepath[TRC_PATH_MAX];
    FILE *fp;       /* read-only stream of the open file */
    uint32_t index; /* opener index of the last frame read */
    tracing_status ts;
};

/* ---- exported functions and data ------------------------------------------- */

TRC_API actracer_t *actracer(const char *_alias, const char *_dirpath,
                             int64_t _rotateoffset, int32_t _rotateinterval,
                             int32_t _options);
TRC_API actloader_t *actloader(const char *_alias, const char *_dirpath,
                               const int _options);

/* 3/-3: high decides, 2/-2: wrap, 1/-1: base, 0: equal.  Unsigned words. */
TRC_API int dsncmp(const ACDSN *l, const ACDSN *r);
/* Writes the name of a db.type code into _stringbuf (20 bytes); returns it. */
TRC_API char *get_database_type_to_string(unsigned char _type,
                                          char *_stringbuf);

TRC_API bool checksum_header(const tracing_file_header *_header);
TRC_API int check_tracing(const char *path);
TRC_API int check_header(const char *path);

TRC_API int get_last_tracing_seq(const char *path, const char *alias);
TRC_API int trace_file_only(const struct dirent *info);
TRC_API int alphasort_reverse(const void *a, const void *b);
TRC_API unsigned long getHumanToBytes(const char *human);

TRC_API char *trcstrerror(int errnum);
TRC_API extern int trcerrno;
TRC_API extern const char *trc_errlist[];
TRC_API extern int trc_nerr;
TRC_API extern tracing_record test_tr;

/* ---- additions beside the interface above: damage and the scanner ---------
 *
 * Validator results.  The codes check_tracing() and check_header() return,
 * by name; check_tracing_text() and check_header_text() give a short text
 * for each (and "unknown result" for any other value).  Never NULL.
 */
enum tracing_check_tracing_result {
    TRC_TRACING_OK = 0,           /* the last frame is well formed */
    TRC_TRACING_CANNOT_OPEN = -1, /* the file cannot be opened for reading */
    TRC_TRACING_TOO_SHORT = -2,   /* the file is shorter than 232 bytes */
    TRC_TRACING_NO_TAIL = -3,     /* the last 12 bytes cannot be read */
    TRC_TRACING_NO_CLOSER = -4,   /* the last 12 bytes are not a closer */
    TRC_TRACING_OPENER_LOW = -5,  /* the opener would start below 208 */
    TRC_TRACING_NO_OPENER = -6,   /* the opener cannot be read */
    TRC_TRACING_MISMATCH = -7,    /* opener and closer do not match */
    TRC_TRACING_BAD_TBA = -8,     /* the opener's tba is not its offset */
    TRC_TRACING_EMPTY = -9999     /* the file is empty */
};
enum tracing_check_header_result {
    TRC_HEADER_OK = 0,           /* header intact, file current */
    TRC_HEADER_CANNOT_OPEN = -1, /* the file cannot be opened for reading */
    TRC_HEADER_TOO_SHORT = -2,   /* the file is shorter than 232 bytes */
    TRC_HEADER_SHORT_READ = -3,  /* 2048 header bytes cannot be read */
    TRC_HEADER_CHECKSUM = -4,    /* checksum mismatch */
    TRC_HEADER_CLOSED = -5       /* the file is closed */
};
TRC_API const char *check_tracing_text(int result);
TRC_API const char *check_header_text(int result);

/*
 * Frame verdicts: what makes the bytes at an offset a good frame.  A good
 * frame has an opener with flag '(', index >= 1, a length >= 1 and a tba
 * equal to the opener's own offset (modulo 2^32), and a closer with flag
 * ')' that repeats index and length; both unused bytes 0 and the closer's
 * tba 0, or both unused bytes 1 and the closer's tba the CRC32C of the body
 * (a checksummed frame, verified wherever the library reads it); its body is
 * one MessagePack value of the record's shape.  The opener's tba and the
 * closer's repetition make every frame a synchronisation mark: after damage
 * a reader finds the next good frame by looking for them.
 * tracing_verdict_text() gives a short text for each (never NULL).
 */
enum tracing_frame_verdict {
    TRC_FRAME_OK = 0,
    TRC_FRAME_NO_OPENER = -1,      /* no '(' where a frame must begin */
    TRC_FRAME_BAD_INDEX = -2,      /* opener index 0 or negative */
    TRC_FRAME_BAD_LENGTH = -3,     /* opener length 0 */
    TRC_FRAME_BAD_TBA = -4,        /* opener tba is not its own offset */
    TRC_FRAME_BAD_UNUSED = -5,     /* the unused bytes are not both 0 or
                                      both 1 */
    TRC_FRAME_NO_CLOSER = -6,      /* no ')' where the closer must be */
    TRC_FRAME_BRACKETS_DIFFER = -7,/* closer index or length differ */
    TRC_FRAME_CLOSER_TBA = -8,     /* closer tba is not 0 (no checksum) */
    TRC_FRAME_BAD_BODY = -9,       /* the body is not a record */
    TRC_FRAME_STRICT_BODY = -10,   /* a record, but the strict rules refuse
                                      it (scanner with TRC_SCAN_STRICT) */
    TRC_FRAME_CUT = -11,           /* the file ends inside the frame */
    TRC_FRAME_BAD_HEADER = -12,    /* the file header's checksum fails */
    TRC_FRAME_SHORT_HEADER = -13,  /* the file ends inside its header */
    TRC_FRAME_BAD_CHECKSUM = -14   /* a checksummed frame whose body's
                                      CRC32C is not its closer's tba */
};
TRC_API const char *tracing_verdict_text(int verdict);

/*
 * A span of bytes that a reader or the scanner passed over: it held no good
 * frame.  path and reason stay valid until the call that reported it
 * returns (the reporter) or until the next tracing_scan_next (the scanner).
 */
typedef struct tracing_damage_report {
    const char *path;   /* the file */
    int seqno;          /* its sequence number (0: not a trace file name) */
    long offset;        /* first byte passed over */
    long length;        /* bytes passed over */
    int verdict;        /* tracing_frame_verdict of the span's first frame */
    const char *reason; /* a short text: what is wrong, with the values */
} tracing_damage_report;

/*
 * The reader's damage reporter.  Called, under the reader's instance lock
 * and from the thread that reads, for every span the reader passes over:
 * in get_next_record, get_next_record_with_buffer and the seek slots.
 * Return 0 to pass over the span (reading goes on after it), non-zero to
 * stop before it: the call then returns as if nothing new had arrived and
 * the reader keeps its place, so the next call meets (and reports) the same
 * span again.  The reporter must not call the reader's slots.
 * actloader_set_reporter() installs fn (NULL removes it); false for a NULL
 * reader.  The results of the slots do not change: a damaged frame yields
 * no record, as before.
 */
typedef int (*tracing_damage_reporter)(void *ctx,
                                       const tracing_damage_report *report);
TRC_API bool actloader_set_reporter(actloader_t *tl,
                                    tracing_damage_reporter fn, void *ctx);

/*
 * What the last get_next_record / get_next_record_with_buffer call met:
 *   TRC_READ_RECORD   it returned a record
 *   TRC_READ_NOT_YET  nothing new: the open file is current and has no
 *                     more whole frame, or the next file has no whole
 *                     header yet
 *   TRC_READ_DAMAGE   a damaged span: reported and passed over (the next
 *                     call reads on after it), or, when the reporter asked
 *                     to stop, the reader stands before it
 *   TRC_READ_END      the end of a closed file and no next file to open
 *   TRC_READ_NONE     no call yet, or a NULL reader
 * A damaged span costs one call that returns 0, as a frame the reader
 * rejects always has; the status tells it from "nothing new".
 */
#define TRC_READ_NONE (-2)
#define TRC_READ_END (-1)
#define TRC_READ_NOT_YET 0
#define TRC_READ_RECORD 1
#define TRC_READ_DAMAGE 2
TRC_API int actloader_read_status(const actloader_t *tl);

/*
 * At the end of a closed file whose successor is missing while later files
 * of the trace are there (a gap): moves the reader to the first frame of the
 * next file present.  Returns its sequence number; 0 (nothing changed) when
 * the reader is not at such an end or no later file can be opened.
 */
TRC_API int actloader_pass_gap(actloader_t *tl);

/*
 * actloader_open(alias, dir, options, flags): actloader() with flags.
 *   TRC_LOADER_ANY_TAIL  also a newest file without a good last frame (its
 *                        tail damaged, cut by a writer still appending, or
 *                        a header alone) is opened, where actloader() fails
 *                        with ETRC_BLOCKADDR (1003).  The reader then
 *                        stands after the last good frame of an unbroken
 *                        run from the file's first frame (offset 2048),
 *                        so the next read meets the damaged or incomplete
 *                        rest as any read does: reported damage, or "not
 *                        yet" while it may still be completed.  Positioned
 *                        back (search_file_scn, actloader_seek_begin, ...)
 *                        it reads every good record before it.
 * With flags 0 it is actloader().  NULL with trcerrno as for actloader(),
 * and ETRC_NOFILE for unknown flags.
 */
#define TRC_LOADER_ANY_TAIL 1
TRC_API actloader_t *actloader_open(const char *alias, const char *dir,
                                    int options, int flags);

/*
 * The scanner: walks one trace file, or every file of a trace in sequence
 * order, frame by frame, read-only and without locks, and reports every
 * span that holds no good frame.  Each file is read up to the size it had
 * when the scanner reached it.  It uses the reader's rules (the same frames
 * are records) and the same synchronisation after damage, so a reader and
 * the scanner give the same records of the same file.
 *
 *   tracing_scan_file(path, options)        one file
 *   tracing_scan_trace(dir, alias, options) the files of a trace, listed
 *                                           once when the scanner is made
 *   NULL when the file or directory cannot be opened (trcerrno: 1005, or
 *   1004 when the trace has no file, ENOMEM).
 *
 * tracing_scan_next(s, &item) fills item and returns its kind:
 *   TRC_SCAN_FILE        a file begins: path, seqno, length (its size),
 *                        header (when whole: header_whole), header_verdict
 *                        (check_header's result for it)
 *   TRC_SCAN_FRAME       a good frame: offset, length (24 + body), opener,
 *                        closer, body; with TRC_SCAN_DECODE record is the
 *                        decoded body (record.data owned by the scanner)
 *   TRC_SCAN_DAMAGE      damage: item.damage (also offset and length)
 *   TRC_SCAN_INCOMPLETE  no good frame from here to the end (the file ends
 *                        inside its header or a frame, or what follows the
 *                        last good frame is no frame), in a file whose
 *                        header is not that of a closed file: what a writer
 *                        leaves while it appends, or a crash or power loss
 *                        leaves of it (item.damage tells the span and why)
 *   TRC_SCAN_END         nothing more (returned again on later calls)
 *   TRC_SCAN_ERROR       a read failed: item.damage.reason says why; the
 *                        scanner goes on with the next file
 * Pointers in item stay valid until the next tracing_scan_next or
 * tracing_scan_free.  tracing_scan_free accepts NULL.  A scanner belongs to
 * one thread at a time.
 */
#define TRC_SCAN_DECODE 1       /* decode every good frame's body */
#define TRC_SCAN_WHOLE_VALUES 2 /* column values whole, zero bytes included
                                   (the reader stops them at the first) */
#define TRC_SCAN_STRICT 4       /* bodies the strict rules refuse are damage:
                                   texts too long for their field or holding
                                   a zero byte, integers outside their field,
                                   a column length unlike its value's */

#define TRC_SCAN_ERROR (-1)
#define TRC_SCAN_END 0
#define TRC_SCAN_FILE 1
#define TRC_SCAN_FRAME 2
#define TRC_SCAN_DAMAGE 3
#define TRC_SCAN_INCOMPLETE 4

typedef struct tracing_scanner_s tracing_scanner;

typedef struct tracing_scan_item {
    int kind;
    int seqno;          /* sequence number of the file (0: not a trace name) */
    const char *path;   /* the file */
    long offset;        /* FRAME: the opener's offset; DAMAGE, INCOMPLETE:
                           the span's first byte; FILE: 0 */
    long length;        /* FRAME: 24 + body; DAMAGE, INCOMPLETE: the span's
                           bytes; FILE: the file's size */
    tracing_record_bracket opener; /* FRAME */
    tracing_record_bracket closer; /* FRAME */
    const char *body;              /* FRAME: opener.length bytes */
    bool decoded;                  /* FRAME: record holds the body */
    tracing_record record;         /* FRAME with TRC_SCAN_DECODE */
    tracing_damage_report damage;  /* DAMAGE, INCOMPLETE, ERROR */
    bool header_whole;             /* FILE: 2048 header bytes present */
    int header_verdict;            /* FILE: check_header's result */
    tracing_file_header header;    /* FILE, when header_whole */
} tracing_scan_item;

TRC_API tracing_scanner *tracing_scan_file(const char *path, int options);
TRC_API tracing_scanner *tracing_scan_trace(const char *dir, const char *alias,
                                            int options);
TRC_API int tracing_scan_next(tracing_scanner *s, tracing_scan_item *item);
TRC_API void tracing_scan_free(tracing_scanner *s);

/*
 * tracing_scan_file_from(path, offset, options): the scanner of one file, as
 * tracing_scan_file, that starts at byte offset instead of the file's first
 * frame.  After the FILE item it gives the frames from the first good frame
 * that starts at or after offset (found as after damage, by the brackets'
 * offsets); the bytes from offset up to that frame are passed over without
 * a DAMAGE item, since a start inside a frame is no damage, and when no
 * good frame follows offset the scan of the file ends there.  From that
 * frame on it reports as tracing_scan_file does.  An offset of at most 2048
 * (the first frame's) is the whole file.  Its reads begin at 16 KiB and
 * double up to the usual window, so a scanner made to look at a few frames
 * (a probe of a bisection, the end of a file) costs a few small reads.
 * NULL as tracing_scan_file.
 */
TRC_API tracing_scanner *tracing_scan_file_from(const char *path, long offset,
                                                int options);

/*
 * Format helpers for tools that write trace files themselves (repair).
 *   tracing_seal_header(h)   stores h's checksum in h->meta.cksum
 *   tracing_successor_header(h, path)
 *                            turns the header of a closed file into the
 *                            header a rotation gives its successor: the end
 *                            pair becomes the begin pair, the end pair is
 *                            unset, meta.filename is path (cut to 255),
 *                            sealed.  False (h unchanged) for a NULL
 *                            argument or a header that is not closed.
 *   tracing_file_name(out, size, dir, alias, seq)
 *                            the path of file seq of a trace; the length it
 *                            needs, as snprintf (out may be NULL when size
 *                            is 0), or -1 for a NULL argument
 *   tracing_decode_body(body, length, options, out)
 *                            decodes a frame's body as the reader does
 *                            (options: TRC_SCAN_WHOLE_VALUES,
 *                            TRC_SCAN_STRICT): TRC_FRAME_OK with *out
 *                            filled and out->data a fresh malloc'd column
 *                            array the caller frees; TRC_FRAME_BAD_BODY or
 *                            TRC_FRAME_STRICT_BODY (*out untouched, nothing
 *                            allocated); TRC_DECODE_NOMEM when the array
 *                            cannot be allocated
 *   tracing_file_seq(name, alias)
 *                            the sequence number of a file name (no
 *                            directory) of the trace alias, 0 for any other
 */
TRC_API void tracing_seal_header(tracing_file_header *h);
TRC_API bool tracing_successor_header(tracing_file_header *h, const char *path);
TRC_API int tracing_file_name(char *out, size_t size, const char *dir,
                              const char *alias, int seq);
TRC_API int tracing_file_seq(const char *name, const char *alias);
#define TRC_DECODE_NOMEM (-100)
TRC_API int tracing_decode_body(const void *body, size_t length, int options,
                                tracing_record *out);

/*
 * actloader_seek_sequence(tl, seqno): opens file seqno of the reader's trace
 * and stands at its first frame.  Returns seqno; 0, nothing changed, when
 * that file cannot be opened (or tl is NULL).
 */
TRC_API int actloader_seek_sequence(actloader_t *tl, int seqno);
/* ---- durability, one writer per trace, restart, safe opening ------------- */

/* Writer option: every append, tflush and force_close that returns true
 * returns once what it wrote is on stable storage (fdatasync; the trace
 * directory is synced too after a file was created).  Costs one device
 * flush per call; actracer_sync below groups many appends into one. */
#define TRC_OPT_SYNC 4

/* The greatest sequence number a writer gives a file.  A rotation past it
 * is refused: the append that needs it returns false and writes nothing
 * (the names of later files would not sort after the earlier ones). */
#define TRC_SEQ_LAST 999999

/* Pushes what the writer has buffered to the file and waits until the
 * current file (and the trace directory, after a file was created) is on
 * stable storage.  True when everything appended and acknowledged so far
 * is durable; false for NULL, after force_close (no open file) or when the
 * write or the sync fails.  Takes the instance lock like tflush. */
TRC_API bool actracer_sync(actracer_t *self);

/* The last record of the trace as this writer finds it: the last frame of
 * its current file (after pushing out what it buffers), or, while that file
 * holds no frame yet, of the newest earlier file that holds one.  1: *rec
 * is filled, with a fresh column array in rec->data (also for no column)
 * that the caller releases with free; 0: the trace holds no record; -1: NULL
 * arguments, no open file, a read error or a last frame that is not a
 * record (*rec untouched). */
TRC_API int actracer_last_record(actracer_t *self, tracing_record *rec);

/* Whether a writer instance holds DIR/ALIAS open right now (in this process
 * or another): 1 yes, 0 no, -1 cannot tell (NULL arguments, the lock file
 * cannot be examined).  Takes nothing and changes nothing; the answer may
 * be stale as soon as it is given. */
TRC_API int tracing_writer_active(const char *_alias, const char *_dirpath);

/* Opens a trace file the way the library does: never through a symbolic
 * link as its last component, never blocking in open() (a FIFO, a device),
 * and only a regular file.  flags: O_RDONLY or O_RDWR, optionally O_CREAT,
 * which creates a new file (mode 0644) and fails with EEXIST when anything
 * is in the way.  A descriptor with FD_CLOEXEC (O_NONBLOCK, which changes
 * nothing for a regular file, may stay set), or -1 with errno set (ELOOP for
 * a symbolic link, EINVAL for what is not a regular file). */
TRC_API int trace_file_open(const char *path, int flags);

/*
 * actloader_bisect_dsn(tl, dsn): stands where seek_scn(tl, dsn) stands,
 * before the first record with tx_index 0 whose commit change number is
 * greater than dsn, from the first frame of the open file on and into the
 * files after it, but finds the place by bisecting each file instead of
 * reading it: its time grows with the logarithm of a file's size.  A probe
 * at any byte finds the next frame by its opener's tba (the file offset it
 * holds), and the probes compare the commit change numbers of records with
 * tx_index 0, which a trace written in commit order never lets go back.
 *   Result: the stream position afterwards, as seek_scn's (the reader's
 *   ts.seqno tells the file); -1 for a NULL reader or dsn.
 *   TRC_SEEK_UNORDERED: two of the records compared show commit change
 *   numbers going back, so a bisection cannot be trusted here; the reader
 *   then stands at the first frame of the file it stood in when called,
 *   where seek_scn starts reading in order.  Change numbers that go back
 *   between records no probe compares go unnoticed.
 * Damage in the spans it jumps over is not reported; damage on the frames
 * it reads in order (near the place, and at the end of a file) is, as by
 * seek_scn.
 */
#define TRC_SEEK_UNORDERED (-2)
TRC_API long actloader_bisect_dsn(actloader_t *tl, const ACDSN *dsn);
/* The same call under its first name, kept for callers built against it. */
TRC_API long actloader_bisect_scn(actloader_t *tl, const ACDSN *dsn);

/* ---- additions: the start of a trace, waiting for new data ------------------
 *
 * Names.  The C slots search_file_scn and seek_scn, and the type ACDSN, are
 * about commit change numbers (the C++ API calls them zel::dsn); "scn" and
 * "dsn" in these names are the same thing.
 *
 * Transactions.  tx_index is the record's index within its transaction: 0
 * marks the first record of one, and positioning by change number stops
 * only at such records.  A transaction therefore ends just before the next
 * record whose tx_index is 0; the library keeps no other end mark.
 * tx_continue is the producer's flag, carried through unchanged and never
 * interpreted by the library.
 *
 * These functions follow the conventions above: results say everything,
 * trcerrno is not set, a NULL loader is reported as failure.
 * actloader_seek_begin, like the positioning slots, moves the loader's
 * stream and may switch its file, under the instance lock (when there is
 * one); the wait holds that lock only while it looks at the loader's file,
 * never while it blocks. */

/* Opens the oldest file of the loader's trace (the lowest sequence number
 * in its directory) and stands before its first frame.  Returns the stream
 * position there (2048), or -1 when no file of the trace can be opened; the
 * loader then stays where it was.  actloader_seek_sequence (above) does
 * the same for a given sequence number. */
TRC_API long actloader_seek_begin(actloader_t *tl);

/* Waits until something may have arrived for the loader: a frame appended
 * to the file it stands in, a header rewritten (a rotation closing it), or
 * a newer file of the trace created.  timeout_ms: the longest wait in
 * milliseconds; 0 only looks; a negative value waits without a limit.
 * Returns 1 when the loader should read again (a record may be there; a
 * wake may also be spurious), 0 when the time ran out with nothing seen,
 * -1 for a NULL loader or a failed wait, TRC_WAIT_GONE (-2) when the trace
 * directory is gone: deleted, renamed, or replaced by another directory
 * since the first wait (every later wait says so again; nothing more can
 * arrive there for this loader).  Interrupted by a signal, it
 * returns 1 early.  The usual loop reads until get_next_record gives 0 and
 * then waits.
 *
 * Underneath: inotify on the trace directory, which reports writes to the
 * trace's files as well as new files; where inotify cannot be had, the
 * function looks at the open file's size and time and at the next file
 * every 2 milliseconds instead.  Nothing is started at creation: the first
 * call (of this function or of actloader_wait_fd) sets up the watch, kept
 * until tfree, and the first wait then returns 1 at once, so that nothing
 * appended before the watch existed is missed.  This is the only function
 * of the library that blocks, and only for the time given. */
#define TRC_WAIT_GONE (-2)
TRC_API int actloader_wait(actloader_t *tl, int timeout_ms);

/* A descriptor that becomes readable when actloader_wait would return 1,
 * for the caller's own poll()/epoll loop; -1 when inotify cannot be had
 * (then call actloader_wait with a time-out instead) or tl is NULL.  It
 * stays valid until tfree and must not be closed or read by the caller.
 * Call actloader_wait(tl, 0) once reading has found nothing and before
 * polling: it consumes what the descriptor holds and returns 1 when
 * something arrived meanwhile. */
TRC_API int actloader_wait_fd(actloader_t *tl);

/* ---- additions: the state of a header ---------------------------------------
 *
 * A file is current while its header's end pair is unset (end_commit_dsn is
 * FFPADDING; a writer may continue it) and closed once it is set.  These
 * helpers are the library's own test and steps, for tools that examine or
 * write trace files themselves (repair, replication); like
 * tracing_successor_header, the steps leave h sealed.
 *   tracing_header_closed(h)
 *                            1 when h is the header of a closed file, 0 of
 *                            a current one, -1 for NULL.  Looks at the end
 *                            change number only, not at the checksum
 *                            (checksum_header tells whether h holds)
 *   tracing_close_header(h, end, timestamp)
 *                            sets h's end pair: end_commit_dsn = *end,
 *                            end_timestamp = timestamp (cut to 23 bytes and
 *                            a NUL; the bytes after the NUL stay as they
 *                            were), as a rotation or force_close closes a
 *                            file; then seals h.  Nothing happens for a
 *                            NULL argument
 *   tracing_reopen_header(h)
 *                            unsets h's end pair (end_commit_dsn FFPADDING,
 *                            end_timestamp all 0xFF bytes): the header as
 *                            it was while its file was current; then seals
 *                            h.  Nothing happens for NULL
 */
TRC_API int tracing_header_closed(const tracing_file_header *h);
TRC_API void tracing_close_header(tracing_file_header *h, const ACDSN *end,
                                  const char *timestamp);
TRC_API void tracing_reopen_header(tracing_file_header *h);

/* ---- additions: the files of a trace ------------------------------------------
 *
 * tracing_next_seq(dir, alias, after): the lowest sequence number greater
 * than after among the files of the trace alias in dir (names read as
 * tracing_file_seq reads them; a name of any other form is passed over).
 * Returns that number; 0 when no such file is there; -1 with errno set when
 * dir cannot be opened or read, or for a NULL argument (EINVAL).  Takes no
 * lock and opens no trace file: the answer is what the directory listed
 * while it was read.  Readers use it to tell a missing successor of a
 * closed file (a later file present) from the end of a trace (none). */
TRC_API int tracing_next_seq(const char *dir, const char *alias, int after);

/* ---- additions: reading without a copy -------------------------------------
 *
 * actloader_read_view(tl, v): reads the next record as get_next_record does
 * (the same frames, the same damage reports, gaps and "nothing new"), but
 * copies nothing and allocates nothing per record: *v describes the record
 * where it lies in the reader's own frame buffer.  The caller owns *v and
 * its column array: v->cols starts NULL with v->cap 0 (or any array of
 * v->cap entries from malloc); the reader grows it with realloc only when a
 * record has more columns than v->cap, and the caller releases it with
 * free() once it is done reading.
 *   Texts and values follow the text rule of get_next_record: the bytes up
 *   to the first zero byte, at most the field's width less one (values: at
 *   most TRC_VALUE_LEN - 1), not terminated.  Every pointer in *v (texts,
 *   values, body) points into the reader's buffer and stays valid until the
 *   next read or positioning on this reader (actloader_pass_gap counts as
 *   one), or its tfree.
 *   Result: the stream position after the frame (as get_next_record's), or
 *   0 with actloader_read_status telling why, as after get_next_record;
 *   when the column array cannot be grown, 0 with TRC_READ_NOT_YET and the
 *   frame stays unread.  0 for a NULL argument. */
typedef struct tracing_text_view {
    const char *ptr; /* into the reader's buffer; not NUL-terminated */
    uint32_t size;
} tracing_text_view;

typedef struct tracing_column_view {
    int16_t colno;
    uint8_t flag;
    int16_t type;
    uint8_t is_null;
    uint32_t length;         /* the length as stored (a writer's: value.size) */
    tracing_text_view value; /* the value by the text rule */
} tracing_column_view;

typedef struct tracing_record_view {
    uint8_t command;
    uint8_t type;
    int32_t data_length;
    int32_t sequence;
    int32_t block;
    int32_t offset;
    int16_t tx_index;
    uint8_t tx_continue;
    int16_t col_count; /* entries of cols that describe this record */
    tracing_text_view timestamp;
    tracing_text_view schema;
    tracing_text_view object;
    tracing_text_view rowid;
    ACDSN commit_dsn;
    tracing_text_view tx_id;
    tracing_column_view *cols; /* the caller's, grown by the reader */
    int cap;                   /* entries allocated at cols */
    /* The frame the record was read from. */
    tracing_record_bracket opener;
    tracing_record_bracket closer;
    const char *body; /* opener.length bytes */
    long start;       /* offset of the opener in the open file */
} tracing_record_view;

TRC_API long actloader_read_view(actloader_t *tl, tracing_record_view *v);

/* tracing_decode_view(body, length, v): decodes a frame's body as
 * actloader_read_view does, into views of body[0, length): TRC_FRAME_OK
 * with *v filled (its column array grown as by actloader_read_view; the
 * frame fields left as they were); TRC_FRAME_BAD_BODY (*v's fields as they
 * were); TRC_DECODE_NOMEM when the column array cannot be grown; -1 for a
 * NULL argument. */
TRC_API int tracing_decode_view(const void *body, size_t length, tracing_record_view *v);
/* ---- additions: positions, named consumers, retention -----------------------
 *
 * A position names one frame of a trace exactly: the file (seqno), the
 * offset of its opener, its bracket index, and the commit change number and
 * tx_index of its record.  A reader "at" a position stands just after that
 * frame: the next record it returns is the one after it.  index 0 (with
 * offset 2048 and the other fields 0) is the start of file seqno, before its
 * first frame.  Offset and index say where the frame is; the change number
 * and tx_index say what it was, so that a position in a file that was
 * rewritten or repaired since is reported instead of trusted.
 *
 * Text form (tracing_position_format, tracing_position_parse):
 *   "SEQ:OFFSET:INDEX:HIGH.WRAP.BASE:TX", decimal, e.g. "3:2099:2:0.0.120:0".
 */
typedef struct tracing_position {
    int32_t seqno;      /* file sequence number, >= 1 */
    int32_t index;      /* the frame's bracket index; 0: start of the file */
    int64_t offset;     /* the frame's opener offset (2048 for index 0) */
    ACDSN commit_dsn;   /* its record's transaction.commit_dsn */
    int32_t tx_index;   /* its record's header.tx_index */
} tracing_position;

/* Results of the position calls (0 or a negative code). */
#define TRC_POS_OK 0
#define TRC_POS_INVALID (-1)    /* NULL argument, malformed position or name */
#define TRC_POS_NOFILE (-2)     /* the position's file cannot be opened (gone) */
#define TRC_POS_NOFRAME (-3)    /* no whole good frame at the offset; for
                                   actloader_get_position and _commit: the
                                   loader stands where no frame ends */
#define TRC_POS_MISMATCH (-4)   /* a frame is there, but its index, change
                                   number or tx_index differ */
#define TRC_POS_NOCONSUMER (-5) /* actloader_resume: no such consumer, or its
                                   file is not a consumer file */
#define TRC_POS_IO (-6)         /* a file operation failed (errno) */

/* The loader's position: the frame it last returned (or, when it was moved
 * since, the frame that ends where it stands; the start of its file at
 * offset 2048).  TRC_POS_OK with *out filled; TRC_POS_NOFRAME when no whole
 * record ends where the loader stands; TRC_POS_INVALID for NULL. */
TRC_API int actloader_get_position(actloader_t *tl, tracing_position *out);

/* Stands the loader exactly after the frame *pos names, in the file
 * pos->seqno, once it has checked that the frame there is that frame (index,
 * commit change number and tx_index).  TRC_POS_OK; otherwise a negative
 * TRC_POS_ code and the loader stays where it was. */
TRC_API int actloader_set_position(actloader_t *tl, const tracing_position *pos);

/* Text form: the length it needs, as snprintf (out may be NULL when size is
 * 0), -1 for a NULL position.  Parse: true with *out filled when text is
 * exactly one text form (no blanks, numbers in range, index 0 only at offset
 * 2048 with the other fields 0), false otherwise (*out untouched). */
TRC_API int tracing_position_format(const tracing_position *pos, char *out, size_t size);
TRC_API bool tracing_position_parse(const char *text, tracing_position *out);

/*
 * Named consumers.  A consumer registers its position under a name in the
 * trace's directory, in DIR/ALIAS.consumers/NAME, a small text file:
 *     zel-consumer 1
 *     position 3:2099:2:0.0.120:0
 *     saved 1718000000.123456789
 * (saved: seconds and nanoseconds since the epoch, UTC).  Names: 1 to
 * TRC_CONSUMER_NAME_MAX - 1 letters, digits, '-', '_' and '.', not "." or
 * "..".  Saving writes a temporary file, renames it over the old one and,
 * with TRC_CONSUMER_SYNC, syncs file and directory first and after: a crash
 * leaves the old position or the new one, never a mix.  No symbolic link is
 * followed, neither the directory nor a file in it.  Saving takes a shared
 * lock on DIR/ALIAS.purge.lock, so it waits while a purge removes files
 * (tracing_purge) and never registers a file that a purge is removing.
 *   tracing_consumer_save    0; -1 with errno (EINVAL: NULL, a bad name or
 *                            position)
 *   tracing_consumer_load    1 with *out filled; 0 no such consumer; -1 with
 *                            errno (EINVAL bad name, EBADMSG the file is not
 *                            a consumer file)
 *   tracing_consumer_drop    1 removed; 0 no such consumer; -1 with errno
 *   tracing_consumer_list    the number of consumers, *out a malloc'd array
 *                            of them sorted by name (NULL for none) that
 *                            the caller frees; a file that cannot be read
 *                            as a consumer file is listed with valid 0 and
 *                            its modification time as saved; -1 with errno
 *                            (a trace without consumers lists 0)
 *   tracing_consumer_name_ok true for a valid name
 */
#define TRC_CONSUMER_NAME_MAX 128
#define TRC_CONSUMER_SYNC 1 /* save: fsync file and directory */

typedef struct tracing_consumer {
    char name[TRC_CONSUMER_NAME_MAX];
    tracing_position position; /* valid 1 only */
    int64_t saved_sec;         /* last save, seconds since the epoch */
    int32_t saved_nsec;
    int32_t valid; /* 1: the file was read; 0: it is not a consumer file */
} tracing_consumer;

TRC_API int tracing_consumer_save(const char *dir, const char *alias, const char *name,
                                  const tracing_position *pos, int options);
TRC_API int tracing_consumer_load(const char *dir, const char *alias, const char *name,
                                  tracing_consumer *out);
TRC_API int tracing_consumer_drop(const char *dir, const char *alias, const char *name);
TRC_API long tracing_consumer_list(const char *dir, const char *alias, tracing_consumer **out);
TRC_API bool tracing_consumer_name_ok(const char *name);

/* The loader's position saved under name (tracing_consumer_save with
 * options): TRC_POS_OK; TRC_POS_NOFRAME (actloader_get_position);
 * TRC_POS_INVALID for NULL or a bad name; TRC_POS_IO (errno) when saving
 * fails.  Resume: stands the loader at the position saved under name
 * (actloader_set_position): TRC_POS_OK, TRC_POS_NOCONSUMER, or the codes of
 * actloader_set_position; the loader stays where it was on failure. */
TRC_API int actloader_commit(actloader_t *tl, const char *name, int options);
TRC_API int actloader_resume(actloader_t *tl, const char *name);

/*
 * Retention.  tracing_purge removes the oldest files of a trace that the
 * policy names, never one that is still needed:
 *   - only closed files, never the newest file (nor so the current one);
 *   - never a file that a registered consumer stands in or before (a
 *     consumer stands in the file of its position; one whose file cannot be
 *     read holds every file), except consumers named in policy->ignore and
 *     consumers dropped by policy->drop_stale;
 *   - oldest first, stopping at the first file that stays: the trace stays
 *     a sequence without an inner gap, and a gap stops the walk (the files
 *     after it stay);
 *   - a file is removed whole (one unlink) or not at all, so a crash in the
 *     middle leaves a shorter trace, never a half-removed file.
 * A file goes when one of the policy's rules names it: keep_files (all but
 * the newest keep_files files), keep_bytes (while the files left hold more
 * than keep_bytes), older_than (its end time stamp, read as UTC
 * "YYYY-MM-DD HH:MM:SS", is more than older_than seconds before now),
 * before_seq (its number is below before_seq).  No rule: nothing goes.
 * Without TRC_PURGE_APPLY nothing changes (a dry run).  With it, the purge
 * holds an exclusive lock on DIR/ALIAS.purge.lock for the whole run
 * (waiting for another purge and for consumer saves in progress), so two
 * purges at once remove no more than either would alone; it never takes the
 * writer's lock and never opens the current file for writing.  A reader that
 * has a removed file open reads it to its end and goes on.
 * report (may be NULL) is called once per consumer and then once per file,
 * oldest first, with what happens and why; the item's texts stay valid
 * during the call.  Result: the number of files removed (with APPLY) or that
 * would go (dry run); -1 with errno (EINVAL for NULL arguments or a bad
 * policy; ENOENT when the trace has no file).
 */
#define TRC_PURGE_APPLY 1

typedef struct tracing_purge_policy {
    int32_t keep_files;        /* > 0: rule on */
    int32_t before_seq;        /* > 0: rule on */
    uint64_t keep_bytes;       /* > 0: rule on */
    int64_t older_than;        /* seconds, > 0: rule on */
    int64_t drop_stale;        /* seconds, > 0: consumers that last saved
                                  longer ago are dropped (removed with
                                  TRC_PURGE_APPLY) and hold nothing */
    int64_t now;               /* seconds since the epoch; 0: the clock */
    const char *const *ignore; /* NULL-terminated names, or NULL */
    int32_t options;           /* TRC_PURGE_APPLY */
    int32_t pad;
} tracing_purge_policy;

#define TRC_PURGE_ITEM_CONSUMER 1
#define TRC_PURGE_ITEM_FILE 2

typedef struct tracing_purge_item {
    int kind;                  /* TRC_PURGE_ITEM_ */
    /* FILE */
    int seqno;
    const char *path;
    uint64_t size;
    bool goes;                 /* removed (APPLY) or would be (dry run) */
    bool removed;              /* APPLY: the unlink was done */
    /* CONSUMER */
    const tracing_consumer *consumer;
    bool counted;              /* holds files (not ignored, not dropped) */
    bool dropped;              /* dropped as stale (removed with APPLY) */
    const char *reason;        /* why it goes or stays / what it holds */
} tracing_purge_item;

typedef void (*tracing_purge_report)(void *ctx, const tracing_purge_item *item);
TRC_API long tracing_purge(const char *dir, const char *alias, const tracing_purge_policy *policy,
                           tracing_purge_report report, void *ctx);
/* ---- additions: frame checksums ---------------------------------------------
 *
 * Writer option: every frame the writer appends carries the CRC32C of its
 * body (the format essay above, "Frame checksum").  Without it the writer
 * writes frames without one, byte for byte as before.  A writer that
 * continues a file appends in its own form; frames of both forms may stand
 * in one file.  Readers need no option: they verify every checksummed
 * frame they read, and report a mismatch as damage (TRC_FRAME_BAD_CHECKSUM).
 */
#define TRC_OPT_CHECKSUM 8

/* tracing_crc32c(crc, data, length): the CRC32C of length bytes at data,
 * continuing crc, the result of an earlier call over the bytes before them
 * (0 to start); tracing_crc32c(0, "123456789", 9) is 0xE3069283.  Uses the
 * processor's crc32 instruction where there is one.  0 when data is NULL
 * and length is not 0. */
TRC_API uint32_t tracing_crc32c(uint32_t crc, const void *data, size_t length);

/* tracing_checksum_frame(opener, closer, body): makes a frame checksummed,
 * for tools that rewrite frames (zeltrace seal): both unused bytes 1 and
 * the closer's tba the CRC32C of the opener->length bytes at body.  False
 * (nothing changed) for a NULL argument or brackets whose index or length
 * differ. */
TRC_API bool tracing_checksum_frame(tracing_record_bracket *opener,
                                    tracing_record_bracket *closer,
                                    const void *body);

/* ---- layout checks --------------------------------------------------------- */

#ifdef __cplusplus
#define TRC_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define TRC_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
#define TRC_AT(type, field, off) \
    TRC_STATIC_ASSERT(offsetof(type, field) == (off), #type "." #field)

TRC_STATIC_ASSERT(sizeof(ACDSN) == 3 * 4, "ACDSN");
TRC_STATIC_ASSERT(sizeof(tracing_record_data) == 2 + 1 + 1 /* gap */ + 2 + 1 +
                      1 /* gap */ + 4 + TRC_VALUE_LEN,
                  "tracing_record_data is 4012 bytes");
TRC_STATIC_ASSERT(sizeof(tracing_record_data) == 4012, "tracing_record_data");

TRC_STATIC_ASSERT(sizeof(tracing_record_bracket) == TRC_BRACKET_SIZE,
                  "bracket");
TRC_AT(tracing_record_bracket, index, 0);
TRC_AT(tracing_record_bracket, flag, 4);
TRC_AT(tracing_record_bracket, unused, 5);
TRC_AT(tracing_record_bracket, length, 6);
TRC_AT(tracing_record_bracket, tba, 8);

TRC_STATIC_ASSERT(sizeof(tracing_meta) == TRC_BLOCK_SIZE, "meta");
TRC_AT(tracing_meta, version, 0);
TRC_AT(tracing_meta, pad1, 2);
TRC_AT(tracing_meta, pad2, 4);
TRC_AT(tracing_meta, cksum, 8);
TRC_AT(tracing_meta, alias, 12);
TRC_AT(tracing_meta, pad3, 44);
TRC_AT(tracing_meta, filename, 60);
TRC_AT(tracing_meta, pad4, 316);

TRC_STATIC_ASSERT(sizeof(tracing_extract) == TRC_BLOCK_SIZE, "extract");
TRC_AT(tracing_extract, alias, 0);
TRC_AT(tracing_extract, pad1, 32);
TRC_AT(tracing_extract, version, 48);
TRC_AT(tracing_extract, pad2, 64);
TRC_AT(tracing_extract, begin_timestamp, 80);
TRC_AT(tracing_extract, begin_commit_dsn, 104);
TRC_AT(tracing_extract, pad3, 116);
TRC_AT(tracing_extract, pad4, 120);
TRC_AT(tracing_extract, end_timestamp, 136);
TRC_AT(tracing_extract, end_commit_dsn, 160);
TRC_AT(tracing_extract, pad5, 172);
TRC_AT(tracing_extract, pad6, 176);
TRC_AT(tracing_extract, pad7, 192);
TRC_AT(tracing_extract, pad8, 256);

TRC_STATIC_ASSERT(sizeof(tracing_os) == TRC_BLOCK_SIZE, "os");
TRC_AT(tracing_os, type, 0);
TRC_AT(tracing_os, pad1, 1);
TRC_AT(tracing_os, pad2, 4);
TRC_AT(tracing_os, osname, 16);
TRC_AT(tracing_os, hostname, 32);
TRC_AT(tracing_os, kernel_release, 48);
TRC_AT(tracing_os, kernel_version, 80);
TRC_AT(tracing_os, pad3, 120);
TRC_AT(tracing_os, architecture, 128);
TRC_AT(tracing_os, pad4, 160);
TRC_AT(tracing_os, pad5, 256);

TRC_STATIC_ASSERT(sizeof(tracing_database) == TRC_BLOCK_SIZE, "db");
TRC_AT(tracing_database, type, 0);
TRC_AT(tracing_database, pad1, 1);
TRC_AT(tracing_database, version_flag, 4);
TRC_AT(tracing_database, pad2, 5);
TRC_AT(tracing_database, db_name, 8);
TRC_AT(tracing_database, instance_name, 24);
TRC_AT(tracing_database, pad3, 40);
TRC_AT(tracing_database, version, 48);
TRC_AT(tracing_database, pad4, 112);
TRC_AT(tracing_database, banner, 120);
TRC_AT(tracing_database, pad5, 504);

TRC_STATIC_ASSERT(sizeof(tracing_position) == 32, "position");
TRC_AT(tracing_position, seqno, 0);
TRC_AT(tracing_position, index, 4);
TRC_AT(tracing_position, offset, 8);
TRC_AT(tracing_position, commit_dsn, 16);
TRC_AT(tracing_position, tx_index, 28);

TRC_STATIC_ASSERT(sizeof(tracing_file_header) == TRC_HEADER_SIZE, "header");
TRC_AT(tracing_file_header, meta, 0 * TRC_BLOCK_SIZE);
TRC_AT(tracing_file_header, extract, 1 * TRC_BLOCK_SIZE);
TRC_AT(tracing_file_header, os, 2 * TRC_BLOCK_SIZE);
TRC_AT(tracing_file_header, db, 3 * TRC_BLOCK_SIZE);

#undef TRC_AT

#ifdef __cplusplus
}
#endif

#endif /* ZEL_TRACING_H */
