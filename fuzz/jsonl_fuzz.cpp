// The JSON-lines import of `zeltrace write` over arbitrary lines.
//
// Input: one line of bytes.
//
// Verdicts: no sanitizer report or leak, no exception out of the parser; a
// line gives a record or an error, never both; a record it accepts is one
// the writer takes (the conversion for the writer does not refuse it,
// append_record succeeds), and the reader gives it back unchanged.
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include <zel/tracing.hpp>

#include "fuzzutil.h"
#include "jsonl.h"

using namespace zelfuzz;

namespace {

// Appends r to a new trace and reads it back.
void round_trip(const zel::record &r) {
    zel::c_record c;
    try {
        r.to_c(c);
    } catch (const std::exception &e) {
        fprintf(stderr, "accepted line refused by the writer's conversion: %s\n", e.what());
        fail("accepted line refused by the writer");
    }
    clear_scratch();
    const std::string &dir = scratch_dir();
    actracer_t *w = actracer("fz", dir.c_str(), 0, 0, TRC_OPT_FLUSH);
    ZF_CHECK(w != nullptr);
    ZF_CHECK(w->append_record(w, &c.get()));
    w->tfree(w);

    actloader_t *l = actloader("fz", dir.c_str(), 0);
    ZF_CHECK(l != nullptr);
    ZF_CHECK(l->seek_position(l, TRC_FIRST_FRAME_OFFSET) == TRC_FIRST_FRAME_OFFSET);
    tracing_record got;
    memset(&got, 0, sizeof got);
    ZF_CHECK(l->get_next_record(l, &got) > 0);
    const zel::record back = zel::record::from_c(got);
    free(got.data);
    l->tfree(l);
    ZF_CHECK(back == r);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) return 0;
    const std::string_view line(reinterpret_cast<const char *>(data), size);
    zeltrace::ParsedLine p;
    try {
        p = zeltrace::parse_record_line(line);
    } catch (...) {
        fail("parse_record_line threw");
    }
    ZF_CHECK(!(p.record && !p.error.empty()));
    if (p.record) round_trip(*p.record);
    return 0;
}
