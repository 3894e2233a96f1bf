// The update server on sonavo-sim (a static folder with index.json, the program file and its
// signature), a release key pair made with openssl, a sandbox run directory and a sandbox
// home whose desktop folder receives the launcher.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>

#include "os/environment.h"
#include "support/sim_server.h"
#include "support/test_fixtures.h"
#include "support/update_session.h"
#include "text/encoding.h"
#include "toolkit/console_toolkit.h"
#include "toolkit/main_window_layout.h"
#include "toolkit/worker_thread.h"
#include "update/update_check.h"
#include "update/update_download.h"

namespace sonavo::test {

using namespace text::literals;
using namespace std::chrono_literals;

inline std::string Quote(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

inline bool RunShell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Sets an environment variable for the test's lifetime and puts the old value back.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedVariable() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// A fresh folder outside the temporary folders (/tmp, /var/tmp, $TMPDIR), removed at the end:
// a program run from a temporary folder is warned about its place, and that warning would add
// itself to every check of the status line. Made beside the test program, else in the home
// folder the tests were started with.
class FolderOutsideTemp {
  public:
    FolderOutsideTemp() {
        std::error_code error;
        std::vector<std::filesystem::path> candidates = {
            std::filesystem::read_symlink("/proc/self/exe", error).parent_path()};
        if (const char* home = std::getenv("HOME")) candidates.emplace_back(home);
        // The account's own home, for tests that point HOME into their sandbox.
        if (const passwd* account = ::getpwuid(::getuid()); account && account->pw_dir)
            candidates.emplace_back(account->pw_dir);
        for (const auto& candidate : candidates) {
            if (candidate.empty() || !candidate.is_absolute() || IsTemporary(candidate)) continue;
            std::string pattern = (candidate / "sonavo-run-XXXXXX").string();
            if (::mkdtemp(pattern.data())) {
                path_ = pattern;
                return;
            }
        }
        throw std::runtime_error("no writable folder outside the temporary folders");
    }
    ~FolderOutsideTemp() {
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    FolderOutsideTemp(const FolderOutsideTemp&) = delete;
    FolderOutsideTemp& operator=(const FolderOutsideTemp&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    static bool IsTemporary(const std::filesystem::path& folder) {
        std::error_code error;
        const std::string path = std::filesystem::weakly_canonical(folder, error).string() + "/";
        std::vector<std::string> roots = {"/tmp", "/var/tmp",
                                          std::filesystem::temp_directory_path(error).string()};
        if (const char* tmpdir = std::getenv("TMPDIR")) roots.emplace_back(tmpdir);
        for (const std::string& root : roots) {
            const std::string canonical = std::filesystem::weakly_canonical(root, error).string();
            if (!root.empty() && path.starts_with(canonical == "/" ? canonical : canonical + "/"))
                return true;
        }
        return false;
    }

    std::filesystem::path path_;
};

// The console toolkit, keeping every text written into the update status line.
class RecordingToolkit : public ConsoleToolkit {
  public:
    RecordingToolkit() : ConsoleToolkit(MainWindowSpec(os::PlatformHost())) {
        SetLogStream(nullptr);
        SetMessageStream(nullptr);
    }
    void Write(const ControlRef& control, Prop prop, const std::string& value) override {
        ConsoleToolkit::Write(control, prop, value);
        const auto now = std::chrono::steady_clock::now();
        if (prop == Prop::Text && control.name == text::FromUtf8(names::kUpdateStatus)) {
            std::lock_guard lock(mutex_);
            statusTexts_.push_back(value);
            shown_.push_back({text::ToUtf8(value), now});
        }
        if (prop == Prop::Visible && value == "1" && control.name == text::FromUtf8(names::kOpenNewVersion)) {
            std::lock_guard lock(mutex_);
            shown_.push_back({kButtonShown, now});
        }
    }
    // What the update display showed, in order: each status text (UTF-8) and kButtonShown
    // whenever the open-new-version button was made visible, with the moment.
    static constexpr const char* kButtonShown = "(the open-new-version button is shown)";
    struct Shown {
        std::string what;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<Shown> Timeline() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    // UTF-8 copies of the status texts, in the order written.
    std::vector<std::string> StatusTexts() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> utf8;
        for (const auto& gbk : statusTexts_)
            utf8.push_back(text::ToUtf8(gbk));
        return utf8;
    }
    std::string Status() { return text::ToUtf8(ReadText(MainControl(names::kUpdateStatus))); }
    bool StatusVisible() { return Read(MainControl(names::kUpdateStatus), Prop::Visible) == "1"; }
    std::string VersionLine() { return text::ToUtf8(ReadText(MainControl(names::kVersionLine))); }
    std::string ButtonCaption() { return text::ToUtf8(ReadText(MainControl(names::kOpenNewVersion))); }
    std::string ButtonMarker() {
        return text::ToUtf8(Read(MainControl(names::kOpenNewVersion), Prop::Marker));
    }
    bool ButtonVisible() { return Read(MainControl(names::kOpenNewVersion), Prop::Visible) == "1"; }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> statusTexts_;
    std::vector<Shown> shown_;
};

inline const std::string kFailureText = "抱歉，自动更新失败，请到官网下载，下载后，把文件复制到当前目录";
inline const std::string kLauncherName = "Sonavo下载助手.desktop";

// A small "new version": a shell script that appends a line to $SONAVO_TEST_STARTED, padded
// with comment lines to the given size (at least its code's length).
inline std::string NewVersionProgram(std::size_t size = 4000) {
    std::string program = "#!/bin/sh\necho started >> \"$SONAVO_TEST_STARTED\"\nexit 0\n";
    while (program.size() < size) {
        const std::size_t room = size - program.size();
        if (room == 1) {
            program += "\n";
        } else {
            program += "#" + std::string(std::min<std::size_t>(room - 2, 70), 'x') + "\n";
        }
    }
    return program;
}

class UpdateServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(StaticDir() / "sonavo");
        std::filesystem::create_directories(RunDir());
        std::filesystem::create_directories(Home());
        key_ = sandbox_.path() / "release.key";
        publicKey_ = sandbox_.path() / "release.pub";
        ASSERT_TRUE(RunShell("openssl genpkey -algorithm ed25519 -out " + Quote(key_)));
        ASSERT_TRUE(RunShell("openssl pkey -in " + Quote(key_) + " -pubout -out " + Quote(publicKey_)));

        SimOptions options;
        options.staticDir = StaticDir();
        sim_ = std::make_unique<SimServer>(options);
        sim_->useAsPlatform();
        variables_.push_back(std::make_unique<ScopedVariable>("SONAVO_UPDATE_FOLDER", "sonavo"));
        variables_.push_back(std::make_unique<ScopedVariable>("SONAVO_RELEASE_KEY", publicKey_.string()));
        variables_.push_back(std::make_unique<ScopedVariable>("HOME", Home().string()));
        variables_.push_back(std::make_unique<ScopedVariable>("XDG_CONFIG_HOME", std::nullopt));
        variables_.push_back(
            std::make_unique<ScopedVariable>("SONAVO_TEST_STARTED", StartedMarker().string()));
        os::SetRunDirectory(text::FromFsPath(RunDir()));
    }

    std::filesystem::path StaticDir() const { return sandbox_.path() / "static"; }
    // Outside the temporary folders, so that no location warning joins the status texts.
    std::filesystem::path RunDir() const { return outside_.path() / "run"; }
    std::filesystem::path Home() const { return sandbox_.path() / "home"; }
    std::filesystem::path Desktop() const { return Home() / "Desktop"; }
    std::filesystem::path StartedMarker() const { return sandbox_.path() / "started"; }
    std::string FileAddress(const std::string& name) const { return sim_->baseUrl() + "sonavo/" + name; }

    // Publishes a file under static/sonavo/ with its signature; tampered changes one byte
    // after signing.
    void Publish(const std::string& name, const std::string& bytes, bool tampered = false) {
        const auto file = StaticDir() / "sonavo" / name;
        WriteFileBytes(file, bytes);
        ASSERT_TRUE(RunShell("openssl pkeyutl -sign -rawin -inkey " + Quote(key_) + " -in " + Quote(file) +
                             " -out " + Quote(file.string() + ".sig")));
        if (tampered) {
            std::string changed = bytes;
            changed[changed.size() / 2] ^= 0x01;
            WriteFileBytes(file, changed);
        }
    }

    // index.json with the members that are given (UTF-8 values).
    void WriteIndex(const std::optional<std::string>& version, const std::string& notes,
                    const std::optional<std::string>& fileName, const std::optional<std::string>& address) {
        std::string json = "{";
        auto member = [&json](const std::string& key, const std::string& value) {
            if (json.size() > 1) json += ",";
            json += "\"" + key + "\":\"" + value + "\"";
        };
        if (version) member("版本", *version);
        member("更新说明", notes);
        if (fileName) member("文件名", *fileName);
        if (address) member("下载地址", *address);
        json += "}";
        WriteFileBytes(StaticDir() / "sonavo" / "index.json", json);
    }

    // CheckForUpdate on a worker thread of its own, its box answered with `answer`; waits
    // for the check and for a download it started.
    update::UpdateOutcome RunCheck(RecordingToolkit& tk, int answer) {
        tk.SetMessageBoxAnswer([answer](const ConsoleToolkit::MessageRecord&) { return answer; });
        const WorkerHandle check = StartWorkerThread([&tk] { update::CheckForUpdate(tk); });
        EXPECT_TRUE(check.WaitFor(120s));
        return update::WaitForUpdateDownload(120s);
    }

    // Requests for a path below /sonavo/.
    int RequestsFor(const std::string& name) const {
        int count = 0;
        for (const SimRequest& request : sim_->requests()) {
            if (request.target.rfind("/sonavo/" + name, 0) == 0) ++count;
        }
        return count;
    }

    SandboxDir sandbox_;
    FolderOutsideTemp outside_;
    std::filesystem::path key_, publicKey_;
    std::unique_ptr<SimServer> sim_;
    std::vector<std::unique_ptr<ScopedVariable>> variables_;
};

} // namespace sonavo::test
