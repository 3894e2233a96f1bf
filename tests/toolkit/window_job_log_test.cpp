// The log lines the window and sonavo-cli show for a job's events.
#include "toolkit/window_job_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "os/environment.h"
#include "text/encoding.h"
#include "toolkit/console_toolkit.h"
#include "toolkit/main_window_layout.h"

namespace sonavo::jobs {
namespace {

using std::chrono::milliseconds;
using namespace text::literals;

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
        log.Retrying(nullptr, 1, 3, busy, c.delay);
        EXPECT_EQ(text::ToUtf8(tk.ReadText(MainControl(names::kLogBox))),
                  std::string(" HTTP 503，") + c.seconds + "秒后重试(1/3)...\r\n")
            << c.delay.count() << " ms";
    }
}

// A retry of a track's audio query comes before the track's first line: it names the track as
// that line will. Other retry lines stand under their item's line and name nothing.
TEST(WindowJobLogTest, ARetryBeforeATracksFirstLineNamesTheTrack) {
    TrackLabel album;
    album.folder = "qinggan";
    album.fileName = "5.第25回"_gbk;
    TrackLabel single;
    single.author = "某人"_gbk;
    single.title = "第1回"_gbk;
    struct Case {
        JobKind kind;
        const TrackLabel* track;
        std::string line;
    };
    const Case cases[] = {
        {JobKind::Album, &album, "qinggan5.第25回 HTTP 503，1秒后重试(1/3)...\r\n"},
        {JobKind::Album, nullptr, " HTTP 503，1秒后重试(1/3)...\r\n"},
        {JobKind::Track, &single, "|某人.第1回.m4a| HTTP 503，1秒后重试(1/3)...\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ConsoleToolkit tk(MainWindowSpec(os::PlatformHost()));
        tk.SetLogStream(nullptr);
        WindowJobLog log(tk, c.kind);
        Failure busy = MakeFailure(FailureKind::HttpStatus, "busy");
        busy.httpStatus = 503;
        log.Retrying(c.track, 1, 3, busy, milliseconds(1000));
        EXPECT_EQ(text::ToUtf8(tk.ReadText(MainControl(names::kLogBox))), c.line);
    }
}

// A failed track's line says why, in the line's own place: the album's " 下载失败（…）." after
// its start line, its "…下载失败（…）..." line when there is no audio address, the single track's
// " 下载失败（…）".
TEST(WindowJobLogTest, AFailedTrackSaysWhy) {
    const auto failure = [](FailureKind kind, int status = 0) {
        Failure f = MakeFailure(kind, "why");
        f.httpStatus = status;
        return f;
    };
    struct Case {
        JobKind kind;
        bool noAddress;
        std::optional<Failure> why;
        std::string line;
    };
    const Case cases[] = {
        {JobKind::Album, false, failure(FailureKind::HttpStatus, 404), " 下载失败（HTTP 404）.\r\n"},
        {JobKind::Album, false, failure(FailureKind::CutShort), " 下载失败（连接中断）.\r\n"},
        {JobKind::Album, false, failure(FailureKind::Untrusted), " 下载失败（证书不受信任）.\r\n"},
        {JobKind::Album, false, failure(FailureKind::FileSystem), " 下载失败（文件写入失败）.\r\n"},
        {JobKind::Album, true, std::nullopt, "a/1.T下载失败（没有音频地址）...\r\n"},
        {JobKind::Album, true, failure(FailureKind::TimedOut), "a/1.T下载失败（连接超时）...\r\n"},
        {JobKind::Track, false, failure(FailureKind::Connect), " 下载失败（连接失败）\r\n"},
        {JobKind::Track, true, std::nullopt, " 下载失败（没有音频地址）\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ConsoleToolkit tk(MainWindowSpec(os::PlatformHost()));
        tk.SetLogStream(nullptr);
        WindowJobLog log(tk, c.kind);
        TrackLabel label;
        label.folder = "a/";
        label.fileName = "1.T";
        log.TrackFailed(label, c.noAddress, c.why);
        EXPECT_EQ(text::ToUtf8(tk.ReadText(MainControl(names::kLogBox))), c.line);
    }
}

} // namespace
} // namespace sonavo::jobs
