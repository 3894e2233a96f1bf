// Shared pieces of the MP3 tests: a console toolkit that keeps every caption of 选择框_mp3,
// and a fixture with a run directory, a signing key and sonavo-sim as the tool server.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mp3/encoder_installer.h"
#include "os/environment.h"
#include "support/encoder_archive.h"
#include "support/sim_server.h"
#include "support/test_fixtures.h"
#include "text/encoding.h"
#include "toolkit/console_toolkit.h"
#include "toolkit/main_window_layout.h"
#include "toolkit/mp3_window.h"
#include "toolkit/worker_thread.h"

namespace sonavo::test {

namespace fs = std::filesystem;

// The console toolkit, remembering every caption written to 选择框_mp3 (as UTF-8, in order).
class CaptionRecorder : public ConsoleToolkit {
  public:
    CaptionRecorder() : ConsoleToolkit(MainWindowSpec(os::PlatformHost())) {
        SetLogStream(nullptr);
        SetMessageStream(nullptr);
    }

    void Write(const ControlRef& control, Prop prop, const std::string& value) override {
        if (prop == Prop::Text && control.name == mp3Box_.name && control.window == mp3Box_.window) {
            std::lock_guard lock(mutex_);
            captions_.push_back(text::ToUtf8(value));
        }
        ConsoleToolkit::Write(control, prop, value);
    }

    std::vector<std::string> Captions() const {
        std::lock_guard lock(mutex_);
        return captions_;
    }
    std::string LastCaption() const {
        std::lock_guard lock(mutex_);
        return captions_.empty() ? std::string() : captions_.back();
    }
    void SetMp3(bool ticked) { WriteChecked(mp3Box_, ticked); }
    void SetKeepM4a(bool ticked) { WriteChecked(MainControl(names::kKeepM4aBox), ticked); }

  private:
    const ControlRef mp3Box_ = MainControl(names::kMp3Box);
    mutable std::mutex mutex_;
    std::vector<std::string> captions_;
};

// The longest any single installation or conversion may take here before the test gives up.
inline constexpr std::chrono::seconds kRunBound{90};

class EncoderServerTest : public ::testing::Test {
  protected:
    EncoderServerTest() : key_(MakeSigningKey(keys_.path())) {
        fs::create_directories(StaticDir() / "tool");
        os::SetRunDirectory(text::FromUtf8(runDir_.str()));
        ::setenv("SONAVO_RELEASE_KEY", key_.publicKey.c_str(), 1);
    }
    ~EncoderServerTest() override { ::unsetenv("SONAVO_RELEASE_KEY"); }

    // Starts sonavo-sim serving StaticDir() and points the tool server at it.
    void StartServer(SimOptions options = {}) {
        options.staticDir = StaticDir();
        sim_ = std::make_unique<SimServer>(options);
        sim_->useAsPlatform();
    }

    fs::path StaticDir() const { return work_.path() / "static"; }
    fs::path Served() const { return StaticDir() / "tool" / "ffmpeg.zip"; }
    fs::path Work() const { return work_.path(); }
    const fs::path& RunDir() const { return runDir_.path(); }
    fs::path Bin() const { return runDir_.path() / "data" / "bin"; }
    fs::path Encoder() const { return Bin() / "ffmpeg"; }
    const SigningKey& Key() const { return key_; }
    SimServer& Sim() const { return *sim_; }

    // Requests whose target is exactly that path.
    std::vector<SimRequest> RequestsFor(const std::string& target) const {
        std::vector<SimRequest> found;
        for (const SimRequest& request : sim_->requests())
            if (request.target == target) found.push_back(request);
        return found;
    }

    // Runs the installer on a worker thread, as its starters do; false when it did not end.
    static bool Install(CaptionRecorder& tk,
                        std::chrono::milliseconds stallLimit = mp3::kDownloadStallLimit) {
        const WorkerHandle worker =
            StartWorkerThread([&tk, stallLimit] { (void)jobs::InstallEncoderInWindow(tk, stallLimit); });
        return worker.WaitFor(kRunBound);
    }

    // Files below the folder, relative, sorted.
    static std::vector<std::string> FilesBelow(const fs::path& folder) {
        std::vector<std::string> files;
        if (!fs::exists(folder)) return files;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (!entry.is_directory()) files.push_back(entry.path().lexically_relative(folder).string());
        std::sort(files.begin(), files.end());
        return files;
    }

    static bool IsExecutable(const fs::path& path) {
        struct stat status {};
        return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
               (status.st_mode & S_IXUSR) != 0;
    }

  private:
    SandboxDir keys_;
    SandboxDir work_;
    SandboxDir runDir_;
    SigningKey key_;
    std::unique_ptr<SimServer> sim_;
};

} // namespace sonavo::test
