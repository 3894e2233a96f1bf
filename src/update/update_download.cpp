#include "update/update_download.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

#include "net/segmented_downloader.h"
#include "net/signature.h"
#include "os/checked_start.h"
#include "os/environment.h"
#include "os/file_lock.h"
#include "os/files.h"
#include "os/process_wide.h"
#include "text/encoding.h"
#include "text/gbk_text.h"
#include "toolkit/main_window_layout.h"
#include "toolkit/waits.h"
#include "update/desktop_shortcut.h"
#include "update/update_check.h"

namespace sonavo::update {

using namespace text::literals;

namespace {

constexpr int kConnections = 2;
// The download goes to this suffix and takes the file name only once it has been checked, so
// that a failed or forged download never replaces a file of that name.
constexpr const char* kPartSuffix = ".part";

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
    std::mutex settleMutex;            // the two completion runs settle the file one after the other
    std::atomic<bool> starting{false}; // StartNewVersion is running (its waits serve clicks)
};

UpdateState& State() {
    // Never destroyed: the downloader's threads may still report while the process exits.
    static os::ProcessWide<UpdateState> state;
    return state.get();
}

ControlRef OpenNewVersionButton() {
    return MainControl(names::kOpenNewVersion);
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

std::string FormatNumber(double value) {
    // "%.13g" without the locale's decimal comma (the Qt program runs under the user's locale).
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 13);
    return std::string(buffer, result.ptr);
}

// The update file's path would be the running program itself: that file is never replaced.
bool IsRunningProgram(const std::string& gbkPath) {
    std::error_code error;
    const std::filesystem::path program = os::ProgramFilePath();
    return !program.empty() && std::filesystem::equivalent(text::ToFsPath(gbkPath), program, error) && !error;
}

void MakeExecutable(const std::string& gbkPath) {
    ::chmod(text::ToFsPath(gbkPath).c_str(), 0755);
}

// Decides once what becomes of the completed download: at least kSmallestUpdateFile bytes and
// signed with the release key, it takes the update file's name and its signature is kept for
// the start; otherwise it is removed. A later call gives the same answer.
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
    net::DownloadCheck check;
    // Without an answer about the signature the file is as useless as a forged one: there is no
    // later run to verify it, and nothing unverified is kept.
    if (!part.empty() && os::FileSize(part) >= kSmallestUpdateFile)
        check = net::VerifyDownloadedFile(part, address);
    if (check.authenticity == net::Authenticity::Verified) {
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
        s.signature = stored ? std::move(check.signature) : std::string();
    }
    return stored;
}

void RunCompletionSteps(Toolkit& tk) {
    WriteUpdateStatus(tk, "更新结束"_gbk);
    DelayWithMessages(tk, 2, 1);
    tk.WriteVisible(OpenNewVersionButton(), true);
    tk.Write(OpenNewVersionButton(), Prop::Marker, "升级"_gbk);
    if (!SettleUpdateFile()) {
        WriteUpdateStatus(tk, UpdateFailedText());
        SetOutcome(UpdateOutcome::Failed);
        return;
    }
    CreateDesktopShortcut(text::FromUtf8(kSoftwareName), UpdateFilePath(), "", std::nullopt, 0, "", "");
    SetOutcome(UpdateOutcome::Stored);
}

// A refused or failed download: nothing remains under either name.
void FailUpdate(Toolkit& tk, const std::string& part) {
    if (!part.empty() && !os::IsFileLocked(part)) os::RemoveFile(part);
    WriteUpdateStatus(tk, UpdateFailedText());
    SetOutcome(UpdateOutcome::Failed);
}

} // namespace

std::string UpdateFailedText() {
    return "抱歉，自动更新失败，请到官网下载，下载后，把文件复制到当前目录"_gbk;
}

void WriteUpdateStatus(Toolkit& tk, const std::string& gbkText) {
    const ControlRef status = MainControl(names::kUpdateStatus);
    tk.WriteText(status, gbkText);
    tk.WriteVisible(status, true);
}

