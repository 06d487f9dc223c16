// Memory that cannot be had while a damaged span or a rejected body is
// reported: the texts of the report are the allocation that fails.  No
// exception leaves the C call (the process lives), the call yields no
// record with errno ENOMEM, the reader keeps its place, and once memory is
// there again the same span is reported once and every good record read.
//
// The allocator is replaced for the whole process (tests/kit/failing_alloc.h:
// malloc over glibc's __libc_ entry points, the k-th allocation failing);
// under AddressSanitizer or ThreadSanitizer, which own it, skipped.
#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "reader_kit.h"

#include "failing_alloc.h"

#ifndef ZEL_NOMEM_TEST_OFF

using failing_alloc::Plan;
using failing_alloc::plan;
using namespace loadertest;

namespace {

int count_report(void *ctx, const tracing_damage_report *) {
    ++*static_cast<int *>(ctx);
    return 0;
}

// Records 1..3 in one closed file; `spoil` damages record 2.
struct Spoil {
    const char *name;
    void (*act)(Trace &t, long at);
};

const Spoil kSpoils[] = {
    // The opener's unused byte: a span found by synchronisation (the frame
    // reader).
    {"bad brackets", [](Trace &t, long at) { t.corrupt_byte(1, at + 5); }},
    // The first body byte: good brackets, a body that is no record (the decoder).
    {"bad body", [](Trace &t, long at) { t.corrupt_byte(1, at + TRC_BRACKET_SIZE); }},
};

TEST(LoaderNoMemory, TheDamageReportThatCannotAllocateKeepsItsPlace) {
    for (const Spoil &s : kSpoils) {
        SCOPED_TRACE(s.name);
        for (long k = 1;; ++k) {
            SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
            ASSERT_LT(k, 200);
            Trace t;
            t.start(1, dsn(0));
            t.append(1, Record::numbered(1));
            const long second = t.append(1, Record::numbered(2));
            t.append(1, Record::numbered(3));
            t.close(1, dsn(99));
            s.act(t, second);
            Reader r(actloader(t.alias().c_str(), t.dir().c_str(), 0));
            ASSERT_NE(r.get(), nullptr);
            int reports = 0;
            actloader_set_reporter(r.get(), count_report, &reports);
            r->seek_position(r.get(), TRC_FIRST_FRAME_OFFSET);
            ASSERT_GT(r.next(), 0);

            tracing_record tr{};
            plan = Plan{};
            plan.countdown = k;
            plan.failing = true;
            errno = 0;
            const long got = r->get_next_record(r.get(), &tr);
            const int e = errno;
            plan.failing = false;
            const bool fired = plan.fired;
            EXPECT_EQ(got, 0);
            if (fired && reports == 0) {
                EXPECT_EQ(e, ENOMEM);
                EXPECT_EQ(ftell(r->fp), second); // its place kept
            }
            // Memory again: the span once, then record 3.
            std::vector<uint32_t> seqs;
            for (int calls = 0; calls < 8; ++calls) {
                tracing_record rec{};
                if (r->get_next_record(r.get(), &rec) > 0) {
                    seqs.push_back(rec.header.sequence);
                    free(rec.data);
                }
            }
            EXPECT_EQ(reports, 1);
            ASSERT_EQ(seqs.size(), 1u);
            EXPECT_EQ(seqs[0], Record::numbered(3).get()->header.sequence);
            if (!fired) break; // the report needs fewer than k allocations
        }
    }
}

} // namespace

#else

TEST(LoaderNoMemory, ReportSkippedUnderASanitizerThatOwnsMalloc) { GTEST_SKIP() << "the sanitizer owns malloc"; }

#endif
