/*
 * Takes the main window's boxes through the settings file and back, checking both the bytes on
 * disk and what a later start shows. The round-trip tests fill one ConsoleToolkit, save it, and
 * load the file into a second window built from the same spec, so a value can pass between them
 * only through data/setsoft.ini. The SONAVO_RUN_DIR environment variable is the state they share:
 * the fixture points it at a sandbox before a window exists and puts it back afterwards. Other
 * tests write the file by hand or feed hostile text, to pin down defaults, exclusions, escaping
 * and error reports.
 */
#include "toolkit/settings_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "os/profile_file.h"
#include "support/test_fixtures.h"
#include "text/encoding.h"
#include "toolkit/console_toolkit.h"
#include "toolkit/main_window_layout.h"

using namespace sonavo;
using namespace sonavo::text::literals;
using sonavo::test::ReadFileBytes;
using sonavo::test::SandboxDir;
using sonavo::test::WriteFileBytes;
namespace fs = std::filesystem;

namespace {

// A run directory of its own and a fresh main window, as at program start.
class SettingsTest : public ::testing::Test {
  protected:
    SettingsTest() {
        // Copied into a string before setenv runs, because the pointer getenv returns may no
        // longer be valid once the environment changes.
        if (const char* old = std::getenv("SONAVO_RUN_DIR")) oldRunDir_ = old;
        ::setenv("SONAVO_RUN_DIR", dir.str().c_str(), 1);
    }
    ~SettingsTest() override {
        // Unset and empty are different states, so a variable that was missing is removed again
        // instead of being set to "". This also undoes the second setenv in FailedSaveIsReported.
        if (oldRunDir_)
            ::setenv("SONAVO_RUN_DIR", oldRunDir_->c_str(), 1);
        else
            ::unsetenv("SONAVO_RUN_DIR");
    }

    // Calling this twice in one test stands for a restart: the second window has its created texts
    // and ticks, and knows nothing of the first.
    std::unique_ptr<ConsoleToolkit> NewWindow() {
        auto tk = std::make_unique<ConsoleToolkit>(MainWindowSpec("www.sonavo.com"));
        tk->SetLogStream(nullptr);
        tk->SetMessageStream(nullptr);
        return tk;
    }
    // Spelled out by hand instead of taken from SettingsFilePath(), so the tests also pin down
    // where the file lies.
    fs::path file() const { return dir.path() / "data" / "setsoft.ini"; }
    // Reads one value past the Load functions, so the escape marks are still in it. The literals
    // in this file are UTF-8 and the settings are GBK, hence the conversions.
    std::string Stored(const char* section, const char* key) {
        return os::ReadProfileString(text::FromUtf8(file().string()), text::FromUtf8(section),
                                     text::FromUtf8(key));
    }

    SandboxDir dir;

  private:
    std::optional<std::string> oldRunDir_;
};

std::string Text(Toolkit& tk, const char* name) {
    return tk.ReadText(MainControl(name));
}

} // namespace

