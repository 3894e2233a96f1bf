/*
 * Drives ConsoleToolkit, which keeps the main window's controls in memory and writes to streams
 * instead of a screen. A toolkit is built from the window's design, is read and written through
 * control references, and sends appended text to the log stream and message boxes to the message
 * stream. Text passed to it and read from it is GBK, while both streams receive UTF-8, so the
 * expectations switch between the two. Clipboard, opened paths and message boxes are kept and can
 * be asked for afterwards. Ending the program needs a process of its own and is tested in a child.
 */
#include "toolkit/console_toolkit.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "text/encoding.h"
#include "toolkit/main_window_layout.h"

using namespace sonavo;
using namespace sonavo::text::literals;

namespace {

class ConsoleToolkitTest : public ::testing::Test {
  protected:
    ConsoleToolkitTest() : tk(MainWindowSpec("www.sonavo.com")) {
        tk.SetLogStream(&log);
        tk.SetMessageStream(&messages);
    }
    // Members are destroyed in reverse order, so the streams declared before tk outlive the
    // toolkit that holds their addresses.
    std::ostringstream log, messages;
    ConsoleToolkit tk;
};

std::vector<std::string> Gbk(std::initializer_list<const char*> utf8) {
    std::vector<std::string> out;
    for (const char* s : utf8)
        out.push_back(text::FromUtf8(s));
    return out;
}

} // namespace

// The log box 编辑框15 is listed among the edit boxes, because both kinds carry the type name 编辑框.
// The order is that of the design, not of the alphabet.
TEST_F(ConsoleToolkitTest, FindControlsListsATypeInDesignOrder) {
    const std::string window = MainWindowName();
    EXPECT_EQ(tk.FindControls(window, "编辑框"_gbk),
              Gbk({"编辑框_Sonavo单个", "编辑框15", "编辑框_Sonavo专辑", "编辑框_开始页面", "编辑框_结束页面",
                   "编辑框_同时下载"}));
    EXPECT_EQ(tk.FindControls(window, "选择框"_gbk),
              Gbk({"选择框_保留m4a", "选择框_mp3", "选择框_跳过已下载"}));
    EXPECT_EQ(tk.FindControls(window, "单选框"_gbk), Gbk({"单选框_Sonavo单个", "单选框_Sonavo专辑"}));
    // The type name must match exactly; other windows have nothing.
    EXPECT_TRUE(tk.FindControls(window, "编辑"_gbk).empty());
    EXPECT_TRUE(tk.FindControls("其他窗口"_gbk, "编辑框"_gbk).empty());
}

TEST_F(ConsoleToolkitTest, ControlsStartAsDesigned) {
    struct Case {
        const char* control;
        Prop prop;
        std::string value; // GBK
    };
    // Properties are read as text whatever their kind: yes and no as "1" and "0", a timer period
    // as decimal digits. A control that does not exist reads as empty text instead of failing.
    const Case cases[] = {
        {"按钮6", Prop::Text, "开始下载"_gbk},
        {"编辑框_Sonavo单个", Prop::Text, "https://www.sonavo.com/keji/8125936/452081022"},
        {"编辑框_开始页面", Prop::Text, "1"},
        {"编辑框15", Prop::Text, ""},
        {"编辑框_同时下载", Prop::Text, "3"},
        {"选择框_保留m4a", Prop::Checked, "1"},
        {"选择框_mp3", Prop::Checked, "0"},
        {"单选框_Sonavo专辑", Prop::Checked, "1"},
        {"单选框_Sonavo单个", Prop::Checked, "0"},
        {"时钟1", Prop::TimerPeriod, "1000"},
        {"标签_更新状态", Prop::Visible, "0"},
        {"按钮_打开新版本", Prop::Visible, "0"},
        {"标签_版本", Prop::Visible, "1"},
        {"不存在的控件", Prop::Text, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        EXPECT_EQ(tk.Read(MainControl(c.control), c.prop), c.value);
    }
}

TEST_F(ConsoleToolkitTest, WritesTakeEffectAndRadioButtonsFormAGroup) {
    const auto single = MainControl("单选框_Sonavo单个");
    const auto album = MainControl("单选框_Sonavo专辑");
    // The album button starts ticked, so ticking the other one has to clear it; the way back is
    // tried as well.
    tk.WriteChecked(single, true);
    EXPECT_TRUE(tk.ReadChecked(single));
    EXPECT_FALSE(tk.ReadChecked(album));
    tk.WriteChecked(album, true);
    EXPECT_FALSE(tk.ReadChecked(single));
    // Check boxes are independent of each other.
    tk.WriteChecked(MainControl("选择框_mp3"), true);
    // This box starts ticked, so it would show if ticking 选择框_mp3 had cleared its neighbours as a
    // radio button does.
    EXPECT_TRUE(tk.ReadChecked(MainControl("选择框_保留m4a")));

    const auto button = MainControl("按钮_打开新版本");
    tk.Write(button, Prop::Marker, "升级"_gbk);
    tk.WriteVisible(button, true);
    tk.WriteTimerPeriod(MainControl("时钟1"), 0);
    // A reference that names the window twice means the window itself, and its text is the title.
    tk.WriteText(ControlRef{MainWindowName(), MainWindowName()}, "Sonavo下载助手 v1.9"_gbk);
    EXPECT_EQ(tk.Read(button, Prop::Marker), "升级"_gbk);
    EXPECT_EQ(tk.Read(button, Prop::Visible), "1");
    EXPECT_EQ(tk.Read(MainControl("时钟1"), Prop::TimerPeriod), "0");
    EXPECT_EQ(tk.ReadText(ControlRef{MainWindowName(), MainWindowName()}), "Sonavo下载助手 v1.9"_gbk);
}

// One call feeds two places: the box keeps the GBK text, and the log gets the same characters as
// UTF-8. CR LF passes unchanged and nothing is added between two appends.
TEST_F(ConsoleToolkitTest, AppendedTextGoesToTheLogAsUtf8ExactlyAsAppended) {
    const auto logBox = MainControl("编辑框15");
    tk.AppendText(logBox, "下载地址：https://x/p1/\r\n"_gbk);
    tk.AppendText(logBox, "01.歌.m4a 下载中...\r\n"_gbk);
    EXPECT_EQ(tk.ReadText(logBox), "下载地址：https://x/p1/\r\n01.歌.m4a 下载中...\r\n"_gbk);
    EXPECT_EQ(log.str(), "下载地址：https://x/p1/\r\n01.歌.m4a 下载中...\r\n");
}

TEST_F(ConsoleToolkitTest, ConcurrentAppendsKeepEveryLineWhole) {
    const auto logBox = MainControl("编辑框15");
    constexpr int kThreads = 4, kLines = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                // The line is put together first and handed over in one call, since one call is
                // the unit that must not be split; two calls could have another thread's text
                // between them.
                tk.AppendText(logBox, "任务"_gbk + std::to_string(t) + "-" + std::to_string(i) +
                                          " 下载完成.\r\n"_gbk);
            }
        });
    }
    // The streams are read after the joins, when no thread is writing to them any more.
    for (auto& w : workers)
        w.join();
    const std::string box = tk.ReadText(logBox);
    const std::string printed = log.str();
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLines; ++i) {
            // The blank after the number keeps 任务0-1 from being found inside 任务0-19, so each line
            // is really looked for by itself.
            const std::string line = "任务" + std::to_string(t) + "-" + std::to_string(i) + " 下载完成.\r\n";
            ASSERT_NE(box.find(text::FromUtf8(line)), std::string::npos) << line;
            ASSERT_NE(printed.find(line), std::string::npos) << line;
        }
    }
    // Equality also demands the same order in both places, so filling the box and printing must
    // not be interleaved differently by two threads.
    EXPECT_EQ(printed, text::ToUtf8(box));
}

