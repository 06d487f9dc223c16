// Memory that cannot be had while reading: no record, the frame keeps its
// place (it is read once memory is there again), and nothing allocated
// during the failed call stays behind.
//
// The allocator is replaced for the whole process by definitions of malloc
// and its relatives over glibc's __libc_ entry points, which can be told to
// fail the k-th allocation from now on.  Under AddressSanitizer or
// ThreadSanitizer, which own the allocator, the test is skipped.
#include <cstddef>

#include "reader_kit.h"

#include "failing_alloc.h"

#ifndef ZEL_NOMEM_TEST_OFF

using failing_alloc::Plan;
using failing_alloc::plan;
using failing_alloc::still_live;
using namespace loadertest;

namespace {

// For k = 1, 2, ...: the k-th allocation of a read fails, until a read
// needs fewer than k.  `warm` records are read first (0: the loader's
// first read, which also allocates its body buffer).  Whatever was allocated
// from the failing read on is gone once the loader is.
void expect_each_failure_survived(const Record &target, int warm, bool with_buffer) {
    for (long k = 1;; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
        ASSERT_LT(k, 100);
        bool done = false;
        {
            Trace t;
            t.start(1, dsn(0));
            for (int i = 0; i < warm; ++i) t.append(1, Record::numbered(static_cast<uint32_t>(i + 1)));
            const long at = t.append(1, target);
            Reader r(actloader(t.alias().c_str(), t.dir().c_str(), 0));
            ASSERT_NE(r.get(), nullptr);
            r->seek_position(r.get(), TRC_FIRST_FRAME_OFFSET);
            for (int i = 0; i < warm; ++i) ASSERT_GT(r.next(), 0);

            tracing_record tr{};
            tracing_record_buffer buf{};
            plan = Plan{};
            plan.tracking = true;
            plan.countdown = k;
            plan.failing = true;
            const long got = with_buffer ? r->get_next_record_with_buffer(r.get(), &tr, &buf)
                                         : r->get_next_record(r.get(), &tr);
            plan.failing = false;
            done = !plan.fired; // this read needs fewer than k allocations
            if (got > 0) {
                // A failure the read could do without (the record is whole).
                Record back;
                back.r = tr;
                back.cols.assign(tr.data, tr.data + tr.header.col_count);
                expect_same(target, back);
                free(tr.data);
                free(buf.data);
            } else {
                EXPECT_FALSE(done);
                EXPECT_EQ(tr.data, nullptr);
                EXPECT_EQ(buf.data, nullptr);
                if (warm > 0) {
                    EXPECT_EQ(still_live(), 0); // nothing kept from the failed read
                }
                EXPECT_EQ(r->seek_position(r.get(), -1), at);
                Record back;
                EXPECT_GT(r.next(&back), 0);
                expect_same(target, back);
            }
        }
        plan.tracking = false;
        EXPECT_EQ(still_live(), 0);
        if (done) break;
    }
}

} // namespace

TEST(LoaderNoMemory, ASteadyReadThatCannotAllocateKeepsItsPlace) {
    for (bool with_buffer : {false, true}) {
        SCOPED_TRACE(with_buffer ? "with buffer" : "without buffer");
        expect_each_failure_survived(Record::numbered(5, 3), 1, with_buffer);
    }
}

TEST(LoaderNoMemory, TheFirstReadThatCannotSetUpKeepsItsPlace) {
    expect_each_failure_survived(Record::numbered(5, 3), 0, false);
}

TEST(LoaderNoMemory, AWideRecordWhoseColumnArrayCannotBeHadKeepsItsPlace) {
    // 900 columns: a column array of some 3.6 MB.
    Record wide = Record::numbered(9, 900);
    for (auto &c : wide.cols) c.length = 1;
    expect_each_failure_survived(wide, 1, false);
}

#else

TEST(LoaderNoMemory, SkippedUnderASanitizerThatOwnsMalloc) { GTEST_SKIP() << "the sanitizer owns malloc"; }

#endif
