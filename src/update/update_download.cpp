#include "update/update_download.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "net/segmented_download.h"
#include "net/segmented_downloader.h" // FileNameFromAddress and the downloads' default retries
#include "os/environment.h"
#include "os/file_lock.h"
#include "os/files.h"
#include "os/leftovers.h"
#include "os/rename_into_place.h"
#include "text/encoding.h"
#include "text/gbk_text.h"
#include "update/desktop_shortcut.h"
#include "update/update_verification.h"
#include "version.h" // kSoftwareName

namespace sonavo::update {

namespace {

constexpr int kConnections = 2;
// The download goes to this suffix and takes the file name only once it has been checked, so
// that a failed or forged download never replaces a file of that name.
constexpr const char* kPartSuffix = ".part";
// Progress is reported at most this often, however fast the chunks come.
constexpr std::chrono::milliseconds kReportInterval{250};

// The update file's path would be the running program itself: that file is never replaced.
bool IsRunningProgram(const std::string& gbkPath) {
    std::error_code error;
    const std::filesystem::path program = os::ProgramFilePath();
    return !program.empty() && std::filesystem::equivalent(text::ToFsPath(gbkPath), program, error) && !error;
}

// The partial file the download made, let go by it; registered for removal at exit until now
// (os/leftovers.h). Another download may have made a file of its own there since: that one stays.
void DropPart(const std::string& part) {
    os::ForgetTemporaryFile(text::NativePath(part));
    os::RemoveUnlessLocked(part);
}

// The whole download is checked before it takes the file's name; a file that fails goes.
Result<StoredUpdate> Settle(const std::string& part, const std::string& path, const std::string& address) {
    std::optional<std::string> signature = VerifyUpdateFile(part, address);
    if (!signature) {
        DropPart(part);
        return MakeFailure(FailureKind::NotAuthentic,
                           "the update file is too short or not signed with the release key");
    }
    // The name is synced as well: the launcher placed next points at it.
    if (!os::RenameTemporaryFile(text::NativePath(part), text::NativePath(path), os::FolderSync::Always)) {
        const int error = errno;
        DropPart(part);
        return MakeFailure(FailureKind::FileSystem,
                           std::string("cannot rename the update file: ") + std::strerror(error), error);
    }
    os::SetRegularFileMode(path, 0755);
    // A launcher that cannot be written costs the user only the shortcut.
    CreateDesktopShortcut(text::FromUtf8(kSoftwareName), path, "", std::nullopt, 0, "", "");
    return StoredUpdate{path, std::move(*signature)};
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

UpdateDownload::UpdateDownload(UpdateDownloadRequest request)
    : address_(std::move(request.address)),
      retry_(request.retry.value_or(net::SegmentedDownloader::DefaultRetryPolicy())),
      stallLimit_(request.stallLimit) {
    // Without a name in the index the file is named after the address, as the downloader would
    // name it in a folder.
    const std::string name = request.fileName.empty() ? net::FileNameFromAddress(address_) : request.fileName;
    const std::string path = os::RunDirectory() + "/" + name;
    if (IsSafeUpdateFileName(name) && !IsRunningProgram(path)) {
        name_ = name;
        path_ = path;
        part_ = path + kPartSuffix;
    }
}

UpdateDownload::~UpdateDownload() {
    worker_.request_stop();
    JoinWorker();
}

void UpdateDownload::Start(UpdateEvents events) {
    {
        std::lock_guard guard(lock_);
        if (started_) return;
        started_ = true;
    }
    events_ = std::move(events);
    worker_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
}

void UpdateDownload::Run(std::stop_token stop) {
    Result<StoredUpdate> result = Fetch(stop);
    if (stop.stop_requested()) {
        // Whoever stopped it is going: no end is reported to them.
        if (!result.ok()) result = MakeFailure(FailureKind::Stopped, "stopped");
    } else if (result.ok()) {
        std::int64_t size = 0;
        {
            std::lock_guard guard(lock_);
            size = total_;
        }
        Report({UpdateEvent::Kind::Stored, size, size, result->path, std::nullopt});
    } else {
        Report({UpdateEvent::Kind::Failed, 0, 0, {}, result.failure()});
    }
    {
        std::lock_guard guard(lock_);
        outcome_ = std::move(result);
    }
    changed_.notify_all();
}

Result<StoredUpdate> UpdateDownload::Fetch(std::stop_token stop) {
    if (path_.empty()) return MakeFailure(FailureKind::Invalid, "the update's file name is refused");
    net::SegmentedDownloadRequest request;
    request.url = address_;
    request.targetPath = part_;
    request.connections = kConnections;
    request.retry = retry_;
    request.stallLimit = stallLimit_;
    // Cut short by the program's end, the partial file goes with it: it is never resumed. It is
    // registered only once the download has made it and holds it.
    request.removeAtExit = true;
    std::optional<Result<std::int64_t>> end;
    bool started = false;
    {
        // The transfer's threads only note their figures: a report never holds them up.
        net::SegmentedDownload transfer(std::move(request), [this](const net::DownloadEvent& event) {
            {
                std::lock_guard guard(lock_);
                if (event.kind == net::DownloadEvent::Kind::Failed) {
                    transferEnded_ = true;
                } else if (event.total > 0 && event.done > 0) {
                    total_ = event.total;
                    // A figure not yet shown gives way to a later one; the whole file's stays.
                    if (event.done < event.total) {
                        if (!whole_) between_ = event.done;
                    } else {
                        whole_ = true;
                    }
                    if (event.kind == net::DownloadEvent::Kind::Done) transferEnded_ = true;
                } else if (event.kind == net::DownloadEvent::Kind::Done) {
                    transferEnded_ = true;
                }
            }
            changed_.notify_all();
        });
        const Status launched = transfer.Start(stop);
        started = launched.ok();
        if (started) {
            FollowProgress(stop);
            // Its end has been reported, so its outcome follows at once; a stop ends it at once.
            if (!stop.stop_requested()) end = transfer.WaitForOutcome(std::chrono::minutes(1));
        } else {
            // Nothing of its own is left; a file another download writes stays its own.
            end = launched.failure();
        }
    } // the transfer's threads are joined and the file is let go here
    if (!end || !end->ok()) {
        if (started) DropPart(part_);
        if (!end) return MakeFailure(FailureKind::Stopped, "stopped");
        return end->failure();
    }
    return Settle(part_, path_, address_);
}

void UpdateDownload::FollowProgress(std::stop_token stop) {
    bool wholeShown = false;
    std::unique_lock guard(lock_);
    const auto report = [&](std::int64_t done) {
        const UpdateEvent event{UpdateEvent::Kind::Progress, total_, done, {}, std::nullopt};
        guard.unlock();
        Report(event);
        guard.lock();
    };
    for (;;) {
        changed_.wait(guard, stop, [&] { return transferEnded_ || between_ > 0 || (whole_ && !wholeShown); });
        if (stop.stop_requested()) return;
        if (between_ > 0) report(std::exchange(between_, 0));
        if (whole_ && !wholeShown) {
            wholeShown = true;
            report(total_);
        }
        if (transferEnded_ && between_ == 0 && whole_ == wholeShown) return;
        changed_.wait_for(guard, stop, kReportInterval, [&] { return transferEnded_; });
    }
}

void UpdateDownload::Report(const UpdateEvent& event) {
    if (events_) events_(event);
}

std::optional<Result<StoredUpdate>> UpdateDownload::WaitForOutcome(std::chrono::milliseconds timeout) {
    std::optional<Result<StoredUpdate>> outcome;
    {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, timeout, [&] { return outcome_.has_value(); });
        outcome = outcome_;
    }
    // The thread only has to return: joined here, so that a download whose end was handled
    // has no thread left (a fork after it starts a process with one thread).
    if (outcome) JoinWorker();
    return outcome;
}

void UpdateDownload::JoinWorker() {
    std::lock_guard guard(joinLock_);
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

UpdateOutcome UpdateDownload::outcome() {
    std::lock_guard guard(lock_);
    if (!started_) return UpdateOutcome::None;
    if (!outcome_) return UpdateOutcome::Running;
    return outcome_->ok() ? UpdateOutcome::Stored : UpdateOutcome::Failed;
}

std::string UpdateDownload::UnfinishedPart() {
    std::lock_guard guard(lock_);
    return started_ && !outcome_ ? part_ : std::string();
}

} // namespace sonavo::update
