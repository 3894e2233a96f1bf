/*
 * Pins down what a WorkerHandle promises: the thread starts unasked, its end is signalled for good
 * and seen by every copy, and a handle without a thread is not signalled.
 */
#include "toolkit/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "support/test_fixtures.h"

using namespace sonavo;
using namespace std::chrono_literals;

TEST(WorkerThread, RunsAtOnceAndSignalsItsEnd) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> started{false};
    // The worker blocks on the promise, so it cannot end before the two negative checks below.
    const WorkerHandle handle = StartWorkerThread([&, released] {
        started = true;
        released.wait();
    });
    ASSERT_TRUE(handle);
    // Started without anyone waiting on the handle.
    EXPECT_TRUE(test::waitFor([&] { return started.load(); }, 10s));
    EXPECT_FALSE(handle.WaitFor(20ms));
    EXPECT_FALSE(handle.Finished());
    release.set_value();
    EXPECT_TRUE(handle.WaitFor(0ms)); // no time-out
    EXPECT_TRUE(handle.Finished());
    EXPECT_TRUE(handle.WaitFor(1ms)); // stays signalled
}

TEST(WorkerThread, CopiesOfTheHandleShareTheEnd) {
    // The worker may end before or after the copy is made; both orders must give the same result.
    const WorkerHandle handle = StartWorkerThread([] {});
    const WorkerHandle copy = handle;
    EXPECT_TRUE(copy.WaitFor(0ms));
    EXPECT_TRUE(handle.Finished());
}

TEST(WorkerThread, EmptyHandleNeverSignals) {
    const WorkerHandle empty;
    EXPECT_FALSE(empty);
    EXPECT_FALSE(empty.WaitFor(1ms));
    EXPECT_FALSE(empty.Finished());
}
