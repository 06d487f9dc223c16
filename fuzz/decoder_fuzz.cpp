// The record decoder over arbitrary bodies.
//
// Input: one record body (at most 65535 bytes).  It is framed correctly as
// the first frame of a current file, behind a valid header, and followed by
// a frame holding the reference record.
//
// Verdicts: no sanitizer report or leak; the fuzzed frame gives either no
// record or a sound one ending at the second frame, equal field by field to
// what msgpack-c's unpacker makes of the same body; the next read gives the
// reference record, ending at the end of the file: a body the decoder
// rejects is consumed, and never costs the reader the frame after it; the
// reader's quick shape rule agrees with the rule that gives reasons, and
// the one-pass view decoder accepts exactly the same bodies, with the same
// fields (texts and values as the copying decoder's, before their padding).
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fuzzutil.h"
#include "format/codec.h"

using namespace zelfuzz;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    (void)reference();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > TRC_BODY_MAX) return 0;
    clear_scratch();
    const std::string &dir = scratch_dir();
    const Reference &ref = reference();

    tracing_file_header h = make_header(true, ACDSN{0, 0, 1}, ACDSN{});
    Bytes file(reinterpret_cast<const uint8_t *>(&h), reinterpret_cast<const uint8_t *>(&h) + sizeof h);
    Bytes first = make_frame(1, TRC_FIRST_FRAME_OFFSET, data, size);
    file.insert(file.end(), first.begin(), first.end());
    const long second_at = static_cast<long>(file.size());
    Bytes second = make_frame(2, static_cast<uint32_t>(second_at), ref.body.data(), ref.body.size());
    file.insert(file.end(), second.begin(), second.end());
    write_file(dir + "/fz_000001.trc", file.data(), file.size());

    actloader_t *l = actloader("fz", dir.c_str(), 0);
    ZF_CHECK(l != nullptr);
    ZF_CHECK(l->seek_position(l, TRC_FIRST_FRAME_OFFSET) == TRC_FIRST_FRAME_OFFSET);

    tracing_record rec;
    memset(&rec, 0xA5, sizeof rec);
    rec.data = nullptr;
    tracing_record_buffer buf;
    memset(&buf, 0, sizeof buf);
    const long pos = l->get_next_record_with_buffer(l, &rec, &buf);
    // The quick rule and the one that gives reasons agree; the strict rule
    // refuses at least what the reader's refuses.
    zel_format::Layout lay;
    const bool shape = zel_format::record_shape(data, size, &lay);
    ZF_CHECK(shape == zel_format::body_problem(data, size, false).empty());
    ZF_CHECK(shape == (pos > 0));
    if (!shape) ZF_CHECK(!zel_format::body_problem(data, size, true).empty());
    tracing_record_view view{};
    const auto grow = [](tracing_record_view *v, int count) {
        void *p = realloc(v->cols, static_cast<size_t>(count) * sizeof(tracing_column_view));
        if (p == nullptr) return false;
        v->cols = static_cast<tracing_column_view *>(p);
        v->cap = count;
        return true;
    };
    const zel_format::Decoded viewed = zel_format::decode_view_record(data, size, &view, grow);
    ZF_CHECK(shape == (viewed == zel_format::Decoded::Record));
    if (pos > 0 && viewed == zel_format::Decoded::Record) {
        const auto text = [](const tracing_text_view &t) { return std::string_view(t.ptr, t.size); };
        ZF_CHECK(view.col_count == rec.header.col_count && view.sequence == rec.header.sequence &&
                 view.tx_index == rec.header.tx_index && view.data_length == rec.header.data_length &&
                 dsncmp(&view.commit_dsn, &rec.transaction.commit_dsn) == 0);
        ZF_CHECK(text(view.timestamp) == rec.header.timestamp && text(view.schema) == rec.header.schema &&
                 text(view.object) == rec.header.object && text(view.rowid) == rec.transaction.rowid &&
                 text(view.tx_id) == rec.transaction.tx_id);
        for (int i = 0; i < view.col_count; ++i)
            ZF_CHECK(text(view.cols[i].value) == rec.data[i].str && view.cols[i].length == rec.data[i].length &&
                     view.cols[i].colno == rec.data[i].colno && view.cols[i].type == rec.data[i].type);
    }
    free(view.cols);
    if (pos > 0) {
        ZF_CHECK(pos == second_at);
        ZF_CHECK(buf.data != nullptr || size == 0);
        ZF_CHECK(buf.opener.length == size);
        tracing_record want;
        std::vector<tracing_record_data> want_columns;
        ZF_CHECK(unpack_with_msgpack(data, size, &want, &want_columns));
        ZF_CHECK(same_as_msgpack(rec, want, want_columns));
        check_and_release(&rec, &buf);
    } else {
        ZF_CHECK(pos == 0);
        ZF_CHECK(rec.data == nullptr);
        free(buf.data);
    }

    tracing_record next;
    memset(&next, 0, sizeof next);
    const long end = l->get_next_record(l, &next);
    ZF_CHECK(end == static_cast<long>(file.size()));
    ZF_CHECK(equals_reference(next));
    check_and_release(&next, nullptr);
    l->tfree(l);
    return 0;
}