std::string ProgressText(std::int64_t total, std::int64_t done) {
    const double kbDone = static_cast<double>(done) / 1024.0;
    const double kbTotal = static_cast<double>(total) / 1024.0;
    const double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
    return "已下载："_gbk + FormatNumber(kbDone) + "kb/" + FormatNumber(kbTotal) + "kb\r\n进度："_gbk +
           FormatNumber(percent) + "%";
}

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

    UpdateState& s = State();
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(s.mutex);
        generation = ++s.generation;
        s.address = address;
        s.filePath = usable ? path : std::string();
        s.partPath = part;
        s.outcome = UpdateOutcome::Running;
        s.endReportPending = false;
        s.fileSettled = false;
        s.fileStored = false;
        s.signature.clear();
    }
    if (!usable) {
        FailUpdate(tk, {});
        return;
    }

    int task = -1;
    {
        net::SegmentedDownloader downloader; // this download's own; the task outlives it
        {
            std::lock_guard lock(s.mutex);
            s.endReportPending = true;
        }
        task = downloader.Start(
            address, part, kConnections,
            [&tk, generation](int number, int event, std::int64_t total, std::int64_t done) {
                if (IsCurrent(generation)) UpdateProgress(tk, number, event, total, done);
            },
            1);
    }
    tk.WriteText(OpenNewVersionButton(), "打开："_gbk + name);
    tk.Write(OpenNewVersionButton(), Prop::Marker, "升级"_gbk);
    if (task == -1) {
        // No report will come: say so instead of leaving "开始更新" standing for good.
        MarkEndReported();
        FailUpdate(tk, part);
    }
}

void UpdateProgress(Toolkit& tk, int /*task*/, int event, std::int64_t total, std::int64_t done) {
    if (total <= 0) {
        // The downloader's report of a failed download: there is no percent to show.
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
        if (!alreadyStored) {
            if (!part.empty()) os::RemoveFile(part);
            WriteUpdateStatus(tk, UpdateFailedText());
            SetOutcome(UpdateOutcome::Failed);
        }
    } else {
        WriteUpdateStatus(tk, ProgressText(total, done));
        const double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
        if (std::fabs(percent - 100.0) <= 1e-7) RunCompletionSteps(tk);
    }
    if (event != 1) MarkEndReported();
}

void StartNewVersion(Toolkit& tk) {
    if (tk.Read(OpenNewVersionButton(), Prop::Marker) != "升级"_gbk) return;
    UpdateState& s = State();
    // The waits below serve the window's messages, so a second click would get here again.
    if (s.starting.exchange(true)) return;
    std::string path, part;
    {
        std::lock_guard lock(s.mutex);
        path = s.filePath;
        part = s.partPath;
    }
    // Until the download has let go of the file, under either of its names.
    do {
        DelayWithMessages(tk, 1, 1);
    } while (os::IsFileLocked(path) || os::IsFileLocked(part));

    std::string signature;
    {
        std::lock_guard lock(s.mutex);
        if (s.fileStored) signature = s.signature;
    }
    // Only the bytes that were verified when the download ended are started: checked here
    // against the signature of that moment, without the network, and started from the very
    // descriptor they were read from. Ending this program is only right when the new one runs.
    const std::string releaseKey = os::ReleaseKeyPem();
    const auto verified = [&](std::string_view bytes) {
        return net::VerifySignature(bytes, signature, releaseKey);
    };
    const bool started = !path.empty() && !signature.empty() &&
                         os::StartCheckedProgram(path, {}, verified) == os::CheckedStart::Started;
    if (!started) {
        WriteUpdateStatus(tk, UpdateFailedText());
        s.starting = false;
        return;
    }
    DelayWithMessages(tk, 1, 1);
    tk.WriteVisible(ControlRef{MainWindowName(), {}}, false);
    DelayWithMessages(tk, 3, 1);
    tk.EndProgram(0);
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

UpdateOutcome CurrentUpdateOutcome() {
    UpdateState& s = State();
    std::lock_guard lock(s.mutex);
    return s.outcome;
}

UpdateOutcome WaitForUpdateDownload(std::chrono::milliseconds timeout) {
    UpdateState& s = State();
    std::unique_lock lock(s.mutex);
    s.changed.wait_for(lock, timeout,
                       [&] { return s.outcome != UpdateOutcome::Running && !s.endReportPending; });
    return s.outcome;
}

} // namespace sonavo::update