TEST_F(SettingsTest, RoundTripOfChineseTextQuotesAndLineBreaks) {
    auto tk = NewWindow();
    const std::string album = "https://www.sonavo.com/qinggan/16218431/";
    // Holds what an ini line cannot carry as it is: two CR LF pairs and two quotes. The stored
    // form below has one break mark for each pair and #引号 for each quote.
    const std::string log = "下载地址：https://x/p1/\r\n01.\"爱\" 的 歌.m4a 下载中... 下载完成.\r\n"_gbk;
    tk->WriteText(MainControl("编辑框_Sonavo专辑"), album);
    tk->WriteText(MainControl("编辑框_结束页面"), "3");
    tk->AppendText(MainControl("编辑框15"), log);
    // Both ticks are set to the opposite of their created state, so the checks after loading
    // cannot pass on defaults.
    tk->WriteChecked(MainControl("选择框_mp3"), true);
    tk->WriteChecked(MainControl("选择框_保留m4a"), false);

    const SaveOutcome saved = SaveSettings(*tk);
    EXPECT_TRUE(saved.ok) << saved.error;
    // Six edit boxes and three check boxes.
    EXPECT_EQ(saved.count, 9);
    EXPECT_EQ(Stored("编辑框", "编辑框15"),
              "下载地址：https://x/p1/><br><01.#引号爱#引号 的 歌.m4a 下载中... 下载完成.><br><"_gbk);
    EXPECT_EQ(Stored("选择框", "选择框_mp3"), "真"_gbk);
    EXPECT_EQ(Stored("选择框", "选择框_保留m4a"), "假"_gbk);

    // A first save lists the keys in the window's design order.
    const std::string bytes = ReadFileBytes(file());
    // One past the offset of the previous key. The added 1 lets a header at offset 0 pass, since 0
    // + 1 > 0, and each later key must then lie further on.
    std::size_t last = 0;
    for (const char* key : {"[编辑框]", "编辑框_Sonavo单个=", "编辑框15=", "编辑框_Sonavo专辑=",
                            "编辑框_开始页面=", "编辑框_结束页面=", "编辑框_同时下载=", "[选择框]",
                            "选择框_保留m4a=", "选择框_mp3=", "选择框_跳过已下载="}) {
        const std::size_t at = bytes.find(text::FromUtf8(key));
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at + 1, last) << key;
        last = at + 1;
    }

    auto restored = NewWindow();
    LoadSettings(*restored);
    EXPECT_EQ(Text(*restored, "编辑框_Sonavo专辑"), album);
    EXPECT_EQ(Text(*restored, "编辑框_结束页面"), "3");
    EXPECT_EQ(Text(*restored, "编辑框15"), log);
    EXPECT_TRUE(restored->ReadChecked(MainControl("选择框_mp3")));
    EXPECT_FALSE(restored->ReadChecked(MainControl("选择框_保留m4a")));
    // Radio buttons are not kept: every start selects the album job.
    EXPECT_TRUE(restored->ReadChecked(MainControl("单选框_Sonavo专辑")));
}

