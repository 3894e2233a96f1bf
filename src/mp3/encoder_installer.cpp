#include "mp3/encoder_installer.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "mp3/zip_extract.h"
#include "net/progress_mailbox.h"
#include "net/segmented_download.h"
#include "net/segmented_downloader.h"
#include "net/signature.h"
#include "os/environment.h"
#include "os/file_lock.h"
#include "os/files.h"
#include "os/process_wide.h"
#include "text/encoding.h"

namespace sonavo::mp3 {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnections = 3;
// The download's figures are passed on at most this often, however fast the chunks come.
constexpr std::chrono::milliseconds kReportInterval{250};
// How long each wait for the download's outcome lasts before the figures and the stall are
// looked at again.
constexpr std::chrono::milliseconds kOutcomePoll{20};

using Stage = InstallProgress::Stage;

void ReportStage(const InstallProgressCallback& onProgress, Stage stage, std::int64_t done = 0,
                 std::int64_t total = 0) {
    if (onProgress) onProgress(InstallProgress{stage, done, total});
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

    // True when the caller now runs the installation; false after waiting for a running one,
    // whose outcome is then in joined.
    bool Enter(Status& joined) {
        std::unique_lock lock(mutex_);
        if (!running_) {
            running_ = true;
            return true;
        }
        const std::uint64_t running = generation_;
        ended_.wait(lock, [&] { return generation_ != running; });
        joined = lastOutcome_;
        return false;
    }

    void WaitIdle() {
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [&] { return !running_; });
    }

    void Leave(Status outcome) {
        // Under the lock: whoever sees the installation ended sees this thread done with the gate.
        std::lock_guard lock(mutex_);
        running_ = false;
        ++generation_;
        lastOutcome_ = std::move(outcome);
        ended_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool running_ = false;
    std::uint64_t generation_ = 0;
    Status lastOutcome_ = Succeeded();
};

// Holds the gate for the installation that entered it; leaving gives the outcome to whoever
// waited, also when the installation left by an exception.
class GateTicket {
  public:
    GateTicket() : entered_(InstallationGate::Instance().Enter(outcome_)) {}
    GateTicket(const GateTicket&) = delete;
    GateTicket& operator=(const GateTicket&) = delete;
    ~GateTicket() {
        if (entered_) InstallationGate::Instance().Leave(std::move(outcome_));
    }
    explicit operator bool() const { return entered_; }
    // The outcome of the installation this call ran, or of the one it waited for.
    const Status& Outcome() const { return outcome_; }
    Status Finish(Status outcome) {
        outcome_ = std::move(outcome);
        return outcome_;
    }

  private:
    // Declared before entered_: Enter writes a joined installation's outcome into it.
    Status outcome_ = MakeFailure(FailureKind::Other, "the encoder installation ended early");
    bool entered_;
};

// What the download has reported for the archive. Shared with the download's threads, which
// only note it here: the installer's thread passes it on, so a slow report never holds up the
// download.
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

