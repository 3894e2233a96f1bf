#include "mp3/encoder_installer.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/utsname.h>

#include "mp3/mp3_conversion.h"
#include "mp3/zip_extract.h"
#include "net/progress_mailbox.h"
#include "net/segmented_download.h"
#include "net/segmented_downloader.h"
#include "net/signature.h"
#include "os/environment.h"
#include "os/files.h"
#include "os/process_wide.h"
#include "text/encoding.h"
#include "toolkit/main_window_layout.h"
#include "toolkit/waits.h"

namespace sonavo::mp3 {

using namespace text::literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnections = 3;
// The caption shows the download's figures at most this often, however fast the chunks come.
constexpr std::chrono::milliseconds kReportInterval{250};
// How often the wait for the download looks at its outcome, between the window's messages.
constexpr std::chrono::milliseconds kOutcomePoll{20};

ControlRef Mp3Box() {
    return MainControl(names::kMp3Box);
}

void ShowCaption(Toolkit& tk, const char* utf8Caption) {
    tk.WriteText(Mp3Box(), text::FromUtf8(utf8Caption));
}

// Two installations would download into the same temporary file and unpack into the same
// folder at once; a request that comes while one runs waits for that one to end instead.
class InstallationGate {
  public:
    static InstallationGate& Instance() {
        // Never destroyed: an installer thread nobody waited for may still leave it while the
        // process exits.
        static os::ProcessWide<InstallationGate> gate;
        return gate.get();
    }

    // True when the caller now runs the installation; false after waiting for a running one.
    bool Enter() {
        std::unique_lock lock(mutex_);
        if (!running_) {
            running_ = true;
            return true;
        }
        const std::uint64_t running = generation_;
        ended_.wait(lock, [&] { return generation_ != running; });
        return false;
    }

    void WaitIdle() {
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [&] { return !running_; });
    }

    void Leave() {
        // Under the lock: whoever sees the installation ended sees this thread done with the gate.
        std::lock_guard lock(mutex_);
        running_ = false;
        ++generation_;
        ended_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool running_ = false;
    std::uint64_t generation_ = 0;
};

class GateTicket {
  public:
    GateTicket() : entered_(InstallationGate::Instance().Enter()) {}
    GateTicket(const GateTicket&) = delete;
    GateTicket& operator=(const GateTicket&) = delete;
    ~GateTicket() {
        if (entered_) InstallationGate::Instance().Leave();
    }
    explicit operator bool() const { return entered_; }

  private:
    bool entered_;
};

// What the download has reported for the archive. Shared with the download's threads, which
// only note it here: the installer's thread writes the caption, so a report never waits for the
// window.
class DownloadWatch {
  public:
    DownloadWatch() : lastActivity_(Clock::now()) {}

    void Report(const net::DownloadEvent& event) {
        {
            std::lock_guard lock(mutex_);
            lastActivity_ = Clock::now();
        }
        if (event.kind == net::DownloadEvent::Kind::Progress || event.kind == net::DownloadEvent::Kind::Done)
            reports_.Post({0, event.kind == net::DownloadEvent::Kind::Done ? 0 : 1, event.total, event.done});
    }

    // Writes the caption of the latest unread report, if any.
    void ShowLatest(Toolkit& tk) {
        const std::vector<net::ProgressReport> unread = reports_.Take();
        if (unread.empty()) return;
        const net::ProgressReport& latest = unread.back();
        EncoderProgress(tk, latest.task, latest.event, latest.total, latest.done);
    }

    Clock::duration SinceLastActivity() {
        std::lock_guard lock(mutex_);
        return Clock::now() - lastActivity_;
    }

