// The instance lock: creation, recursion, exclusion between threads,
// destruction while another thread still holds it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/internal.h"

namespace {

// The steps take any instance whose `mutex` field points to the lock.
struct Instance {
    // A void pointer, so the tests cast it to zel_mutex_t to see count and owner. Null means the
    // instance has no lock.
    void *mutex;
};

TEST(InstanceLock, CreatedUnlockedAndZeroed) {
    zel_mutex_t *m = zel_mutex_create();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->count, 0);
    // A second trylock from the same thread succeeds only on a recursive mutex. Otherwise it
    // returns an error at once, so the test fails where a plain lock would hang.
    EXPECT_EQ(pthread_mutex_trylock(&m->mutex), 0);
    EXPECT_EQ(pthread_mutex_trylock(&m->mutex), 0) << "not recursive";
    // One unlock for each successful trylock; the mutex has to be free before it is destroyed.
    pthread_mutex_unlock(&m->mutex);
    pthread_mutex_unlock(&m->mutex);
    zel_mutex_destroy(m);
    zel_mutex_destroy(nullptr);
}

TEST(InstanceLock, WithoutLockTheStepsDoNothing) {
    Instance self{nullptr};
    _TRC_LOCK(&self);
    _TRC_UNLOCK(&self);
    { zel_internal::InstanceLock guard(self.mutex); }
    EXPECT_EQ(self.mutex, nullptr);
}

TEST(InstanceLock, HolderTakesItAgainAndCountsDepth) {
    Instance self{zel_mutex_create()};
    auto *m = static_cast<zel_mutex_t *>(self.mutex);
    const int depths[] = {1, 2, 3};
    for (int d : depths) {
        _TRC_LOCK(&self);
        EXPECT_EQ(m->count, d);
        EXPECT_TRUE(pthread_equal(m->owner, pthread_self()));
    }
    for (int d : {2, 1, 0}) {
        _TRC_UNLOCK(&self);
        EXPECT_EQ(m->count, d);
    }
    {
        // The guards are released in reverse order at the closing brace, taking the depth from 2
        // back to 0.
        zel_internal::InstanceLock outer(self.mutex);
        zel_internal::InstanceLock inner(self.mutex);
        EXPECT_EQ(m->count, 2);
    }
    EXPECT_EQ(m->count, 0);
    // Fully released: another thread gets it at the first attempt.
    std::thread([m] {
        // Tried from another thread because the mutex is recursive: its holder would succeed even
        // if a level were still held.
        EXPECT_EQ(pthread_mutex_trylock(&m->mutex), 0);
        pthread_mutex_unlock(&m->mutex);
    }).join();
    zel_mutex_destroy(m);
}

TEST(InstanceLock, ReleaseClampsANegativeDepth) {
    Instance self{zel_mutex_create()};
    auto *m = static_cast<zel_mutex_t *>(self.mutex);
    _TRC_LOCK(&self);
    // Only the counter is falsified; the mutex itself is held once. Plain decrementing would leave
    // -5, so the expected 0 shows the clamp.
    m->count = -4;
    _TRC_UNLOCK(&self);
    EXPECT_EQ(m->count, 0);
    zel_mutex_destroy(m);
}

TEST(InstanceLock, WaiterGetsItOnlyAfterTheHolderReleases) {
    Instance self{zel_mutex_create()};
    auto *m = static_cast<zel_mutex_t *>(self.mutex);
    std::atomic<bool> released{false};
    std::atomic<bool> waiting{false};
    _TRC_LOCK(&self);
    std::thread waiter([&] {
        // Set just before the lock call, so the main thread may release before this one really
        // blocks. The checks below hold in either case.
        waiting = true;
        _TRC_LOCK(&self);
        EXPECT_TRUE(released.load());
        EXPECT_EQ(m->count, 1);
        EXPECT_TRUE(pthread_equal(m->owner, pthread_self()));
        _TRC_UNLOCK(&self);
    });
    while (!waiting) std::this_thread::yield();
    // Must come before the unlock, or the waiter could get the lock and still read false.
    released = true;
    _TRC_UNLOCK(&self);
    waiter.join();
    EXPECT_EQ(m->count, 0);
    zel_mutex_destroy(m);
}

TEST(InstanceLock, ThreadsNeverOverlapInsideAndBalanceOut) {
    Instance self{zel_mutex_create()};
    auto *m = static_cast<zel_mutex_t *>(self.mutex);
    constexpr int kThreads = 4, kRounds = 300;
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    long total = 0; // guarded by the lock only
    pthread_t last{};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            ++ready; // start together, so that they contend
            while (ready < kThreads) std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) {
                _TRC_LOCK(&self);
                _TRC_LOCK(&self); // nested, as a slot calling a slot
                // exchange returns the previous value, so true means that another thread is
                // between the locks at the same moment.
                if (inside.exchange(true)) ++overlaps;
                // Read, yield and write back are kept apart to widen the window: without
                // exclusion, two threads would read the same value and one increment would be
                // lost.
                const long seen = total;
                std::this_thread::yield();
                total = seen + 1;
                last = pthread_self();
                inside = false;
                _TRC_UNLOCK(&self);
                _TRC_UNLOCK(&self);
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    // 4 threads times 300 rounds give 1200; a smaller total means lost increments.
    EXPECT_EQ(total, long(kThreads) * kRounds);
    EXPECT_EQ(m->count, 0);
    // Releasing the lock leaves owner in place, so it still names the last thread that held it.
    EXPECT_TRUE(pthread_equal(m->owner, last));
    zel_mutex_destroy(m);
}

TEST(InstanceLock, DestroyWaitsForTheHolderToRelease) {
    zel_mutex_t *m = zel_mutex_create();
    Instance self{m};
    std::atomic<bool> held{false}, destroying{false}, released{false};
    std::thread holder([&] {
        _TRC_LOCK(&self);
        held = true;
        while (!destroying) std::this_thread::yield();
        released = true;
        _TRC_UNLOCK(&self); // the last touch of the lock by this thread
    });
    while (!held) std::this_thread::yield();
    // Has to be set before the destroy call: the holder keeps the lock until it sees this flag,
    // and the destroy call waits for the holder.
    destroying = true;
    zel_mutex_destroy(m); // busy until the holder lets go
    EXPECT_TRUE(released.load());
    holder.join();
}

} // namespace
