// The log lines the window and sonavo-cli show for a job's events.
#include "jobs/window_job_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "os/environment.h"
#include "text/encoding.h"
#include "toolkit/console_toolkit.h"
#include "toolkit/main_window_layout.h"

namespace sonavo::jobs {
namespace {

using std::chrono::milliseconds;

// The wait a retry line names is the nearest whole second, a half rounded down: 1 s and 2 s
// plus their jitter (up to a quarter) read as 1 and 2 in every run, so two runs of one job log
// the same lines.
TEST(WindowJobLogTest, ARetryLineNamesTheWaitToTheNearestSecond) {
    struct Case {
        milliseconds delay;
        const char* seconds;
    };
    const Case cases[] = {
        {milliseconds(0), "0"},    {milliseconds(120), "1"},  {milliseconds(1000), "1"},
        {milliseconds(1100), "1"}, {milliseconds(1250), "1"}, {milliseconds(1501), "2"},
        {milliseconds(2500), "2"}, {milliseconds(4900), "5"}, {milliseconds(60000), "60"},
    };
    for (const Case& c : cases) {
        ConsoleToolkit tk(MainWindowSpec(os::PlatformHost()));
        tk.SetLogStream(nullptr);
        WindowJobLog log(tk, JobKind::Album);
        Failure busy = MakeFailure(FailureKind::HttpStatus, "busy");
        busy.httpStatus = 503;
        log.Retrying(1, 3, busy, c.delay);
        EXPECT_EQ(text::ToUtf8(tk.ReadText(MainControl(names::kLogBox))),
                  std::string(" HTTP 503，") + c.seconds + "秒后重试(1/3)...\r\n")
            << c.delay.count() << " ms";
    }
}

} // namespace
} // namespace sonavo::jobs