    // Passes on the latest unread report, if any.
    void ReportLatest(const InstallProgressCallback& onProgress) {
        const std::vector<net::ProgressReport> unread = reports_.Take();
        if (unread.empty()) return;
        const net::ProgressReport& latest = unread.back();
        ReportStage(onProgress, Stage::Received, latest.done, latest.total);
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

// Waits for the download's outcome, passing on its figures a few times a second. Gives up
// (stopping the download) when nothing arrives for stallLimit. Succeeds when the file is whole
// and the download has let it go.
Status WaitForArchive(net::SegmentedDownload& download, DownloadWatch& watch,
                      const InstallProgressCallback& onProgress, std::chrono::milliseconds stallLimit) {
    Clock::time_point lastShown = Clock::now();
    for (;;) {
        if (const auto outcome = download.WaitForOutcome(kOutcomePoll)) {
            if (!outcome->ok()) return outcome->failure();
            watch.ReportLatest(onProgress); // the final figures
            return Succeeded();
        }
        if (Clock::now() - lastShown >= kReportInterval) {
            watch.ReportLatest(onProgress);
            lastShown = Clock::now();
        }
        if (watch.SinceLastActivity() >= stallLimit) {
            download.Stop();
            return MakeFailure(FailureKind::TimedOut, "the encoder archive stopped coming");
        }
    }
}

// The temporary file of the archive while this process's installation holds it: the only one
// an ending program may remove.
class HeldTemporary {
  public:
    static HeldTemporary& Instance() {
        // Never destroyed: the ending thread may use it while the process exits.
        static os::ProcessWide<HeldTemporary> held;
        return held.get();
    }
    void Hold(const std::string& gbkPath) {
        std::lock_guard lock(mutex_);
        native_ = text::NativePath(gbkPath);
    }
    void LetGo() {
        std::lock_guard lock(mutex_);
        native_.clear();
    }
    void Remove() {
        std::lock_guard lock(mutex_);
        if (!native_.empty()) ::unlink(native_.c_str());
        native_.clear();
    }

  private:
    std::mutex mutex_;
    std::string native_;
};

// The unpacked encoder itself: a link at its name does not count as having unpacked it.
bool IsExecutableFile(const std::string& gbkPath) {
    struct stat status {};
    const std::string native = text::NativePath(gbkPath);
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

std::string EncoderPath() {
    return os::RunDirectory() + "/data/bin/ffmpeg";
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

void RemoveArchiveBeingDownloaded() {
    HeldTemporary::Instance().Remove();
}

void WaitUntilNoInstallation() {
    InstallationGate::Instance().WaitIdle();
}

Status InstallEncoder(const InstallProgressCallback& onProgress, std::chrono::milliseconds stallLimit) {
    GateTicket ticket;
    if (!ticket) return ticket.Outcome(); // another installation ran and reported

    const std::string bin = os::RunDirectory() + "/data/bin";
    os::CreateSingleDirectory(os::RunDirectory() + "/data");
    if (!os::PathExists(bin)) os::CreateSingleDirectory(bin);
    if (os::PathExists(EncoderPath())) {
        ReportStage(onProgress, Stage::AlreadyInstalled);
        return ticket.Finish(Succeeded());
    }
    ReportStage(onProgress, Stage::Downloading);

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
        Status stored = Succeeded();
        bool held = false;
        {
            net::SegmentedDownload download(
                std::move(request), [watch](const net::DownloadEvent& event) { watch->Report(event); });
            stored = download.Prepare();
            held = stored.ok();
            if (held) {
                HeldTemporary::Instance().Hold(temporary);
                stored = download.Launch();
            }
            if (stored) stored = WaitForArchive(download, *watch, onProgress, stallLimit);
        } // a download given up is stopped and its threads joined here, its file let go
        if (stored && !os::RenameIfValidTarget(temporary, archive))
            stored = MakeFailure(FailureKind::FileSystem, "the encoder archive could not be renamed");
        if (!stored) {
            // A download that never held the temporary file (another program's is there, or no
            // size came) has nothing of its own to remove: the other program's file and the
            // archive it may be making stay.
            if (held) {
                os::RemoveUnlessLocked(temporary);
                RemoveArchive(archive);
            }
            HeldTemporary::Instance().LetGo();
            ReportStage(onProgress, Stage::DownloadFailed);
            if (stored.failure().code == EBUSY)
                return ticket.Finish(MakeFailure(FailureKind::FileSystem,
                                                 "another program is downloading the encoder archive (" +
                                                     stored.failure().reason + ")",
                                                 EBUSY));
            return ticket.Finish(stored.failure());
        }
        HeldTemporary::Instance().LetGo();
    }

    // The archive is program code to be run: only a copy signed with the release key is used.
    switch (CheckArchive(archive, address)) {
    case net::Authenticity::Verified:
        break;
    case net::Authenticity::SignatureFetchFailed:
        // Nothing is known against the archive: it stays for a run that reaches the server.
        ReportStage(onProgress, Stage::DownloadFailed);
        return ticket.Finish(
            MakeFailure(FailureKind::NotAuthentic, "the archive's signature could not be fetched"));
    case net::Authenticity::NotAuthentic:
        RemoveArchive(archive);
        ReportStage(onProgress, Stage::NotAuthentic);
        return ticket.Finish(
            MakeFailure(FailureKind::NotAuthentic, "the archive's signature does not verify"));
    }

    ExtractZip(archive, bin);
    const std::string encoder = EncoderPath();
    // An archive made on a system without Unix modes marks nothing executable.
    os::SetRegularFileMode(encoder, 0755);
    if (!IsExecutableFile(encoder)) {
        // Keeping an archive that does not give the encoder would bring it back at every run.
        RemoveArchive(archive);
        ReportStage(onProgress, Stage::UnpackFailed);
        return ticket.Finish(MakeFailure(FailureKind::Invalid, "the archive holds no runnable encoder"));
    }
    ReportStage(onProgress, Stage::Installed);
    return ticket.Finish(Succeeded());
}

} // namespace sonavo::mp3