TEST_F(SettingsTest, EditBoxValuesComeBackAsProfileFilesReadThem) {
    struct Case {
        const char* label;
        const char* box;
        std::string saved;    // typed by the user (GBK)
        std::string restored; // what the box shows after the next start
    };
    // An empty stored value counts as no value, so the created text stays. Typed marks look just
    // like escaped ones and therefore load as a real break and quote. The quotes around "quoted"
    // survive because they are stored as #引号, not as quotes.
    const Case cases[] = {
        {"cleared box keeps its created text", "编辑框_开始页面", "", "1"},
        {"cleared preset keeps its created text", "编辑框_Sonavo单个", "",
         "https://www.sonavo.com/keji/8125936/452081022"},
        {"typed marks become a line break and a quote", "编辑框_Sonavo专辑", "a><br><b#引号c"_gbk,
         "a\r\nb\"c"},
        {"blanks at the ends are dropped", "编辑框_Sonavo专辑", "  https://x/a/1/  ", "https://x/a/1/"},
        {"quotes around the whole value survive", "编辑框_Sonavo专辑", "\"quoted\"", "\"quoted\""},
        {"a long log is cut to 10239 bytes", "编辑框15", std::string(12000, 'x'), std::string(10239, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Without this, a case would start from the file of the case before it. In the first round
        // there is nothing to remove, which is no error.
        fs::remove(file());
        auto tk = NewWindow();
        tk->WriteText(MainControl(c.box), c.saved);
        ASSERT_TRUE(SaveEditBoxes(*tk, MainWindowName()).ok);
        auto restored = NewWindow();
        // Boxes whose stored value is empty are counted too.
        EXPECT_EQ(LoadEditBoxes(*restored, MainWindowName()), 6);
        EXPECT_EQ(Text(*restored, c.box), c.restored);
    }
}

TEST_F(SettingsTest, CheckBoxValues) {
    struct Case {
        const char* stored; // UTF-8, written straight into the file; nullptr: no key
        bool keepM4a;       // 选择框_保留m4a is created ticked
    };
    // Only 假 unticks the box. It is created ticked, so "1", "0", an empty value and a missing key
    // all give true by leaving it alone, not by being understood.
    const Case cases[] = {
        {"真", true}, {"假", false}, {"1", true}, {"0", true}, {"", true}, {nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(none)");
        // No save has run in this test, so the data folder has to be made before the file can be
        // written.
        fs::create_directories(file().parent_path());
        WriteFileBytes(
            file(), c.stored ? text::FromUtf8(std::string("[选择框]\r\n选择框_保留m4a=") + c.stored + "\r\n")
                             : std::string());
        auto tk = NewWindow();
        // All three check boxes count, though the file names one at most.
        EXPECT_EQ(LoadCheckBoxes(*tk, MainWindowName()), 3);
        EXPECT_EQ(tk->ReadChecked(MainControl("选择框_保留m4a")), c.keepM4a);
        EXPECT_FALSE(tk->ReadChecked(MainControl("选择框_mp3")));
    }
}

TEST_F(SettingsTest, LoadingWithoutADataFolderCreatesItAndChangesNothing) {
    // Makes sure that the folder found after LoadSettings was made by that call.
    ASSERT_FALSE(fs::exists(dir.path() / "data"));
    auto tk = NewWindow();
    LoadSettings(*tk);
    EXPECT_TRUE(fs::is_directory(dir.path() / "data"));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(Text(*tk, "编辑框_开始页面"), "1");
    EXPECT_EQ(Text(*tk, "编辑框_Sonavo单个"), "https://www.sonavo.com/keji/8125936/452081022");
    EXPECT_TRUE(tk->ReadChecked(MainControl("选择框_保留m4a")));
    EXPECT_EQ(SettingsFilePath(), text::FromUtf8(file().string()));
}

// The exclusion list is one string of control names parted by "|". An excluded control keeps the
// value already in the file, whatever the window shows now.
TEST_F(SettingsTest, ExcludedControlsKeepTheirEarlierValue) {
    auto tk = NewWindow();
    tk->WriteText(MainControl("编辑框_Sonavo专辑"), "old album");
    tk->WriteText(MainControl("编辑框15"), "old log");
    tk->WriteText(MainControl("编辑框_结束页面"), "2");
    tk->WriteChecked(MainControl("选择框_mp3"), true);
    ASSERT_TRUE(SaveSettings(*tk).ok);

    tk->WriteText(MainControl("编辑框_Sonavo专辑"), "new album");
    tk->WriteText(MainControl("编辑框15"), "new log");
    tk->WriteText(MainControl("编辑框_结束页面"), "9");
    tk->WriteChecked(MainControl("选择框_mp3"), false);
    const std::string path = SettingsFilePath();
    // Names must match whole: "编辑框_结束" does not exclude 编辑框_结束页面.
    const SaveOutcome edits =
        SaveEditBoxes(*tk, MainWindowName(), path, "编辑框_Sonavo专辑|编辑框15|编辑框_结束"_gbk);
    const SaveOutcome checks = SaveCheckBoxes(*tk, MainWindowName(), path, "选择框_mp3"_gbk);
    // The counts take in excluded controls: six and three, as in a full save, though two edit
    // boxes and one check box were left out.
    EXPECT_EQ(edits.count, 6);
    EXPECT_EQ(checks.count, 3);

    EXPECT_EQ(Stored("编辑框", "编辑框_Sonavo专辑"), "old album");
    EXPECT_EQ(Stored("编辑框", "编辑框15"), "old log");
    EXPECT_EQ(Stored("编辑框", "编辑框_结束页面"), "9");
    EXPECT_EQ(Stored("选择框", "选择框_mp3"), "真"_gbk);
}

TEST_F(SettingsTest, LineBreaksFromOutsideCannotAddKeys) {
    auto tk = NewWindow();
    // A track title carrying bare line ends and something that looks like settings lines.
    tk->AppendText(MainControl("编辑框15"), "01.a\n[选择框]\n选择框_mp3=真\rb 下载完成.\r\n"_gbk);
    ASSERT_TRUE(SaveSettings(*tk).ok);

    const std::string bytes = ReadFileBytes(file());
    // The pattern ends in a bare line feed, so a real header whose line ends in CR LF does not
    // match it.
    EXPECT_EQ(bytes.find("\n[选择框]\n"_gbk), std::string::npos);
    std::size_t sections = 0;
    for (std::size_t at = bytes.find("[选择框]"_gbk); at != std::string::npos;
         at = bytes.find("[选择框]"_gbk, at + 1)) {
        ++sections;
    }
    EXPECT_EQ(sections, 2u) << "one real section header, one inside the escaped value";

    auto restored = NewWindow();
    LoadSettings(*restored);
    // The title's 选择框_mp3=真 would tick this box if it were read as a line of its own.
    EXPECT_FALSE(restored->ReadChecked(MainControl("选择框_mp3")));
    // Each bare line end comes back as CR LF, while the closing CR LF stays one break and is not
    // doubled.
    EXPECT_EQ(Text(*restored, "编辑框15"), "01.a\r\n[选择框]\r\n选择框_mp3=真\r\nb 下载完成.\r\n"_gbk);
}

// A stray lead byte right before a line break (bytes from outside, not valid GBK) must not
// hide the break from the escaping and so split the value into further keys.
TEST_F(SettingsTest, StrayLeadByteBeforeALineBreakCannotAddKeys) {
    // Saves one log text to a new file and counts its line feeds. The file is left in place, so
    // the caller can load it afterwards.
    const auto savedLines = [&](const std::string& logText) {
        std::filesystem::remove(file());
        auto tk = NewWindow();
        tk->WriteText(MainControl("编辑框15"), logText);
        EXPECT_TRUE(SaveSettings(*tk).ok);
        const std::string bytes = ReadFileBytes(file());
        std::size_t lines = 0;
        for (std::size_t at = bytes.find('\n'); at != std::string::npos; at = bytes.find('\n', at + 1))
            ++lines;
        return lines;
    };
    // The baseline: the line count when the log holds nothing to escape.
    const std::size_t plainLines = savedLines("x");
    for (const std::string brk : {"\n", "\r", "\r\n"}) {
        // The lowest and highest GBK lead bytes. A scan that always takes a lead byte together
        // with the next one would swallow the break as its second half.
        for (const std::string lead : {"\x81", "\xfe"}) {
            SCOPED_TRACE(testing::PrintToString(lead + brk));
            // The last stray byte stands before a quote instead of a break, so the quote's
            // escaping is tried in the same way.
            const std::string value =
                "x" + lead + brk + "[选择框]"_gbk + brk + "选择框_mp3=真"_gbk + lead + "\"" + brk;
            // One line per key, whatever the value holds.
            EXPECT_EQ(savedLines(value), plainLines);
            auto restored = NewWindow();
            LoadSettings(*restored);
            EXPECT_FALSE(restored->ReadChecked(MainControl("选择框_mp3")));
        }
    }
}

TEST_F(SettingsTest, FailedSaveIsReported) {
    // The run directory is a plain file: no data folder, no settings file can be made.
    WriteFileBytes(dir.path() / "not-a-folder", "x");
    ::setenv("SONAVO_RUN_DIR", (dir.str() + "/not-a-folder").c_str(), 1);
    auto tk = NewWindow();
    const SaveOutcome outcome = SaveSettings(*tk);
    EXPECT_FALSE(outcome.ok);
    // The window shows this after "保存配置失败：".
    EXPECT_EQ(outcome.error, "无法读取配置文件 "_gbk + dir.str() + "/not-a-folder/data/setsoft.ini："_gbk +
                                 text::FromUtf8(std::strerror(ENOTDIR)));
    // The count is of controls handled, not of values that reached the disk, so it is 9 even here.
    EXPECT_EQ(outcome.count, 9);

    // Nothing to write is no failure.
    ConsoleToolkit empty(WindowSpec{"空窗口"_gbk, "", 0, 0, 10, 10, {}});
    // SONAVO_RUN_DIR still names the plain file, so this call passes a path of its own in the
    // sandbox.
    EXPECT_TRUE(SaveEditBoxes(empty, "空窗口"_gbk, dir.str() + "/x.ini").ok);
}