  private:
    std::mutex mutex_;
    Clock::time_point lastActivity_;
    net::ProgressMailbox reports_;
};

// Waits for the download's outcome, keeping the window alive and showing the download's figures
// a few times a second. Gives up (stopping the download) when nothing arrives for stallLimit.
// True when the file is whole and the download has let it go.
bool WaitForArchive(Toolkit& tk, net::SegmentedDownload& download, DownloadWatch& watch,
                    std::chrono::milliseconds stallLimit) {
    Clock::time_point lastShown = Clock::now();
    for (;;) {
        if (const auto outcome = download.WaitForOutcome(std::chrono::milliseconds(0))) {
            if (!outcome->ok()) return false;
            watch.ShowLatest(tk); // the final figures
            return true;
        }
        DelayWithMessages(tk, kOutcomePoll.count(), 0);
        if (Clock::now() - lastShown >= kReportInterval) {
            watch.ShowLatest(tk);
            lastShown = Clock::now();
        }
        tk.ProcessEvents();
        if (watch.SinceLastActivity() >= stallLimit) {
            download.Stop();
            return false;
        }
    }
}

// The unpacked encoder itself: a link at its name does not count as having unpacked it.
bool IsExecutableFile(const std::string& gbkPath) {
    struct stat status {};
    const std::string native = text::ToFsPath(gbkPath).string();
    return ::lstat(native.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           (status.st_mode & S_IXUSR) != 0;
}

// The archive's signature, kept beside it once it has verified the archive, so that a later
// run verifies the archive without the tool server.
std::string StoredSignaturePath(const std::string& archive) {
    return archive + ".sig";
}

void RemoveArchive(const std::string& archive) {
    os::RemoveFile(archive);
    os::RemoveFile(StoredSignaturePath(archive));
}

// The stored signature when it verifies the archive; otherwise the tool server's, stored once
// it has verified the archive.
net::Authenticity CheckArchive(const std::string& archive, const std::string& address) {
    const std::string stored = StoredSignaturePath(archive);
    std::string signature;
    if (os::ReadWholeFile(stored, signature) &&
        net::VerifyFileSignature(archive, signature, os::ReleaseKeyPem()))
        return net::Authenticity::Verified;
    const net::DownloadCheck fetched = net::VerifyDownloadedFile(archive, address);
    // A signature that cannot be stored only costs a fetch at the next run.
    if (fetched.authenticity == net::Authenticity::Verified)
        (void)os::WriteFileAtomically(stored, fetched.signature, os::WriteSync::WhenReplacing);
    return fetched.authenticity;
}

} // namespace

void EncoderProgress(Toolkit& tk, int /*task*/, int /*event*/, std::int64_t total, std::int64_t done) {
    if (total <= 0) {
        ShowCaption(tk, "组件下载失败，请重试");
        return;
    }
    const auto percent =
        static_cast<std::int64_t>(static_cast<double>(done) / static_cast<double>(total) * 100.0);
    tk.WriteText(Mp3Box(), "已下载："_gbk + std::to_string(done) + "/" + std::to_string(total) +
                               "  进度："_gbk + std::to_string(percent) + "%");
}

bool Is64BitSystem() {
    if constexpr (sizeof(void*) == 8) return true;
    struct utsname system {};
    if (::uname(&system) != 0) return false;
    const std::string_view machine = system.machine;
    return machine == "x86_64" || machine == "aarch64";
}

std::string EncoderArchiveAddress() {
    return os::ToolServer() + (Is64BitSystem() ? "tool/ffmpeg.zip" : "tool/ffmpeg32.zip");
}

void WaitUntilNoInstallation() {
    InstallationGate::Instance().WaitIdle();
}

void InstallEncoder(Toolkit& tk, std::chrono::milliseconds stallLimit) {
    const GateTicket ticket;
    if (!ticket) return; // another installation ran; it has set the caption

    const std::string bin = os::RunDirectory() + "/data/bin";
    os::CreateSingleDirectory(os::RunDirectory() + "/data");
    if (!os::PathExists(bin)) os::CreateSingleDirectory(bin);
    if (os::PathExists(EncoderPath())) {
        ShowCaption(tk, "音频输出为mp3格式");
        return;
    }
    ShowCaption(tk, "正在下载安装组件，请稍后");

    const std::string address = EncoderArchiveAddress();
    const std::string temporary = bin + "/ffmpeg.zip.tmp";
    const std::string archive = bin + "/ffmpeg.zip";
    // Only files of our own stand under these names: a link there (into a file outside the
    // run directory) is no archive of ours, and the download or the rename replaces it.
    os::RemoveUnlessRegular(temporary);
    os::RemoveUnlessRegular(archive);

    // An archive left by an earlier run is checked and unpacked at once; downloading beside it
    // would only leave a temporary file that no one takes.
    if (!os::PathExists(archive)) {
        auto watch = std::make_shared<DownloadWatch>();
        net::SegmentedDownloadRequest request;
        request.url = address;
        request.targetPath = temporary;
        request.connections = kConnections;
        request.retry = net::SharedDownloader().retryPolicy();
        request.stallLimit = stallLimit;
        bool stored = false;
        {
            net::SegmentedDownload download(
                std::move(request), [watch](const net::DownloadEvent& event) { watch->Report(event); });
            stored = download.Start().ok() && WaitForArchive(tk, download, *watch, stallLimit);
        } // a download given up is stopped and its threads joined here, its file let go
        if (!stored || !os::RenameIfValidTarget(temporary, archive)) {
            os::RemoveFile(temporary);
            RemoveArchive(archive);
            ShowCaption(tk, "组件下载失败，请重试");
            return;
        }
    }

    // The archive is program code to be run: only a copy signed with the release key is used.
    switch (CheckArchive(archive, address)) {
    case net::Authenticity::Verified:
        break;
    case net::Authenticity::SignatureFetchFailed:
        // Nothing is known against the archive: it stays for a run that reaches the server.
        ShowCaption(tk, "组件下载失败，请重试");
        return;
    case net::Authenticity::NotAuthentic:
        RemoveArchive(archive);
        ShowCaption(tk, "组件校验失败，请重试");
        return;
    }

    ExtractZip(archive, bin);
    const std::string encoder = EncoderPath();
    // An archive made on a system without Unix modes marks nothing executable.
    os::SetRegularFileMode(encoder, 0755);
    if (!IsExecutableFile(encoder)) {
        // Keeping an archive that does not give the encoder would bring it back at every run.
        RemoveArchive(archive);
        ShowCaption(tk, "组件安装失败，请重试");
        return;
    }
    ShowCaption(tk, "音频输出为mp3格式（组件正常）");
}

} // namespace sonavo::mp3
