// The update check against the update server on sonavo-sim, its offer box answered by the
// test, the download with its checks and launcher, and the start of the new version.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "net/segmented_downloader.h"
#include "os/file_lock.h"
#include "support/busy_window.h"
#include "toolkit/waits.h"
#include "update_fixture.h"

namespace sonavo::test {
namespace {

using update::UpdateOutcome;

const std::string kNotes = "修复下载问题\\r\\n新增设置";   // as written in the JSON
const std::string kNotesText = "修复下载问题\r\n新增设置"; // as read

class UpdateCheckTest : public UpdateServerTest {};

TEST_F(UpdateCheckTest, OnlyAnotherNonEmptyVersionIsOffered) {
    const struct {
        std::optional<std::string> version;
        bool offered;
    } cases[] = {
        {"1.9", false}, {std::nullopt, false},
        {"", false},    {"1.8", true}, // a lower version too: the comparison is only "the same or not"
        {"1.9 ", true},                // exact comparison
        {"V1.9", true}, {"2.0", true},
    };
    Publish("sonavo-2.0", NewVersionProgram());
    for (const auto& c : cases) {
        const std::string label = c.version ? "\"" + *c.version + "\"" : "(missing)";
        WriteIndex(c.version, kNotes, "sonavo-2.0", FileAddress("sonavo-2.0"));
        RecordingToolkit tk;
        RunCheck(tk, 1); // Cancel
        EXPECT_EQ(tk.VersionLine(), "版本v1.9") << label;
        const auto messages = tk.Messages();
        if (!c.offered) {
            EXPECT_TRUE(messages.empty()) << label;
            EXPECT_EQ(tk.Status(), kNotesText) << label;
            EXPECT_EQ(tk.StatusTexts(), std::vector<std::string>{kNotesText}) << label;
            continue;
        }
        ASSERT_EQ(messages.size(), 1u) << label;
        EXPECT_EQ(text::ToUtf8(messages[0].text),
                  "发现新版本：v" + *c.version + "，更新内容：\r\n" + kNotesText)
            << label;
        EXPECT_EQ(text::ToUtf8(messages[0].title), "发现新版本，是否更新") << label;
        EXPECT_EQ(messages[0].buttons, kOkCancel) << label;
        EXPECT_EQ(messages[0].owner, MainWindowName()) << label;
        // Cancel keeps the offer text and downloads nothing.
        EXPECT_EQ(tk.Status(), "发现新版本，是否更新\r\n" + kNotesText) << label;
        EXPECT_EQ(tk.ButtonMarker(), "") << label;
        EXPECT_FALSE(tk.ButtonVisible()) << label;
    }
    EXPECT_EQ(RequestsFor("sonavo-2.0"), 0);
    EXPECT_FALSE(std::filesystem::exists(RunDir() / "sonavo-2.0"));
}

TEST_F(UpdateCheckTest, AnIndexThatCannotBeReadOffersNothing) {
    // No index.json on the server: a 404 page, no JSON.
    RecordingToolkit tk;
    RunCheck(tk, 0);
    EXPECT_EQ(tk.VersionLine(), "版本v1.9");
    EXPECT_TRUE(tk.Messages().empty());
    EXPECT_EQ(tk.Status(), "");
    WriteFileBytes(StaticDir() / "sonavo" / "index.json", "<html>not json</html>");
    RecordingToolkit again;
    RunCheck(again, 0);
    EXPECT_TRUE(again.Messages().empty());
    EXPECT_EQ(again.Status(), "");
}

// A program run from a temporary folder or from the desktop is warned about its place, after
// the check, in place of what the check left in the status line.
TEST_F(UpdateCheckTest, LocationWarningForARunDirectoryInATemporaryFolderOrOnTheDesktop) {
    const std::string warning = "建议不要把软件放在C盘或者桌面，可以避免80%的软件异常";
    WriteIndex("1.9", kNotes, "sonavo-2.0", FileAddress("sonavo-2.0"));
    // A home outside the temporary folders, so that only the desktop rule can apply there.
    const auto home = outside_.path() / "home";
    const ScopedVariable homeVariable("HOME", home.string());
    const struct {
        const char* what;
        std::filesystem::path runDirectory;
        bool warned;
    } cases[] = {
        {"below the temporary folder", sandbox_.path() / "run in tmp", true},
        {"in the desktop folder", home / "Desktop" / "Sonavo", true},
        {"beside the desktop folder", home / "Desktop-old" / "Sonavo", false},
        {"elsewhere", RunDir(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::create_directories(c.runDirectory);
        os::SetRunDirectory(text::FromFsPath(c.runDirectory));
        RecordingToolkit tk;
        RunCheck(tk, 1);
        const std::vector<std::string> texts = tk.StatusTexts();
        if (c.warned) {
            EXPECT_EQ(texts, (std::vector<std::string>{kNotesText, warning}));
            EXPECT_TRUE(tk.StatusVisible());
        } else {
            EXPECT_EQ(texts, std::vector<std::string>{kNotesText});
        }
    }
}

class UpdateDownloadTest : public UpdateServerTest {
  protected:
    // A desktop named by the user-dirs file, holding an older launcher of our name.
    std::filesystem::path PrepareDesktop() {
        std::filesystem::create_directories(Home() / ".config");
        WriteFileBytes(Home() / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n");
        const auto desktop = Home() / "桌面";
        std::filesystem::create_directories(desktop);
        WriteFileBytes(desktop / kLauncherName,
                       "[Desktop Entry]\nType=Application\nName=old\nExec=/old/sonavo\n");
        return desktop;
    }
};

TEST_F(UpdateDownloadTest, AcceptedVersionIsStoredVerifiedAndLinkedOnTheDesktop) {
    const auto desktop = PrepareDesktop();
    // Two blocks of the downloader, so that both connections take part.
    const std::string program = NewVersionProgram(1500000);
    Publish("sonavo-2.0", program);
    WriteIndex("2.0", kNotes, "sonavo-2.0", FileAddress("sonavo-2.0"));
    // A file of that name from before is replaced only by the checked new one.
    WriteFileBytes(RunDir() / "sonavo-2.0", "older download");

    RecordingToolkit tk;
    EXPECT_EQ(RunCheck(tk, 0), UpdateOutcome::Stored);

    const auto stored = RunDir() / "sonavo-2.0";
    EXPECT_EQ(ReadFileBytes(stored), program);
    EXPECT_FALSE(std::filesystem::exists(RunDir() / "sonavo-2.0.part"));
    struct stat status {};
    ASSERT_EQ(::stat(stored.c_str(), &status), 0);
    EXPECT_NE(status.st_mode & S_IXUSR, 0u);
    EXPECT_EQ(text::ToUtf8(update::UpdateFilePath()), stored.string());
    EXPECT_GE(RequestsFor("sonavo-2.0.sig"), 1);

    EXPECT_EQ(ReadFileBytes(desktop / kLauncherName), "[Desktop Entry]\n"
                                                      "Type=Application\n"
                                                      "Version=1.0\n"
                                                      "Name=Sonavo下载助手\n"
                                                      "Exec=\"" +
                                                          stored.string() +
                                                          "\"\n"
                                                          "Path=" +
                                                          RunDir().string() +
                                                          "/\n"
                                                          "Icon=application-x-executable\n"
                                                          "Terminal=false\n");
    ASSERT_EQ(::stat((desktop / kLauncherName).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0755u);
    EXPECT_FALSE(std::filesystem::exists(Home() / "Desktop"));

    EXPECT_TRUE(tk.ButtonVisible());
    EXPECT_EQ(tk.ButtonMarker(), "升级");
    EXPECT_EQ(tk.ButtonCaption(), "打开：sonavo-2.0");
    EXPECT_EQ(tk.Status(), "更新结束");

    // 开始更新, the progress reports, then 100 % and 更新结束 twice: at the report of the last
    // piece and at the end report.
    const std::vector<std::string> texts = tk.StatusTexts();
    ASSERT_GE(texts.size(), 8u);
    EXPECT_EQ(texts[0], kNotesText);
    EXPECT_EQ(texts[1], "发现新版本，是否更新\r\n" + kNotesText);
    EXPECT_EQ(texts[2], "开始更新");
    const std::string complete = "已下载：1464.84375kb/1464.84375kb\r\n进度：100%";
    const std::vector<std::string> ending(texts.end() - 4, texts.end());
    EXPECT_EQ(ending, (std::vector<std::string>{complete, "更新结束", complete, "更新结束"}));
    // Every report in between: growing figures of the one total, each written as it should be.
    double lastKb = 0;
    for (auto it = texts.begin() + 3; it != texts.end() - 4; ++it) {
        const std::string prefix = "已下载：";
        ASSERT_EQ(it->rfind(prefix, 0), 0u) << *it;
        const double kb = std::stod(it->substr(prefix.size()));
        EXPECT_GT(kb, lastKb) << *it;
        lastKb = kb;
        const std::string middle = "kb/1464.84375kb\r\n进度：";
        const auto cut = it->find(middle);
        ASSERT_NE(cut, std::string::npos) << *it;
        ASSERT_EQ(it->back(), '%') << *it;
        const double percent = std::stod(it->substr(cut + middle.size()));
        EXPECT_NEAR(percent, kb * 1024 / 1500000 * 100, 1e-6) << *it;
    }
}

TEST_F(UpdateDownloadTest, TheDownloadNeverWaitsForTheWindow) {
    const std::string program = NewVersionProgram(1500000);
    Publish("sonavo-2.0", program);
    WriteIndex("2.0", kNotes, "sonavo-2.0", FileAddress("sonavo-2.0"));
    BusyWindow<RecordingToolkit> tk;
    tk.SetMessageBoxAnswer([](const ConsoleToolkit::MessageRecord&) { return 0; });
    const WorkerHandle check = StartWorkerThread([&tk] { update::CheckForUpdate(tk); });

    // With a progress figure held up by the window, every byte still arrives.
    const auto part = RunDir() / "sonavo-2.0.part";
    const bool arrived = waitFor(
        [&] { return tk.Blocked() && std::filesystem::exists(part) && ReadFileBytes(part) == program; }, 60s);
    tk.Free();
    EXPECT_TRUE(arrived);
    EXPECT_TRUE(check.WaitFor(120s));
    EXPECT_EQ(update::WaitForUpdateDownload(120s), UpdateOutcome::Stored);
    EXPECT_EQ(ReadFileBytes(RunDir() / "sonavo-2.0"), program);
    EXPECT_EQ(tk.Status(), "更新结束");
}

TEST_F(UpdateDownloadTest, FilesThatFailTheirChecksAreRemovedAndNeverLinked) {
    const auto desktop = PrepareDesktop();
    const std::string olderLauncher = ReadFileBytes(desktop / kLauncherName);
    const std::string goodOld = NewVersionProgram(300);
    const struct {
        const char* what;
        std::string bytes;
        bool tampered;
        bool published;
    } cases[] = {
        {"79 bytes", NewVersionProgram(79), false, true},
        {"tampered after signing", NewVersionProgram(5000), true, true},
        {"not on the server (404)", "", false, false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(StaticDir() / "sonavo" / "sonavo-2.0");
        std::filesystem::remove(StaticDir() / "sonavo" / "sonavo-2.0.sig");
        if (c.published) Publish("sonavo-2.0", c.bytes, c.tampered);
        WriteIndex("2.0", kNotes, "sonavo-2.0", FileAddress("sonavo-2.0"));
        // What lies under the file's name stays untouched by a failed update.
        WriteFileBytes(RunDir() / "sonavo-2.0", goodOld);

        RecordingToolkit tk;
        EXPECT_EQ(RunCheck(tk, 0), UpdateOutcome::Failed) << c.what;
        EXPECT_EQ(tk.Status(), kFailureText) << c.what;
        EXPECT_EQ(ReadFileBytes(RunDir() / "sonavo-2.0"), goodOld) << c.what;
        EXPECT_FALSE(std::filesystem::exists(RunDir() / "sonavo-2.0.part")) << c.what;
        EXPECT_EQ(ReadFileBytes(desktop / kLauncherName), olderLauncher) << c.what;
        // There is nothing the button could start.
        EXPECT_FALSE(tk.ButtonVisible()) << c.what;
    }
}

// How the end of an update shows: "更新结束" and, two seconds later, the button that starts the
// new version, only for a file that was stored and verified. A download that breaks off, or a
// file that fails its check, says at once that the update failed: no "更新结束" before it, and
// no button at all. (The file is served as the simulator's audio, whose faults it takes.)
TEST_F(UpdateDownloadTest, OnlyAStoredAndVerifiedUpdateEndsWithTheButton) {
    // One attempt per block: a connection that is cut fails the download at once.
    const net::RetryPolicy retries = net::SegmentedDownloader::DefaultRetryPolicy();
    net::RetryPolicy once = retries;
    once.retries = 0;
    net::SegmentedDownloader::SetDefaultRetryPolicy(once);
    struct Restore {
        net::RetryPolicy policy;
        ~Restore() { net::SegmentedDownloader::SetDefaultRetryPolicy(policy); }
    } restore{retries};

    const std::string program = NewVersionProgram(1500000);
    WriteFileBytes(sandbox_.path() / "program", program);
    const struct {
        const char* what;
        const char* trackId;
        const char* fault; // the simulator's fault for the file, "" for none
        bool tampered;     // the signature is another file's
        UpdateOutcome outcome;
    } cases[] = {
        {"download cut off", "9001", "reset", false, UpdateOutcome::Failed},
        {"signature does not verify", "9002", "", true, UpdateOutcome::Failed},
        {"stored and verified", "9003", "", false, UpdateOutcome::Stored},
    };
    nlohmann::json tracks = nlohmann::json::array();
    std::filesystem::create_directories(StaticDir() / "audio");
    for (const auto& c : cases) {
        nlohmann::json track = {{"trackId", c.trackId}, {"file", (sandbox_.path() / "program").string()}};
        if (*c.fault) track["fault"] = c.fault;
        tracks.push_back(track);
        const auto signedFile = sandbox_.path() / (std::string(c.trackId) + ".signed");
        WriteFileBytes(signedFile, c.tampered ? program + "\n" : program);
        ASSERT_TRUE(RunShell("openssl pkeyutl -sign -rawin -inkey " + Quote(key_) + " -in " +
                             Quote(signedFile) + " -out " +
                             Quote(StaticDir() / "audio" / (std::string(c.trackId) + ".m4a.sig"))));
    }
    SimOptions options;
    options.staticDir = StaticDir();
    options.catalogueJson = nlohmann::json{{"tracks", tracks}}.dump();
    sim_ = std::make_unique<SimServer>(options);
    sim_->useAsPlatform();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(RunDir() / "sonavo-2.0");
        WriteIndex("2.0", kNotes, "sonavo-2.0", sim_->baseUrl() + "audio/" + c.trackId + ".m4a");
        RecordingToolkit tk;
        ASSERT_EQ(RunCheck(tk, 0), c.outcome);
        const std::vector<RecordingToolkit::Shown> shown = tk.Timeline();
        auto times = [&shown](const std::string& what) {
            return std::count_if(shown.begin(), shown.end(), [&](const auto& s) { return s.what == what; });
        };
        if (c.outcome == UpdateOutcome::Failed) {
            EXPECT_EQ(times("更新结束"), 0) << "更新结束 shown before the failure";
            EXPECT_EQ(times(RecordingToolkit::kButtonShown), 0) << "the button was shown";
            // Said once, and left standing.
            EXPECT_EQ(times(kFailureText), 1);
            EXPECT_EQ(tk.Status(), kFailureText);
            EXPECT_FALSE(tk.ButtonVisible());
            EXPECT_FALSE(std::filesystem::exists(RunDir() / "sonavo-2.0"));
            continue;
        }
        EXPECT_EQ(times(kFailureText), 0);
        auto first = [&shown](const std::string& what) {
            return std::find_if(shown.begin(), shown.end(), [&](const auto& s) { return s.what == what; });
        };
        const auto ended = first("更新结束");
        const auto button = first(RecordingToolkit::kButtonShown);
        ASSERT_TRUE(ended != shown.end() && button != shown.end());
        EXPECT_GE(button->at - ended->at, 2s) << "the button follows 更新结束 after two seconds";
        EXPECT_TRUE(tk.ButtonVisible());
        EXPECT_EQ(tk.ButtonMarker(), "升级");
        EXPECT_EQ(tk.ButtonCaption(), "打开：sonavo-2.0");
        EXPECT_EQ(tk.Status(), "更新结束");
        EXPECT_EQ(ReadFileBytes(RunDir() / "sonavo-2.0"), program);
    }
}

// Links planted at the update file's names (pointing out of the run directory) never carry a
// byte there, nor its mode: each is replaced by the checked file of the update's own.
TEST_F(UpdateDownloadTest, LinksAtTheUpdateFilesNamesAreReplaced) {
    const std::string program = NewVersionProgram();
    Publish("sonavo-2.0", program);
    WriteIndex("2.0", kNotes, "sonavo-2.0", FileAddress("sonavo-2.0"));
    const auto victim = sandbox_.path() / "victim";
    const auto stored = RunDir() / "sonavo-2.0";
    const auto part = RunDir() / "sonavo-2.0.part";
    for (const auto& planted : {part, stored}) {
        SCOPED_TRACE(planted.filename().string());
        std::filesystem::remove(stored);
        std::filesystem::remove(part);
        WriteFileBytes(victim, "outside");
        std::filesystem::permissions(victim, std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::owner_write);
        std::filesystem::create_symlink(victim, planted);
        RecordingToolkit tk;
        EXPECT_EQ(RunCheck(tk, 0), UpdateOutcome::Stored);
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(stored)));
        EXPECT_EQ(ReadFileBytes(stored), program);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(part)));
        EXPECT_TRUE(ReadFileBytes(victim) == "outside") << "written through the link";
        EXPECT_EQ(std::filesystem::status(victim).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
}

TEST_F(UpdateDownloadTest, FileNamesWithFoldersAreRefusedBeforeAnyDownload) {
    Publish("sonavo-2.0", NewVersionProgram());
    const std::string names[] = {"../escaped", "sub/sonavo", "..\\\\sonavo", ".."};
    for (const std::string& name : names) {
        WriteIndex("2.0", kNotes, name, FileAddress("sonavo-2.0"));
        RecordingToolkit tk;
        EXPECT_EQ(RunCheck(tk, 0), UpdateOutcome::Failed) << name;
        EXPECT_EQ(tk.Status(), kFailureText) << name;
        EXPECT_EQ(update::UpdateFilePath(), "") << name;
        EXPECT_FALSE(tk.ButtonVisible()) << name;
    }
    EXPECT_EQ(RequestsFor("sonavo-2.0"), 0);
    EXPECT_FALSE(std::filesystem::exists(RunDir().parent_path() / "escaped"));
    EXPECT_FALSE(std::filesystem::exists(RunDir().parent_path() / "escaped.part"));
    EXPECT_FALSE(std::filesystem::exists(RunDir() / "sub"));
    // Only the run directory was written to: it is still empty.
    EXPECT_TRUE(std::filesystem::is_empty(RunDir()));
}

TEST_F(UpdateDownloadTest, WithoutAFileNameTheAddressNamesTheFile) {
    Publish("sonavo-2.1", NewVersionProgram());
    WriteIndex("2.1", kNotes, std::nullopt, FileAddress("sonavo-2.1"));
    RecordingToolkit tk;
    EXPECT_EQ(RunCheck(tk, 0), UpdateOutcome::Stored);
    EXPECT_EQ(ReadFileBytes(RunDir() / "sonavo-2.1"), NewVersionProgram());
    EXPECT_EQ(tk.ButtonCaption(), "打开：sonavo-2.1");
}

class StartNewVersionTest : public UpdateServerTest {
  protected:
    // Downloads and stores the new version through the check, as a user's OK does.
    void StoreNewVersion(RecordingToolkit& tk) {
        Publish("sonavo-2.0", NewVersionProgram());
        WriteIndex("2.0", kNotes, "sonavo-2.0", FileAddress("sonavo-2.0"));
        ASSERT_EQ(RunCheck(tk, 0), UpdateOutcome::Stored);
        // The downloader closes the file just after its end report. A child forked before that
        // would keep it open for writing, and a file open for writing cannot be started.
        const auto stored = std::filesystem::canonical(RunDir() / "sonavo-2.0");
        ASSERT_TRUE(waitFor([&] { return !OpenInThisProcess(stored); }, 10s));
    }

    static bool OpenInThisProcess(const std::filesystem::path& file) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
            std::error_code ignored;
            if (std::filesystem::read_symlink(entry.path(), ignored) == file) return true;
        }
        return false;
    }
};

TEST_F(StartNewVersionTest, WithoutTheUpgradeMarkerTheClickDoesNothing) {
    RecordingToolkit tk;
    StoreNewVersion(tk);
    const std::size_t written = tk.StatusTexts().size();
    tk.Write(MainControl(names::kOpenNewVersion), Prop::Marker, "其他"_gbk);
    update::StartNewVersion(tk);
    EXPECT_EQ(tk.StatusTexts().size(), written);
    EXPECT_FALSE(std::filesystem::exists(StartedMarker()));
}

TEST_F(StartNewVersionTest, AFileThatIsChangedOrGoneIsNotStartedAndTheProgramGoesOn) {
    RecordingToolkit tk;
    StoreNewVersion(tk);
    const auto stored = RunDir() / "sonavo-2.0";
    const struct {
        const char* what;
        std::function<void()> change;
    } cases[] = {
        {"changed after the download", [&] { WriteFileBytes(stored, NewVersionProgram() + "\nrm -rf ~\n"); }},
        {"removed after the download", [&] { std::filesystem::remove(stored); }},
    };
    for (const auto& c : cases) {
        c.change();
        tk.WriteText(MainControl(names::kUpdateStatus), "");
        const auto before = std::chrono::steady_clock::now();
        update::StartNewVersion(tk); // returns: the program goes on running
        EXPECT_GE(std::chrono::steady_clock::now() - before, 1s) << "at least one wait of a second";
        EXPECT_EQ(tk.Status(), kFailureText) << c.what;
        DelayWithMessages(tk, 300, 0);
        EXPECT_FALSE(std::filesystem::exists(StartedMarker())) << c.what;
    }
}

// Connections to the port complete in the kernel's backlog and then hear nothing, as from a
// server that has stalled: nothing ever accepts them.
class SilentPort {
  public:
    explicit SilentPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // The simulator's connections in TIME-WAIT still hold the port; they were made with
        // SO_REUSEPORT (cpp-httplib's default), so this socket needs it too.
        const int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(fd_, 64) == 0;
    }
    ~SilentPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    bool ok() const { return ok_; }

