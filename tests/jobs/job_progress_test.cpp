// The counters a window or a terminal line reads while a job runs.
#include "jobs/job_progress.h"

#include <gtest/gtest.h>

namespace sonavo::jobs {
namespace {

// A resumed track counts only the bytes that arrive in this run; one that starts again from
// byte 0 counts what it fetches anew.
TEST(JobProgressTest, ReceivedBytesAreThoseOfThisRun) {
    JobProgress progress;
    {
        TrackMeter resumed(&progress);
        resumed.Update(9'900'000, 10'000'000); // the partial file of an earlier run
        EXPECT_EQ(progress.bytesReceived.load(), 0);
        EXPECT_EQ(progress.inFlightDone.load(), 9'900'000); // the track's share is still 99 %
        resumed.Update(10'000'000, 10'000'000);
        EXPECT_EQ(progress.bytesReceived.load(), 100'000);
    }
    {
        TrackMeter restarted(&progress);
        restarted.Update(4'000, 8'000);
        restarted.Update(0, 8'000); // the server's file changed: from byte 0 again
        restarted.Update(8'000, 8'000);
        EXPECT_EQ(progress.bytesReceived.load(), 108'000);
    }
    EXPECT_EQ(progress.inFlight.load(), 0);
    EXPECT_EQ(progress.inFlightDone.load(), 0);
    EXPECT_EQ(progress.inFlightTotal.load(), 0);
}

} // namespace
} // namespace sonavo::jobs
