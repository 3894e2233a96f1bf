// Starting the download of an accepted version and following it to its end, on the update's
// process-wide state. The checks of the file are in update_verification, the start of the new
// version in update_restart, the status line's texts in update_status.
#include "update/update_download.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <sys/stat.h>

#include "net/progress_mailbox.h"
#include "net/segmented_downloader.h"
#include "os/environment.h"
#include "os/files.h"
#include "os/process_wide.h"
#include "text/encoding.h"
#include "text/gbk_text.h"
#include "toolkit/waits.h"
#include "update/update_download_state.h"
#include "update/update_restart.h"
#include "update/update_verification.h"

namespace sonavo::update {

using namespace text::literals;

namespace {

constexpr int kConnections = 2;
// The download goes to this suffix and takes the file name only once it has been checked, so
// that a failed or forged download never replaces a file of that name.
constexpr const char* kPartSuffix = ".part";
// The status line shows the figures at most this often, however fast the chunks come.
constexpr std::chrono::milliseconds kReportInterval{250};

// The update of this program run. The path and address live for the rest of the run: the
// progress reports and the button use them after StartUpdateDownload has returned.
struct UpdateState {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t generation = 0; // one per StartUpdateDownload; older reports are dropped
    std::string filePath;         // where the checked file is stored (GBK)
    std::string partPath;         // where the downloader writes it
    std::string address;
    std::string signature; // the release signature that verified the stored file
    UpdateOutcome outcome = UpdateOutcome::None;
    bool endReportPending = false; // the downloader still owes its end report
    bool fileSettled = false;      // the completed file has been checked (and kept or removed)
    bool fileStored = false;
    int task = -1;          // the downloader's number of the current download
    std::mutex settleMutex; // the two completion runs settle the file one after the other
    // Shows the current download's reports; replaced (stopped and joined) by the next download.
    // The state is never destroyed, so a follower still running when the process ends is
    // simply ended with it, as the downloader's own threads are.
    std::jthread follower;
};

UpdateState& State() {
    // Never destroyed: the downloader's threads may still report while the process exits.
    static os::ProcessWide<UpdateState> state;
    return state.get();
}

void SetOutcome(UpdateOutcome outcome) {
    UpdateState& s = State();
    {
        std::lock_guard lock(s.mutex);
        s.outcome = outcome;
    }
    s.changed.notify_all();
}

void MarkEndReported() {
    UpdateState& s = State();
    {
        std::lock_guard lock(s.mutex);
        s.endReportPending = false;
    }
    s.changed.notify_all();
}

bool IsCurrent(std::uint64_t generation) {
    UpdateState& s = State();
    std::lock_guard lock(s.mutex);
    return s.generation == generation;
}

// The update file's path would be the running program itself: that file is never replaced.
bool IsRunningProgram(const std::string& gbkPath) {
    std::error_code error;
    const std::filesystem::path program = os::ProgramFilePath();
    return !program.empty() && std::filesystem::equivalent(text::ToFsPath(gbkPath), program, error) && !error;
}

void MakeExecutable(const std::string& gbkPath) {
    os::SetRegularFileMode(gbkPath, 0755);
}

// Decides once what becomes of the completed download: verified, it takes the update file's
// name and its signature is kept for the start; otherwise it is removed. A later call gives
// the same answer.
bool SettleUpdateFile() {
    UpdateState& s = State();
    std::lock_guard settle(s.settleMutex);
    std::string part, path, address;
    {
        std::lock_guard lock(s.mutex);
        if (s.fileSettled) return s.fileStored;
        part = s.partPath;
        path = s.filePath;
        address = s.address;
    }
    bool stored = false;
    std::optional<std::string> signature;
    if (!part.empty()) signature = VerifyUpdateFile(part, address);
    if (signature) {
        // Every byte has arrived (this is the 100 % report); the downloader only has to close
        // its descriptor, which follows the renamed file.
        std::error_code error;
        std::filesystem::rename(text::ToFsPath(part), text::ToFsPath(path), error);
        stored = !error;
        if (stored) MakeExecutable(path);
    }
    if (!stored && !part.empty()) os::RemoveFile(part);
    {
        std::lock_guard lock(s.mutex);
        s.fileSettled = true;
        s.fileStored = stored;
        s.signature = stored ? std::move(*signature) : std::string();
    }
    return stored;
}

// The file is checked before anything is said of its end: "更新结束" and the button that starts
// the new version are only for a file that was stored and verified. Any other end says at once
// that the update failed, and leaves the button hidden, as it could start nothing.
void RunCompletionSteps(Toolkit& tk) {
    if (!SettleUpdateFile()) {
        WriteUpdateStatus(tk, UpdateFailedText());
        SetOutcome(UpdateOutcome::Failed);
        return;
    }
    WriteUpdateStatus(tk, "更新结束"_gbk);
    DelayWithMessages(tk, 2, 1);
    tk.WriteVisible(OpenNewVersionButton(), true);
    MarkOpenNewVersionButton(tk);
    PlaceNewVersionLauncher(UpdateFilePath());
    SetOutcome(UpdateOutcome::Stored);
}

// A refused or failed download: nothing remains under either name, except a partial file that
// another download of the same name still writes (a refusal that says it is in use).
void FailUpdate(Toolkit& tk, const std::string& part, bool partInUse = false) {
    if (!part.empty() && !partInUse) os::RemoveFile(part);
    WriteUpdateStatus(tk, UpdateFailedText());
    SetOutcome(UpdateOutcome::Failed);
}

// Starts a new update generation for address and the file's two names (empty when refused);
// returns its number.
std::uint64_t BeginUpdate(const std::string& address, const std::string& path, const std::string& part) {
    UpdateState& s = State();
    std::lock_guard lock(s.mutex);
    s.address = address;
    s.filePath = path;
    s.partPath = part;
    s.outcome = UpdateOutcome::Running;
    s.endReportPending = false;
    s.fileSettled = false;
    s.fileStored = false;
    s.signature.clear();
    s.task = -1;
    return ++s.generation;
}

// Hands the download's reports to UpdateProgress on a thread of its own, until the end report
// has been handled. The downloader's threads only post into the box: a report never waits for
// the window, and the completion steps with their 2-second wait hold no lock of the download.
void FollowReports(std::stop_token stop, Toolkit& tk, net::ProgressMailbox& box, std::uint64_t generation) {
    while (box.WaitForReport(stop)) {
        for (const net::ProgressReport& report : box.Take()) {
            if (!IsCurrent(generation)) return;
            UpdateProgress(tk, report.task, report.event, report.total, report.done);
            if (report.IsEnd()) return;
        }
        box.WaitForEnd(stop, kReportInterval);
    }
}

// Puts a new follower in place; the one of an earlier download is stopped and joined first.
void ReplaceFollower(std::jthread follower) {
    UpdateState& s = State();
    std::jthread earlier;
    {
        std::lock_guard lock(s.mutex);
        earlier = std::exchange(s.follower, std::move(follower));
    }
    // earlier is stopped and joined here, outside the lock its reports take.
}

// Starts the downloader on part (which it may name anew); the task's number, or why it would not
// start. Its reports go to UpdateProgress while this is still the current update.
Result<int> StartDownloader(Toolkit& tk, const std::string& address, std::string& part,
                            std::uint64_t generation) {
    net::SegmentedDownloader downloader; // this download's own; the task outlives it
    {
        UpdateState& s = State();
        std::lock_guard lock(s.mutex);
        s.endReportPending = true;
    }
    auto box = std::make_shared<net::ProgressMailbox>();
    std::jthread follower(
        [&tk, box, generation](std::stop_token stop) { FollowReports(stop, tk, *box, generation); });
    std::stop_source followerStop = follower.get_stop_source();
    ReplaceFollower(std::move(follower));
    const Result<int> task = downloader.StartTask(
        address, part, kConnections,
        [box, generation](int number, int event, std::int64_t total, std::int64_t done) {
            if (IsCurrent(generation)) box->Post({number, event, total, done});
        },
        1);
    // No report will come.
    if (!task) followerStop.request_stop();
    return task;
}

// The downloader's report of a failed download: there is no percent to show.
void HandleFailedReport(Toolkit& tk) {
    std::string part;
    bool alreadyStored = false;
    {
        UpdateState& s = State();
        std::lock_guard lock(s.mutex);
        if (!s.fileSettled) {
            s.fileSettled = true;
            part = s.partPath;
        }
        alreadyStored = s.fileStored;
    }
    // A file that was whole and verified at its 100 % report stays what it is.
    if (alreadyStored) return;
    if (!part.empty()) os::RemoveFile(part);
    WriteUpdateStatus(tk, UpdateFailedText());
    SetOutcome(UpdateOutcome::Failed);
}

} // namespace

bool IsSafeUpdateFileName(const std::string& gbkFileName) {
    if (gbkFileName.empty() || gbkFileName == "." || gbkFileName == "..") return false;
    const std::string_view name = gbkFileName;
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t length = text::CharLength(name, i);
        if (length == 1) {
            const auto c = static_cast<unsigned char>(name[i]);
            // No folders (either kind of slash) and no control characters.
            if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
        }
        i += length;
    }
    return true;
}