  private:
    int fd_;
    bool ok_ = false;
};

// The signature was checked when the download ended; the click starts the file on that check
// alone, so a server that is gone, stalls or no longer has the signature changes nothing, and
// the window's thread never waits for the network.
TEST_F(StartNewVersionTest, StartingNeedsNeitherTheServerNorTheNetwork) {
    const struct {
        const char* what;
        bool serverRuns;     // the simulator goes on serving, without the signature
        bool portHeldSilent; // the simulator's port accepts and never answers
    } cases[] = {
        {"signature gone from the server", true, false},
        {"server gone", false, false},
        {"server stalls", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(StartedMarker());
        SimOptions options;
        options.staticDir = StaticDir();
        sim_ = std::make_unique<SimServer>(options);
        sim_->useAsPlatform();
        RecordingToolkit tk;
        StoreNewVersion(tk);
        const std::string host = sim_->host();
        const int port = std::stoi(host.substr(host.rfind(':') + 1));
        std::filesystem::remove(StaticDir() / "sonavo" / "sonavo-2.0.sig");
        sim_->clearRequests();
        std::unique_ptr<SilentPort> silent;
        if (!c.serverRuns) {
            // The simulator's CA file goes with it; a copy keeps the client trying the server.
            const auto ca = sandbox_.path() / "ca.pem";
            std::filesystem::copy_file(sim_->caFile(), ca, std::filesystem::copy_options::overwrite_existing);
            ::setenv("SONAVO_CA_FILE", ca.c_str(), 1);
            sim_.reset();
        }
        if (c.portHeldSilent) {
            silent = std::make_unique<SilentPort>(port);
            ASSERT_TRUE(silent->ok()) << "cannot hold port " << port;
        }

        const auto before = std::chrono::steady_clock::now();
        EXPECT_EXIT(update::StartNewVersion(tk), ::testing::ExitedWithCode(0), "");
        const auto elapsed = std::chrono::steady_clock::now() - before;
        // Its own waits take 5 s; a signature request to a stalled server alone takes 15 s.
        EXPECT_LT(elapsed, 12s) << "the click waited for the network";
        EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(StartedMarker()); }, 20s))
            << "the verified file was not started";
        if (sim_) {
            EXPECT_EQ(RequestsFor("sonavo-2.0.sig"), 0) << "the signature was fetched again";
        }
    }
}

