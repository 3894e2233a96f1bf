// The box between the downloader's threads and the thread that shows their figures.
#include "net/progress_mailbox.h"

#include <chrono>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sonavo::net {
namespace {

using namespace std::chrono_literals;

// Posts reports into a mailbox and checks what a reader gets out of it. The folding test posts
// each whole sequence from one thread before a single Take, so its result does not depend on
// timing. The waiting test posts and stops from other threads, with one box and one stop source
// shared by all its steps, so their order matters.
TEST(ProgressMailboxTest, ChunkReportsFoldIntoTheLatestAndTheLastTwoReportsAreKept) {
    struct Case {
        const char* name;
        std::vector<ProgressReport> posted;
        std::vector<ProgressReport> read;
    };
    // In the second case 90 replaces 40, but 100 of 100 gets an entry of its own, so three of the
    // four reports are read.
    const Case cases[] = {
        {"chunks in a row", {{1, 1, 100, 10}, {1, 1, 100, 20}, {1, 1, 100, 30}}, {{1, 1, 100, 30}}},
        {"the chunk that completes the file, then the end",
         {{1, 1, 100, 40}, {1, 1, 100, 90}, {1, 1, 100, 100}, {1, 0, 100, 100}},
         {{1, 1, 100, 90}, {1, 1, 100, 100}, {1, 0, 100, 100}}},
        {"a failure after chunks",
         {{1, 1, 100, 40}, {1, 1, 100, 50}, {1, -1, 0, 0}},
         {{1, 1, 100, 50}, {1, -1, 0, 0}}},
        {"a chunk report without a size is never folded",
         {{1, 1, 0, 0}, {1, 1, 100, 5}},
         {{1, 1, 0, 0}, {1, 1, 100, 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new box for each case keeps one case's reports from folding into the next.
        ProgressMailbox box;
        for (const ProgressReport& report : c.posted)
            box.Post(report);
        EXPECT_EQ(box.Take(), c.read);
        EXPECT_TRUE(box.Take().empty()) << "what was read is gone";
    }
}

TEST(ProgressMailboxTest, WaitsEndOnAReportAnEndOrAStop) {
    ProgressMailbox box;
    std::stop_source stop;
    // A chunk report is no end: the wait for one runs out.
    box.Post({1, 1, 100, 10});
    EXPECT_TRUE(box.WaitForReport(stop.get_token()));
    EXPECT_FALSE(box.WaitForEnd(stop.get_token(), 50ms));

    std::jthread poster([&box] { box.Post({1, 0, 100, 100}); });
    // The 60 s is only a ceiling: the end may be posted before or during the wait.
    EXPECT_TRUE(box.WaitForEnd(stop.get_token(), 60s));
    poster.join();
    // Empties the box, since a leftover report would satisfy the last wait before the stop could.
    box.Take();

    std::jthread stopper([&stop] { stop.request_stop(); });
    // This wait takes no timeout, so a missed stop would hang the test.
    EXPECT_FALSE(box.WaitForReport(stop.get_token())) << "nothing posted: only the stop ends the wait";
}

} // namespace
} // namespace sonavo::net