TEST_F(ConsoleToolkitTest, MessageBoxesArePrintedRecordedAndAnswered) {
    // Without an answer function the result is 0. The title left out here becomes 信息： in the
    // record, while a missing owner is recorded as empty text.
    EXPECT_EQ(tk.MessageBox("下载完毕"_gbk, kOk, std::nullopt, MainWindowName()), 0);
    tk.SetMessageBoxAnswer(
        [](const ConsoleToolkit::MessageRecord& m) { return m.buttons == kOkCancel ? 1 : 0; });
    EXPECT_EQ(tk.MessageBox("发现新版本：v2.0"_gbk, kOkCancel, "发现新版本，是否更新"_gbk), 1);

    const auto records = tk.Messages();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, "下载完毕"_gbk);
    EXPECT_EQ(records[0].title, "信息："_gbk);
    EXPECT_EQ(records[0].owner, MainWindowName());
    EXPECT_EQ(records[1].title, "发现新版本，是否更新"_gbk);
    EXPECT_EQ(records[1].owner, "");
    EXPECT_EQ(records[1].buttons, kOkCancel);
    // The stream gets the text of a box and a line end; title and buttons are found in the records
    // alone.
    EXPECT_EQ(messages.str(), "下载完毕\n发现新版本：v2.0\n");
}

TEST_F(ConsoleToolkitTest, ClipboardAndShellOpen) {
    EXPECT_EQ(tk.ClipboardText(), "");
    tk.SetClipboard("https://www.sonavo.com/a/1/2");
    EXPECT_EQ(tk.ClipboardText(), "https://www.sonavo.com/a/1/2");
    // The path is recorded as given, in GBK, so the test can see what would have been opened.
    tk.ShellOpen("/srv/下载/"_gbk);
    EXPECT_EQ(tk.ShellOpened(), std::vector<std::string>{"/srv/下载/"_gbk});
}

TEST(ConsoleToolkitDeathTest, EndProgramRunsTheExitRoutineOnceThenExits) {
    // The threadsafe style starts the test program anew for the child instead of going on from a
    // bare fork, which matters because the statement starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Two threads end the program at once, and the anchored pattern fails if the routine prints
    // twice. EndProgram must not return either: destroying the unjoined thread would call
    // std::terminate, and the exit code would not be 0.
    EXPECT_EXIT(
        {
            ConsoleToolkit tk(MainWindowSpec("www.sonavo.com"));
            tk.SetExitRoutine([] { std::fputs("exit routine\n", stderr); });
            std::thread other([&] { tk.EndProgram(0); });
            tk.EndProgram(0);
        },
        ::testing::ExitedWithCode(0), "^exit routine\n$");
}