// What is started is exactly the file checked when the download ended: another file under its
// name is refused even when it is signed with the release key and the server now offers that
// file's signature. (In a child: a file that is started ends the program.)
TEST_F(StartNewVersionTest, AnotherSignedFileUnderItsNameIsNotStarted) {
    RecordingToolkit tk;
    StoreNewVersion(tk);
    const std::string other = NewVersionProgram(6000);
    Publish("sonavo-2.0", other); // the server's file and signature now are another release's
    const auto swapped = RunDir() / "swapped";
    WriteFileBytes(swapped, other);
    std::filesystem::permissions(swapped, std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    std::filesystem::rename(swapped, RunDir() / "sonavo-2.0");
    EXPECT_EXIT(
        {
            update::StartNewVersion(tk);
            std::_Exit(tk.Status() == kFailureText ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_FALSE(waitFor([&] { return std::filesystem::exists(StartedMarker()); }, 500ms));
}

TEST_F(StartNewVersionTest, AVerifiedFileIsStartedAndTheProgramEndsAfterItsWaits) {
    RecordingToolkit tk;
    StoreNewVersion(tk);
    std::filesystem::permissions(RunDir() / "sonavo-2.0", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::remove);
    const auto before = std::chrono::steady_clock::now();
    // In a child process: the program ends there.
    EXPECT_EXIT(update::StartNewVersion(tk), ::testing::ExitedWithCode(0), "");
    const auto elapsed = std::chrono::steady_clock::now() - before;
    // One second for the file, one before hiding the window, three before the end.
    EXPECT_GE(elapsed, 4500ms);
    EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(StartedMarker()); }, 20s))
        << "the new version was started (and made executable first)";
    EXPECT_EQ(ReadFileBytes(StartedMarker()), "started\n");
}

// The start waits for the download to have ended, not for the file to be free of locks: a lock
// that another holder keeps on the stored file (a second copy of the program, a scanner) never
// holds it up for good.
TEST_F(StartNewVersionTest, ALockHeldElsewhereOnTheStoredFileDoesNotHoldUpTheStart) {
    RecordingToolkit tk;
    StoreNewVersion(tk);
    const std::string stored = (RunDir() / "sonavo-2.0").string();
    const os::FileLock held(os::FileDescriptor(::open(stored.c_str(), O_RDONLY | O_CLOEXEC)));
    ASSERT_TRUE(held.locked());
    // In a child process: the program ends there, or the alarm ends a wait that never ends.
    EXPECT_EXIT(
        {
            ::alarm(20);
            update::StartNewVersion(tk);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(StartedMarker()); }, 20s));
}

} // namespace
} // namespace sonavo::test