void StartUpdateDownload(Toolkit& tk, const std::string& address, const std::string& fileName) {
    WriteUpdateStatus(tk, "开始更新"_gbk);
    // Without a name in the index the file is named after the address, as the downloader
    // would name it in a folder.
    const std::string name = fileName.empty() ? net::FileNameFromAddress(address) : fileName;
    const std::string path = os::RunDirectory() + "/" + name;
    const bool usable = IsSafeUpdateFileName(name) && !IsRunningProgram(path);
    std::string part = usable ? path + kPartSuffix : std::string();

    const std::uint64_t generation = BeginUpdate(address, usable ? path : std::string(), part);
    if (!usable) {
        FailUpdate(tk, {});
        return;
    }
    const Result<int> task = StartDownloader(tk, address, part, generation);
    if (task) {
        UpdateState& s = State();
        std::lock_guard lock(s.mutex);
        if (s.generation == generation) s.task = *task;
    }
    tk.WriteText(OpenNewVersionButton(), "打开："_gbk + name);
    MarkOpenNewVersionButton(tk);
    if (!task) {
        // No report will come: say so instead of leaving "开始更新" standing for good.
        MarkEndReported();
        FailUpdate(tk, part, task.failure().code == EBUSY);
    }
}

void UpdateProgress(Toolkit& tk, int /*task*/, int event, std::int64_t total, std::int64_t done) {
    if (CurrentUpdateOutcome() == UpdateOutcome::Failed) {
        // The failure has been said; a later report of this download (its end report after a
        // file that failed its check) would only cover it with figures.
        if (event != 1) MarkEndReported();
        return;
    }
    if (total <= 0) {
        HandleFailedReport(tk);
    } else {
        WriteUpdateStatus(tk, ProgressText(total, done));
        const double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
        if (std::fabs(percent - 100.0) <= 1e-7) RunCompletionSteps(tk);
    }
    if (event != 1) MarkEndReported();
}

