// The texts of the update status line, the file names taken from the index, and the desktop
// launcher with its folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "update/desktop_shortcut.h"
#include "update/update_check.h"
#include "update_fixture.h"

namespace sonavo::test {
namespace {

// total and done are byte counts in the order ProgressText takes them; text is the whole expected
// status, both lines joined by CR LF.
struct ProgressCase {
    std::int64_t total, done;
    const char* text; // UTF-8
};

TEST(UpdateProgressText, KilobytesAndPercentWithThirteenSignificantDigits) {
    // Sizes are bytes divided by 1024 and not rounded to whole kilobytes: 1000 / 1024 gives
    // 0.9765625. The 13 digits count from the first significant one, so 1000 of 3000 bytes gives
    // 33.33333333333, two digits before the point and eleven after, and 2 of 3 rounds up in its
    // last digit.
    const ProgressCase cases[] = {
        {1048576, 524288, "已下载：512kb/1024kb\r\n进度：50%"},
        {3000, 1000, "已下载：0.9765625kb/2.9296875kb\r\n进度：33.33333333333%"},
        {1000, 0, "已下载：0kb/0.9765625kb\r\n进度：0%"},
        {4096, 4096, "已下载：4kb/4kb\r\n进度：100%"},
        {3, 2, "已下载：0.001953125kb/0.0029296875kb\r\n进度：66.66666666667%"},
        // Past 2^53 bytes: 13 digits and an exponent, as "%.13g" writes them.
        {std::int64_t{1} << 60, std::int64_t{1} << 59,
         "已下载：5.629499534213e+14kb/1.125899906843e+15kb\r\n进度：50%"},
    };
    for (const ProgressCase& c : cases) {
        // ProgressText returns text in the program's own encoding, so it is converted to UTF-8
        // before it is compared with the literals.
        EXPECT_EQ(text::ToUtf8(update::ProgressText(c.total, c.done)), c.text) << c.total << " " << c.done;
    }
}

TEST(UpdateProgressReport, WritesTheStatusLineAndCompletesOnlyAtOneHundredPercent) {
    RecordingToolkit tk;
    EXPECT_FALSE(tk.StatusVisible()) << "hidden until something is written";
    update::UpdateProgress(tk, 1, 1, 1048576, 524288);
    EXPECT_EQ(tk.Status(), "已下载：512kb/1024kb\r\n进度：50%");
    EXPECT_TRUE(tk.StatusVisible());
    EXPECT_FALSE(tk.ButtonVisible()) << "no completion below 100 %";
    update::UpdateProgress(tk, 1, 1, 3000, 1000);
    EXPECT_EQ(tk.Status(), "已下载：0.9765625kb/2.9296875kb\r\n进度：33.33333333333%");
    // A failed download reports a total of 0: no percent, the failure text instead.
    update::UpdateProgress(tk, 1, -1, 0, 0);
    // With a total of 0 the percentage would be 0 / 0, so this case must not reach the division.
    EXPECT_EQ(tk.Status(), kFailureText);
    EXPECT_FALSE(tk.ButtonVisible());
    // Three calls must leave exactly three recorded texts in call order. An extra write between
    // them, such as clearing the line first, would fail here although the final status is right.
    const std::vector<std::string> expected = {"已下载：512kb/1024kb\r\n进度：50%",
                                               "已下载：0.9765625kb/2.9296875kb\r\n进度：33.33333333333%",
                                               kFailureText};
    EXPECT_EQ(tk.StatusTexts(), expected);
}

TEST(UpdateFileName, OnlyAPlainNameInTheRunDirectory) {
    const struct {
        // A std::string because the last case contains a NUL byte: built from a bare literal it
        // would end after "nul" and pass as a plain name. The explicit length of 8 keeps all the
        // bytes.
        std::string gbkName;
        bool safe;
    } cases[] = {
        {"sonavo-2.0", true},
        {"Sonavo下载助手2.0"_gbk, true},
        {"乗.bin"_gbk, true}, // its second byte is a backslash's byte value: still one character
        {".hidden", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../sonavo", false},
        {"sub/sonavo", false},
        {"/usr/local/bin/sonavo", false},
        {"..\\sonavo", false},
        {"C:\\sonavo.exe", false},
        {"line\nbreak", false},
        {std::string("nul\0byte", 8), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update::IsSafeUpdateFileName(c.gbkName), c.safe) << text::ToUtf8(c.gbkName);
    }
}

// The location warning's places: a temporary folder or the desktop folder, the folder itself or
// anything below it, never a folder that only shares the beginning of its name.
class RunDirectoryPlaceTest : public ::testing::Test {
  protected:
    // Members are initialised in declaration order, so the sandbox is created before TMPDIR is
    // changed below.
    SandboxDir sandbox_;
    ScopedVariable home_{"HOME", "/home/u"};
    // Unset, so that the desktop folder is looked up from the HOME above and the settings of the
    // user running the tests cannot change the results.
    ScopedVariable config_{"XDG_CONFIG_HOME", std::nullopt};
    // Adds a third temporary folder to the fixed /tmp and /var/tmp.
    ScopedVariable tmpdir_{"TMPDIR", "/srv/scratch"};
};

TEST_F(RunDirectoryPlaceTest, TemporaryFoldersAndTheDesktopFolder) {
    // The comparison has to work on whole path components: /tmp2/sonavo begins with the characters
    // of /tmp but lies beside it. Dot-dot parts are resolved first, so /var/tmp/../lib/sonavo
    // counts as /var/lib/sonavo. A trailing slash makes no difference, and an empty path is not
    // discouraged.
    const struct {
        const char* runDirectory; // UTF-8
        bool discouraged;
    } cases[] = {
        {"/tmp", true},
        {"/tmp/", true},
        {"/tmp/sonavo", true},
        {"/tmp/a/b/c", true},
        {"/tmp2/sonavo", false},
        {"/tmpfiles", false},
        {"/var/tmp/sonavo", true},
        {"/var/tmpx/sonavo", false},
        {"/var/tmp/../lib/sonavo", false},
        {"/srv/scratch/sonavo", true},
        {"/srv/scratch-old/sonavo", false},
        {"/srv/sonavo", false},
        {"/home/u/Desktop", true},
        {"/home/u/Desktop/", true},
        {"/home/u/Desktop/Sonavo下载助手", true},
        {"/home/u/Desktop-old/Sonavo", false},
        {"/home/u/DesktopSonavo", false},
        {"/home/u/Documents/Sonavo", false},
        {"/home/u", false},
        {"/opt/sonavo", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update::IsDiscouragedRunDirectory(text::FromUtf8(c.runDirectory)), c.discouraged)
            << c.runDirectory;
    }
}

TEST_F(RunDirectoryPlaceTest, TheDesktopFolderOfTheUserDirsFile) {
    const auto config = sandbox_.path() / "config";
    std::filesystem::create_directories(config);
    // $HOME in the file stands for the fixture's /home/u, so the desktop folder becomes
    // /home/u/桌面.
    WriteFileBytes(config / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n");
    ScopedVariable xdg("XDG_CONFIG_HOME", config.string());
    EXPECT_TRUE(update::IsDiscouragedRunDirectory("/home/u/桌面/Sonavo"_gbk));
    // The configured folder replaces the default one and is not added to it, so $HOME/Desktop no
    // longer counts.
    EXPECT_FALSE(update::IsDiscouragedRunDirectory("/home/u/Desktop/Sonavo"_gbk));
    // Without TMPDIR only the fixed temporary folders count.
    ScopedVariable noTmpdir("TMPDIR", std::nullopt);
    // The same path is discouraged in the table above, where TMPDIR names its parent.
    EXPECT_FALSE(update::IsDiscouragedRunDirectory("/srv/scratch/sonavo"_gbk));
    EXPECT_TRUE(update::IsDiscouragedRunDirectory("/tmp/sonavo"_gbk));
}

TEST_F(RunDirectoryPlaceTest, ALinkCountsAsTheFolderItLeadsTo) {
    // The link needs a home outside every temporary folder. Inside one, both paths below would be
    // discouraged for where they lie, and the test would say nothing about links.
    const FolderOutsideTemp outside;
    std::filesystem::create_directories(sandbox_.path() / "run");
    std::filesystem::create_directory_symlink(sandbox_.path(), outside.path() / "into-tmp");
    std::filesystem::create_directories(outside.path() / "real");
    // As written, this path lies outside the temporary folders. Only following into-tmp leads to
    // the run folder in the sandbox.
    EXPECT_TRUE(update::IsDiscouragedRunDirectory(text::FromFsPath(outside.path() / "into-tmp" / "run")));
    // The counterpart without a link, in the same parent folder: it shows that the result above
    // comes from the link's target.
    EXPECT_FALSE(update::IsDiscouragedRunDirectory(text::FromFsPath(outside.path() / "real")));
}

class DesktopFolderTest : public ::testing::Test {
  protected:
    // Only the path: the folder does not exist until a test creates it or something below it.
    std::filesystem::path Home() const { return sandbox_.path() / "home"; }
    // Must stay above home_, whose initialiser reads the sandbox path.
    SandboxDir sandbox_;
    ScopedVariable home_{"HOME", (sandbox_.path() / "home").string()};
    ScopedVariable config_{"XDG_CONFIG_HOME", std::nullopt};
};

TEST_F(DesktopFolderTest, FromTheUserDirsFileElseHomeDesktop) {
    const std::string home = Home().string();
    // A trailing slash is dropped, backslash-escaped quotes are unescaped, and $HOME alone makes
    // the home folder itself the desktop. A file that lacks the key, or whose value is unusable,
    // gives the same result as no file.
    const struct {
        const char* userDirs; // nullptr: no file
        std::string expected; // UTF-8
    } cases[] = {
        {nullptr, home + "/Desktop"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", home + "/Desktop"},
        {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\n", home + "/桌面"},
        {"XDG_DESKTOP_DIR=\"/srv/shared desk/\"\n", "/srv/shared desk"},
        {"XDG_DESKTOP_DIR=\"$HOME\"\n", home},
        {"XDG_DESKTOP_DIR=\"$HOME/with \\\"quote\\\"\"\n", home + "/with \"quote\""},
        // Relative paths are not allowed in the file: the default stands.
        {"XDG_DESKTOP_DIR=\"Desktop2\"\n", home + "/Desktop"},
        {"XDG_DESKTOP_DIR=\"$HOME/unterminated\n", home + "/Desktop"},
    };
    for (const auto& c : cases) {
        // Each row starts without the previous row's file, so the order of the rows does not
        // matter. On the first pass there is nothing to remove, which is not an error.
        std::filesystem::remove_all(Home() / ".config");
        if (c.userDirs) {
            std::filesystem::create_directories(Home() / ".config");
            WriteFileBytes(Home() / ".config" / "user-dirs.dirs", c.userDirs);
        }
        // None of the expected desktop folders is created here: the lookup names the folder
        // without requiring that it exists.
        EXPECT_EQ(text::ToUtf8(update::DesktopFolder()), c.expected)
            << (c.userDirs ? c.userDirs : "(no file)");
    }
}

TEST_F(DesktopFolderTest, UserDirsFileUnderXdgConfigHome) {
    const auto config = sandbox_.path() / "config";
    std::filesystem::create_directories(config);
    WriteFileBytes(config / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    {
        ScopedVariable xdg("XDG_CONFIG_HOME", config.string());
        // The file is found through XDG_CONFIG_HOME, but $HOME inside it still expands to the home
        // folder and not to the place of the file.
        EXPECT_EQ(text::ToUtf8(update::DesktopFolder()), Home().string() + "/Schreibtisch");
    }
    {
        ScopedVariable noHome("HOME", std::nullopt);
        EXPECT_EQ(update::DesktopFolder(), "");
        // Without a desktop folder there is no place for the launcher, so the call has to report
        // failure.
        EXPECT_FALSE(
            update::CreateDesktopShortcut("Sonavo下载助手"_gbk, "/opt/x/prog", "", std::nullopt, 0, "", ""));
    }
}

TEST_F(DesktopFolderTest, LauncherStartsTheTargetInItsFolderAndReplacesAnOlderOne) {
    const auto desktop = Home() / "Desktop";
    std::filesystem::create_directories(desktop);
    const auto launcher = desktop / kLauncherName;
    WriteFileBytes(launcher, "[Desktop Entry]\nType=Application\nName=old\nExec=/old/target\n");
    ::chmod(launcher.c_str(), 0600);

    // Spaces in both the folder and the file name, to exercise the quoting. The target is never
    // created, so a launcher can be written for a program that is not there.
    const std::string target = (sandbox_.path() / "run dir" / "sonavo 2.0").string();
    ASSERT_TRUE(update::CreateDesktopShortcut("Sonavo下载助手"_gbk, text::FromUtf8(target), "", std::nullopt,
                                              0, "", ""));
    const std::string folder = (sandbox_.path() / "run dir").string() + "/";
    // The whole file is compared, so no line of the old launcher may survive. Exec is quoted
    // because of the spaces, while Path takes the folder unquoted with its trailing slash. Without
    // an icon the generic one is named, and an empty description leaves out the Comment line.
    EXPECT_EQ(ReadFileBytes(launcher), "[Desktop Entry]\n"
                                       "Type=Application\n"
                                       "Version=1.0\n"
                                       "Name=Sonavo下载助手\n"
                                       "Exec=\"" +
                                           target +
                                           "\"\n"
                                           "Path=" +
                                           folder +
                                           "\n"
                                           "Icon=application-x-executable\n"
                                           "Terminal=false\n");
    struct stat status {};
    ASSERT_EQ(::stat(launcher.c_str(), &status), 0);
    // The mask drops the file type bits that st_mode also holds. The old launcher had 0600, so its
    // mode must not carry over to the new one.
    EXPECT_EQ(status.st_mode & 0777, 0755u) << "executable, so that the desktop starts it";
    // One launcher: nothing beside it.
    int files = 0;
    // Counts every entry, so a temporary or backup file left by the replacement would show up.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(desktop))
        ++files;
    EXPECT_EQ(files, 1);
}

TEST_F(DesktopFolderTest, LauncherQuotesPathsThatWouldBreakTheExecLine) {
    const auto desktop = Home() / "Desktop";
    std::filesystem::create_directories(desktop);
    const struct {
        std::string targetTail; // UTF-8, below the sandbox
        // Two layers of escaping add up. The Exec quoting puts a backslash before a dollar, quote,
        // backtick or backslash, then the value's own escaping doubles each backslash. One
        // backslash in the path thus becomes two and then four in the file, written as eight in
        // the literal. A percent sign is doubled instead, so that %f is not read as a field code.
        std::string exec;       // the Exec value after the sandbox path
    } cases[] = {
        {"a b/prog", "a b/prog\""},
        {"dollar$HOME/prog", "dollar\\\\$HOME/prog\""},
        {"percent%f/prog", "percent%%f/prog\""},
        {"quote\"x/prog", "quote\\\\\"x/prog\""},
        {"back\\slash/prog", "back\\\\\\\\slash/prog\""},
        {"tick`id`/prog", "tick\\\\`id\\\\`/prog\""},
    };
    for (const auto& c : cases) {
        const std::string target = sandbox_.path().string() + "/" + c.targetTail;
        ASSERT_TRUE(update::CreateDesktopShortcut("Sonavo下载助手"_gbk, text::FromUtf8(target), "",
                                                  std::nullopt, 0, "", ""));
        const std::string entry = ReadFileBytes(desktop / kLauncherName);
        // The leading line break ties the match to the start of a line, and the trailing one
        // proves that nothing follows the closing quote.
        EXPECT_NE(entry.find("\nExec=\"" + sandbox_.path().string() + "/" + c.exec + "\n"), std::string::npos)
            << entry;
    }
    // A line break in a path stays inside its value instead of starting a key of its own.
    const std::string target = sandbox_.path().string() + "/new\nExec=evil/prog";
    ASSERT_TRUE(update::CreateDesktopShortcut("Sonavo下载助手"_gbk, text::FromUtf8(target), "", std::nullopt,
                                              0, "", ""));
    const std::string entry = ReadFileBytes(desktop / kLauncherName);
    EXPECT_EQ(entry.find("\nExec=evil"), std::string::npos) << entry;
    // The line break becomes a backslash and an n, with a single backslash: it is escaped by the
    // value's layer only, not by the Exec quoting.
    EXPECT_NE(entry.find("/new\\nExec=evil/prog\"\n"), std::string::npos) << entry;
}

TEST_F(DesktopFolderTest, NameIconAndDescriptionAsGiven) {
    const auto desktop = Home() / "Desktop";
    std::filesystem::create_directories(desktop);
    // A name with a path is reduced to its last component without extension; ".desktop" in any
    // case is not added twice.
    ASSERT_TRUE(update::CreateDesktopShortcut("C:\\Programs\\Sonavo.exe", "/opt/sonavo/sonavo", "--start",
                                              "/opt/icon.png", 1, "新版本"_gbk, "Ctrl+Alt+S"));
    // "C:\Programs\Sonavo.exe" is cut to "Sonavo", which serves both as the file name and as the
    // Name value.
    const std::string entry = ReadFileBytes(desktop / "Sonavo.desktop");
    EXPECT_NE(entry.find("\nName=Sonavo\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nComment=新版本\n"), std::string::npos) << entry;
    // The arguments follow outside the quotes. Inside them they would be part of the program's
    // path.
    EXPECT_NE(entry.find("\nExec=\"/opt/sonavo/sonavo\" --start\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nPath=/opt/sonavo/\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=/opt/icon.png\n"), std::string::npos) << entry;
    ASSERT_TRUE(update::CreateDesktopShortcut("Tool.DESKTOP", "/opt/tool", "", std::nullopt, 0, "", ""));
    EXPECT_TRUE(std::filesystem::exists(desktop / "Tool.DESKTOP"));
    // A target without a folder is no program path.
    EXPECT_FALSE(update::CreateDesktopShortcut("Other", "prog", "", std::nullopt, 0, "", ""));
    // The desktop folder exists here, so the refusal is due to "prog" alone, and it must leave no
    // file behind.
    EXPECT_FALSE(std::filesystem::exists(desktop / "Other.desktop"));
}

} // namespace
} // namespace sonavo::test
