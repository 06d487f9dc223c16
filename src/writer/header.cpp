// Header maintenance: the in-memory image of the current file's header,
// saving and loading it, and the forced close that finalises a file.
#include <sys/stat.h>

#include <cstring>

#include "writer/writer.h"
#include "format/codec.h"

using zel_internal::InstanceLock;

namespace zel_writer {

bool save_header(actracer_t *self, tracing_file_header *_header) {
    if (self == nullptr || _header == nullptr) return false;
    InstanceLock lock(self->mutex);
    if (self->fp == nullptr) return false;
    return write_header(tracer_of(self), _header);
}

bool load_header(actracer_t *self, tracing_file_header *_header) {
    if (self == nullptr) return false;
    InstanceLock lock(self->mutex);
    if (self->fp == nullptr) return false;
    return read_current_header(tracer_of(self), _header != nullptr ? _header : &self->header);
}

void set_os(actracer_t *self, tracing_os *os) {
    if (self == nullptr || os == nullptr) return;
    memcpy(&self->header.os, os, sizeof self->header.os);
}

void set_database(actracer_t *self, tracing_database *db) {
    if (self == nullptr || db == nullptr) return;
    memcpy(&self->header.db, db, sizeof self->header.db);
}

void set_extract(actracer_t *self, ACDSN *commit_dsn, char *timestamp) {
    if (self == nullptr) return;
    tracing_file_header &h = self->header;
    qstrcpy(h.extract.alias, sizeof h.extract.alias, self->alias);
    qstrcpy(h.extract.version, sizeof h.extract.version, TRC_WRITER_VERSION);
    // Only the first file of a trace takes its begin values from the caller;
    // later files take them from the record that opened them.
    if (self->ts.seqno != 1 || commit_dsn == nullptr || timestamp == nullptr) return;
    zel_format::successor_header(&h, self->filepath, *commit_dsn, timestamp);
    self->ts.tba = 0; // the next append writes the header first
}

bool force_close(actracer_t *trc, ACDSN *commit_dsn, char *timestamp) {
    if (trc == nullptr || commit_dsn == nullptr || timestamp == nullptr) return false;
    // The whole close runs under the instance lock, so no other thread
    // reaches the stream while it goes away.
    InstanceLock lock(trc->mutex);
    if (trc->fp == nullptr) return false;
    zel_format::close_header(&trc->header, *commit_dsn, timestamp);
    // A failed save has cut the file back to its last whole frame; the
    // file is still closed with its end values, and the loss is reported.
    const bool saved = save_header(trc, &trc->header);
    if (!saved) (void)save_header(trc, &trc->header);
    Tracer *t = tracer_of(trc);
    const bool durable = !t->sync_each || (saved && sync_durable(t));
    (void)fchmod(fileno(trc->fp), 0644);
    const bool closed = fclose(trc->fp) == 0;
    trc->fp = nullptr;
    t->pos_at_end = false;
    return saved && durable && closed;
}

} // namespace zel_writer