std::string UpdateFilePath() {
    UpdateState& s = State();
    std::lock_guard lock(s.mutex);
    return s.filePath;
}

std::string UpdateAddress() {
    UpdateState& s = State();
    std::lock_guard lock(s.mutex);
    return s.address;
}

bool UpdateDownloadEnded() {
    int task = -1;
    {
        UpdateState& s = State();
        std::lock_guard lock(s.mutex);
        task = s.task;
    }
    return task < 0 || net::SegmentedDownloader::TaskEnded(task);
}

UpdateFileNames CurrentUpdateFileNames() {
    UpdateState& s = State();
    std::lock_guard lock(s.mutex);
    return {s.filePath, s.partPath};
}

std::string StoredUpdateSignature() {
    UpdateState& s = State();
    std::lock_guard lock(s.mutex);
    return s.fileStored ? s.signature : std::string();
}

UpdateOutcome CurrentUpdateOutcome() {
    UpdateState& s = State();
    std::lock_guard lock(s.mutex);
    return s.outcome;
}

UpdateOutcome WaitForUpdateDownload(std::chrono::milliseconds timeout) {
    UpdateState& s = State();
    std::jthread follower;
    UpdateOutcome outcome = UpdateOutcome::None;
    {
        std::unique_lock lock(s.mutex);
        const bool handled = s.changed.wait_for(
            lock, timeout, [&] { return s.outcome != UpdateOutcome::Running && !s.endReportPending; });
        outcome = s.outcome;
        // The end has been handled: its follower only has to return, and is joined here.
        if (handled) follower = std::move(s.follower);
    }
    return outcome;
}

} // namespace sonavo::update
