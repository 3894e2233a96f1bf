#include "toolkit/waits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stop_token>
#include <thread>

#include "support/test_fixtures.h"
#include "toolkit/console_toolkit.h"
#include "toolkit/main_window_layout.h"

using namespace sonavo;
using namespace std::chrono_literals;

namespace {

// The console toolkit with a record of how often the waiting thread served its events.
class ServingToolkit : public ConsoleToolkit {
  public:
    ServingToolkit() : ConsoleToolkit(MainWindowSpec("www.sonavo.com")) {}
    void ProcessEvents() override { ++served; }
    std::atomic<int> served{0};
};

} // namespace

TEST(Waits, WaitWithMessagesEndsWhenTheWorkerEnds) {
    ServingToolkit tk;
    std::promise<void> release;
    auto released = release.get_future().share();
    const WorkerHandle handle = StartWorkerThread([released] { released.wait(); });
    std::thread releaser([&] {
        // Let the waiter go round a few times before the worker ends.
        test::waitFor([&] { return tk.served >= 3; }, 10s);
        release.set_value();
    });
    EXPECT_TRUE(WaitWithMessages(tk, handle, 0, 1));
    releaser.join();
    EXPECT_GE(tk.served, 3);
}

TEST(Waits, WaitWithMessagesGivesUpAfterTheTimeOut) {
    ServingToolkit tk;
    std::promise<void> release;
    auto released = release.get_future().share();
    const WorkerHandle handle = StartWorkerThread([released] { released.wait(); });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitWithMessages(tk, handle, 50, 1));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_GT(tk.served, 0);
    release.set_value();
    EXPECT_TRUE(WaitWithMessages(tk, handle, 60000, 1));
}

// The stop ends the wait, not the worker: it goes on for whoever else waits for it.
TEST(Waits, WaitWithMessagesEndsWithTheStop) {
    ServingToolkit tk;
    std::promise<void> release;
    auto released = release.get_future().share();
    const WorkerHandle handle = StartWorkerThread([released] { released.wait(); });
    std::stop_source stop;
    std::chrono::steady_clock::time_point asked;
    std::jthread stopper([&] {
        test::waitFor([&] { return tk.served >= 3; }, 10s);
        asked = std::chrono::steady_clock::now();
        stop.request_stop();
    });
    // Far longer than the bound below: only the stop can end the wait in time.
    EXPECT_FALSE(WaitWithMessages(tk, handle, 30000, stop.get_token()));
    const auto back = std::chrono::steady_clock::now();
    stopper.join();
    EXPECT_LT(back - asked, 5s);
    EXPECT_FALSE(handle.Finished());
    release.set_value();
    EXPECT_TRUE(WaitWithMessages(tk, handle, 60000, 1));
}

TEST(Waits, WaitWithMessagesOnNoThreadReturnsAtOnce) {
    ServingToolkit tk;
    EXPECT_FALSE(WaitWithMessages(tk, WorkerHandle{}, 0, 1));
}

TEST(Waits, DelayWithMessagesWaitsTheIntervalInItsUnit) {
    ServingToolkit tk;
    struct Case {
        std::int64_t interval;
        int unit;
        std::chrono::milliseconds atLeast;
    };
    const Case cases[] = {{0, 0, 0ms}, {30, 0, 30ms}, {1, 1, 1000ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval);
        tk.served = 0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(DelayWithMessages(tk, c.interval, c.unit));
        EXPECT_GE(std::chrono::steady_clock::now() - start, c.atLeast);
        EXPECT_GT(tk.served, 0);
    }
    // Served while waiting, not just once at the end.
    tk.served = 0;
    DelayWithMessages(tk, 100, 0);
    EXPECT_GE(tk.served, 3);
}
