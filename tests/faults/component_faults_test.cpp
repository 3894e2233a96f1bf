// The update download and the encoder installation under the simulator's faults, a tampered
// signature and a full disk: the status line or the check box caption says it failed, a file
// of the target's name stays as it was, no partial file is left, and the next download works.
#include "faults/local_faults.h"
#include "support/sim_job_fixture.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>

#include "mp3/encoder_installer.h"
#include "mp3/mp3_conversion.h"
#include "net/segmented_downloader.h"
#include "support/encoder_archive.h"
#include "support/sim_server.h"
#include "support/update_session.h"
#include "toolkit/mp3_window.h"
#include "toolkit/worker_thread.h"
#include "update/update_download.h"

namespace sonavo::test {
namespace {

using nlohmann::json;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// Two blocks of the downloader's 1 MiB, so that ranges matter.
constexpr std::size_t kProgramSize = 1536 * 1024;

std::string ProgramBytes() {
    std::string bytes = "#!/bin/sh\nexit 0\n";
    bytes.reserve(kProgramSize);
    for (std::size_t i = 0; bytes.size() < kProgramSize; ++i)
        bytes += "#" + std::to_string(i * 7919) + "\n";
    bytes.resize(kProgramSize);
    return bytes;
}

const std::string kUpdateFailed = "抱歉，自动更新失败，请到官网下载，下载后，把文件复制到当前目录";

// Every simulator fault mode; "stall" (the downloader's 60 s) has its own test.
const std::vector<std::string> kModes = {
    "404",    "500",       "reset",        "empty",      "not-json", "missing-fields",
    "no-src", "no-length", "ignore-range", "short-range"};

// What must come of a download of that mode: true stored, false failed, nullopt either (as
// long as what is stored is exactly the signed file).
std::optional<bool> ExpectedStored(const std::string& mode) {
    if (mode == "not-json" || mode == "missing-fields" || mode == "no-src") return true; // JSON-only modes
    if (mode == "no-length" || mode == "ignore-range") return std::nullopt;
    return false;
}

// Served as the simulator's audio file of a catalogue track, whose fault the catalogue sets,
// with its signature beside it in the static folder (".m4a.sig" is not an audio path).
class UpdateFaultTest : public ::testing::Test {
  protected:
    UpdateFaultTest() : key_(MakeSigningKey(work_.path())), program_(ProgramBytes()) {
        fs::create_directories(work_.path() / "static" / "audio");
        fs::create_directories(work_.path() / "home");
        WriteFileBytes(ProgramFile(), program_);
        ::setenv("SONAVO_RELEASE_KEY", key_.publicKey.c_str(), 1);
        ::setenv("HOME", (work_.path() / "home").c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    ~UpdateFaultTest() override { ::unsetenv("SONAVO_RELEASE_KEY"); }

    fs::path ProgramFile() const { return work_.path() / "program.bin"; }

    // Tracks 9000 + row carry the program with the row's fault; 9999 is clean. A tampered row
    // gets the signature of other bytes.
    void StartSim(const std::vector<std::string>& faults, const std::vector<bool>& tampered,
                  int stallSeconds = 0) {
        const fs::path goodSig = work_.path() / "good.sig";
        const fs::path badSig = work_.path() / "bad.sig";
        SignFile(key_, ProgramFile());
        fs::rename(ProgramFile().string() + ".sig", goodSig);
        const fs::path other = work_.path() / "other.bin";
        std::string changed = program_;
        changed[changed.size() / 2] ^= 0x01;
        WriteFileBytes(other, changed);
        SignFile(key_, other);
        fs::rename(other.string() + ".sig", badSig);

        json tracks = json::array();
        auto add = [&](const std::string& id, const std::string& fault, bool bad) {
            json track = {{"trackId", id}, {"file", ProgramFile().string()}};
            if (!fault.empty()) track["fault"] = fault;
            tracks.push_back(track);
            fs::copy_file(bad ? badSig : goodSig, work_.path() / "static" / "audio" / (id + ".m4a.sig"),
                          fs::copy_options::overwrite_existing);
        };
        for (std::size_t i = 0; i < faults.size(); ++i)
            add(std::to_string(9000 + i), faults[i], tampered[i]);
        add("9999", "", false);
        SimOptions options;
        options.catalogueJson = json{{"tracks", tracks}}.dump();
        options.staticDir = work_.path() / "static";
        options.stallSeconds = stallSeconds;
        sim_ = std::make_unique<SimServer>(options);
        sim_->useAsPlatform();
        os::SetRunDirectory(text::FromUtf8(runDir_.str()));
    }

    struct UpdateRun {
        update::UpdateOutcome outcome = update::UpdateOutcome::Running;
        std::string status; // UTF-8
    };

    // StartUpdateDownload on a worker thread, as the update check calls it, then the end of the
    // download, each bounded.
    UpdateRun Download(const std::string& trackId, const std::string& fileName, std::chrono::seconds limit) {
        const std::string address = text::FromUtf8(sim_->baseUrl() + "audio/" + trackId + ".m4a");
        auto toolkit = tk_;
        const WorkerHandle worker = StartWorkerThread([toolkit, address, fileName] {
            update::StartUpdateDownload(*toolkit, address, text::FromUtf8(fileName));
        });
        UpdateRun run;
        if (!worker || !worker.WaitFor(limit)) return run;
        run.outcome = update::WaitForUpdateDownload(limit);
        run.status = text::ToUtf8(tk_->ReadText(MainControl(names::kUpdateStatus)));
        return run;
    }

    void ExpectCleanDownloadStored() {
        fs::remove(runDir_.path() / "clean.bin");
        const UpdateRun next = Download("9999", "clean.bin", kJobLimit);
        EXPECT_EQ(next.outcome, update::UpdateOutcome::Stored) << next.status;
        EXPECT_EQ(ReadFileBytes(runDir_.path() / "clean.bin"), program_);
    }

    SandboxDir work_, runDir_;
    SigningKey key_;
    std::string program_;
    std::unique_ptr<SimServer> sim_;
    // Outlives every download: the downloader's threads report to it after the start returns.
    std::shared_ptr<ConsoleToolkit> tk_ =
        std::make_shared<ConsoleToolkit>(MainWindowSpec(os::PlatformHost()));
};

TEST_F(UpdateFaultTest, EveryServerFaultAndATamperedSignature) {
    std::vector<std::string> faults = kModes;
    std::vector<bool> tampered(faults.size(), false);
    faults.push_back("");
    tampered.push_back(true);
    StartSim(faults, tampered);
    tk_->SetLogStream(nullptr);
    tk_->SetMessageStream(nullptr);

    for (std::size_t i = 0; i < faults.size(); ++i) {
        const std::string row = tampered[i] ? "tampered signature" : faults[i];
        SCOPED_TRACE("update download x " + row);
        const std::string name = "new-" + std::to_string(i) + ".bin";
        const std::string good = "the version installed last month";
        WriteFileBytes(runDir_.path() / name, good);

        const UpdateRun run = Download(std::to_string(9000 + i), name, kJobLimit);
        ASSERT_NE(run.outcome, update::UpdateOutcome::Running) << "the download did not end";
        const std::optional<bool> expected =
            tampered[i] ? std::optional<bool>(false) : ExpectedStored(faults[i]);
        const bool stored = run.outcome == update::UpdateOutcome::Stored;
        if (expected) {
            EXPECT_EQ(stored, *expected) << run.status;
        }
        std::printf("update download x %s: %s\n", row.c_str(), stored ? "stored" : "failed");
        if (stored) {
            EXPECT_EQ(ReadFileBytes(runDir_.path() / name), program_);
            EXPECT_EQ(run.status, "更新结束");
        } else {
            EXPECT_EQ(run.outcome, update::UpdateOutcome::Failed);
            EXPECT_EQ(run.status, kUpdateFailed);
            EXPECT_EQ(ReadFileBytes(runDir_.path() / name), good);
        }
        EXPECT_THAT(TemporaryLeftovers(runDir_.path()), IsEmpty());
        if (!stored) ExpectCleanDownloadStored();
    }
}

// The downloader gives a silent server 60 s; the simulator keeps silent for 100 s. One stall,
// not one per retry: the time-out is what this is about.
TEST_F(UpdateFaultTest, StalledDownloadEndsAtTheDownloaderTimeOut) {
    const net::RetryPolicy before = net::SegmentedDownloader::DefaultRetryPolicy();
    net::RetryPolicy once = before;
    once.retries = 0;
    net::SegmentedDownloader::SetDefaultRetryPolicy(once);
    struct Restore {
        net::RetryPolicy policy;
        ~Restore() { net::SegmentedDownloader::SetDefaultRetryPolicy(policy); }
    } restore{before};
    StartSim({"stall"}, {false}, 100);
    tk_->SetLogStream(nullptr);
    tk_->SetMessageStream(nullptr);
    const std::string good = "the version installed last month";
    WriteFileBytes(runDir_.path() / "new.bin", good);
    const UpdateRun run = Download("9000", "new.bin", std::chrono::seconds(90));
    EXPECT_EQ(run.outcome, update::UpdateOutcome::Failed) << "the download did not end at its time-out";
    if (run.outcome == update::UpdateOutcome::Running) return;
    EXPECT_EQ(run.status, kUpdateFailed);
    EXPECT_EQ(ReadFileBytes(runDir_.path() / "new.bin"), good);
    EXPECT_THAT(TemporaryLeftovers(runDir_.path()), IsEmpty());
    ExpectCleanDownloadStored();
}

// A full disk: the downloader cannot make room for the file (or write it); nothing of the
// download stays, the old file neither grows nor shrinks, and with room again it works.
TEST_F(UpdateFaultTest, FullDisk) {
    StartSim({""}, {false});
    tk_->SetLogStream(nullptr);
    tk_->SetMessageStream(nullptr);
    const std::string good = "the version installed last month";
    WriteFileBytes(runDir_.path() / "new.bin", good);
    UpdateRun run;
    {
        FileSizeLimit full(kProgramSize / 4);
        ASSERT_TRUE(full.ok());
        run = Download("9000", "new.bin", kJobLimit);
    }
    EXPECT_EQ(run.outcome, update::UpdateOutcome::Failed);
    EXPECT_EQ(run.status, kUpdateFailed);
    EXPECT_EQ(ReadFileBytes(runDir_.path() / "new.bin"), good);
    EXPECT_THAT(TemporaryLeftovers(runDir_.path()), IsEmpty());
    ExpectCleanDownloadStored();
}

// ---- Encoder installation ----
// The archive's address is fixed below the tool server, so the simulator's per-track faults
// cannot reach it; these rows stage what a static folder can: a missing archive or signature,
// a tampered signature, an empty or foreign body that is signed, and a full disk.

const std::string kInstalled = "音频输出为mp3格式（组件正常）";

class InstallerFaultTest : public ::testing::Test {
  protected:
    InstallerFaultTest() : key_(MakeSigningKey(keys_.path())) {
        fs::create_directories(StaticDir() / "tool");
        ::setenv("SONAVO_RELEASE_KEY", key_.publicKey.c_str(), 1);
        SimOptions options;
        options.staticDir = StaticDir();
        sim_ = std::make_unique<SimServer>(options);
        sim_->useAsPlatform();
        os::SetRunDirectory(text::FromUtf8(runDir_.str()));
        tk_->SetLogStream(nullptr);
        tk_->SetMessageStream(nullptr);
    }
    ~InstallerFaultTest() override { ::unsetenv("SONAVO_RELEASE_KEY"); }

    fs::path StaticDir() const { return work_.path() / "static"; }
    fs::path Served() const { return StaticDir() / "tool" / "ffmpeg.zip"; }
    fs::path Bin() const { return runDir_.path() / "data" / "bin"; }

    // The caption of 选择框_mp3 after an installation on a worker thread; empty when it hung.
    std::string Install() {
        auto toolkit = tk_;
        const WorkerHandle worker =
            StartWorkerThread([toolkit] { (void)jobs::InstallEncoderInWindow(*toolkit); });
        if (!worker || !worker.WaitFor(kJobLimit)) return {};
        return text::ToUtf8(tk_->ReadText(MainControl(names::kMp3Box)));
    }

    void ExpectCleanInstall() {
        fs::remove_all(runDir_.path() / "data");
        fs::remove(Served());
        fs::remove(Served().string() + ".sig");
        BuildEncoderArchive(StaticDir(), key_);
        EXPECT_EQ(Install(), kInstalled);
        EXPECT_EQ(ReadFileBytes(Bin() / "ffmpeg"), ReadFileBytes(kSystemFfmpeg));
    }

    SandboxDir keys_, work_, runDir_;
    SigningKey key_;
    std::unique_ptr<SimServer> sim_;
    std::shared_ptr<ConsoleToolkit> tk_ =
        std::make_shared<ConsoleToolkit>(MainWindowSpec(os::PlatformHost()));
};

TEST_F(InstallerFaultTest, ArchiveFaultsAndATamperedSignature) {
    struct Row {
        const char* name;
        std::function<void()> stage; // what the tool server offers
        std::string caption;
    };
    auto publishSigned = [&](const std::string& bytes) {
        WriteFileBytes(Served(), bytes);
        SignFile(key_, Served());
    };
    const std::vector<Row> rows = {
        {"archive missing (404)", [] {}, "组件下载失败，请重试"},
        {"signature missing (404)",
         [&] {
             BuildEncoderArchive(StaticDir(), key_);
             fs::remove(Served().string() + ".sig");
         },
         "组件校验失败，请重试"},
        {"tampered signature",
         [&] {
             BuildEncoderArchive(StaticDir(), key_);
             std::string bytes = ReadFileBytes(Served());
             bytes[bytes.size() / 2] ^= 0x01;
             WriteFileBytes(Served(), bytes);
         },
         "组件校验失败，请重试"},
        {"empty body",
         [&] {
             publishSigned("x"); // openssl signs no empty file; the body is what matters
             WriteFileBytes(Served(), "");
         },
         "组件下载失败，请重试"},
        {"not a zip (an HTML page), signed",
         [&] { publishSigned("<html><body><p>系统繁忙，请稍后再试</p></body></html>"); },
         "组件安装失败，请重试"},
        {"archive without the encoder, signed",
         [&] {
             WriteZip(Served(), {{"readme.txt", "no encoder here"}});
             SignFile(key_, Served());
         },
         "组件安装失败，请重试"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(runDir_.path() / "data");
        fs::remove(Served());
        fs::remove(Served().string() + ".sig");
        row.stage();
        const std::string caption = Install();
        ASSERT_FALSE(caption.empty()) << "the installation did not end";
        // An empty body may also fail only at unpacking; either way it is not installed.
        if (std::string(row.name).starts_with("empty")) {
            EXPECT_THAT(caption, AnyOf(row.caption, "组件安装失败，请重试", "组件校验失败，请重试"));
        } else {
            EXPECT_EQ(caption, row.caption);
        }
        EXPECT_FALSE(fs::exists(Bin() / "ffmpeg"));
        // Neither an archive that a later run would take up again nor a partial file; what a
        // signed archive held may stay unpacked.
        EXPECT_FALSE(fs::exists(Bin() / "ffmpeg.zip"));
        EXPECT_THAT(TemporaryLeftovers(runDir_.path()), IsEmpty());
        ExpectCleanInstall();
    }
}

// Room for neither the archive, or for the archive but not the unpacked encoder.
TEST_F(InstallerFaultTest, FullDisk) {
    const rlim_t archiveSize = static_cast<rlim_t>(fs::file_size(BuildEncoderArchive(StaticDir(), key_)));
    const rlim_t encoderSize = static_cast<rlim_t>(fs::file_size(kSystemFfmpeg));
    ASSERT_LT(archiveSize + 4096, encoderSize) << "the encoder must compress for the second row";
    for (const rlim_t limit : {archiveSize / 2, archiveSize + 4096}) {
        SCOPED_TRACE("file size limit " + std::to_string(limit));
        fs::remove_all(runDir_.path() / "data");
        std::string caption;
        {
            FileSizeLimit full(limit);
            ASSERT_TRUE(full.ok());
            caption = Install();
        }
        ASSERT_FALSE(caption.empty()) << "the installation did not end";
        std::printf("installer, file size limit %llu: %s\n", static_cast<unsigned long long>(limit),
                    caption.c_str());
        EXPECT_NE(caption, kInstalled);
        EXPECT_FALSE(fs::exists(Bin() / "ffmpeg")) << "a cut encoder must not stand under its name";
        EXPECT_THAT(TemporaryLeftovers(runDir_.path()), IsEmpty());
        ExpectCleanInstall();
    }
}

} // namespace
} // namespace sonavo::test
