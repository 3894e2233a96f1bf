/*
 * Fetches one file into a target that is created, locked and sized before any worker starts.
 * Prepare does this on the caller's thread; Launch then starts one coordinator thread, which runs
 * passes of workers until no restart is asked for. The workers share the plan and the control, and
 * stops, failures and progress reach the coordinator and the caller through the control. The
 * coordinator closes the target and only then publishes outcome_ under endLock_, where
 * WaitForOutcome and Ended read it.
 */
#include "net/segmented_download.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "net/block_plan.h"
#include "net/curl_common.h"
#include "net/download_control.h"
#include "net/download_probe.h"
#include "net/range_worker.h"
#include "os/files.h"
#include "os/leftovers.h"
#include "text/encoding.h"

namespace sonavo::net {

namespace {

Failure FileFailure(const char* what, const std::string& gbkPath, int error) {
    return MakeFailure(FailureKind::FileSystem,
                       std::string(what) + " " + text::ToUtf8(gbkPath) + ": " + std::strerror(error), error);
}

// The full length at once; reserving the blocks reports a full disk now, not half-way.
Status Reserve(int fd, const std::string& gbkPath, std::int64_t size) {
    // fallocate refuses a length of 0 with EINVAL. The file is already empty here: Prepare has
    // just created it, or Reprobe has just truncated it.
    if (size == 0) return Succeeded();
    if (::fallocate(fd, 0, 0, size) != 0) {
        if (errno == ENOSPC || errno == EFBIG)
            return FileFailure("no room for the whole file in", gbkPath, errno);
        // Other errors, such as EOPNOTSUPP from a file system without fallocate, fall back to
        // setting the length alone. No blocks are reserved then, so a full disk can still show up
        // during the writes.
        if (::ftruncate(fd, size) != 0) return FileFailure("cannot size", gbkPath, errno);
    }
    return Succeeded();
}

// With the default policy this makes at most four queries, with waits of 1 s, 2 s and 4 s between
// them, each lengthened by up to a quarter, unless the server names its own wait.
Result<RemoteFile> QueryWithRetries(const std::string& curlUrl, const RetryPolicy& retry,
                                    std::stop_token stop) {
    // A server that is busy for a moment (a 503, a reset) is asked again, as a range would be.
    Result<RemoteFile> file =
        WithRetries<RemoteFile>(retry, stop, [&]() { return QueryDownloadSize(curlUrl, stop); });
    if (!file) {
        // The kind stays as it was and only the reason is reworded: Coordinate relies on the kind
        // to tell a stop during Reprobe from a real failure.
        Failure failure = file.failure();
        failure.reason = "no usable reply from the server: " + failure.reason;
        return failure;
    }
    return file;
}

Failure NoSize() {
    return MakeFailure(FailureKind::BadReply, "the server gave no size for the file");
}

} // namespace

SegmentedDownload::SegmentedDownload(SegmentedDownloadRequest request, DownloadEvents events)
    : request_(std::move(request)), events_(std::move(events)) {}

SegmentedDownload::~SegmentedDownload() {
    // Stop has to come before the join. The coordinator's lambda takes no stop token, so the
    // jthread's own stop request would not reach it and the join would last as long as the
    // download.
    if (control_) control_->Stop();
    if (coordinator_.joinable()) coordinator_.join();
}

Status SegmentedDownload::Prepare(std::stop_token stop) {
    if (request_.connections < 1)
        return MakeFailure(FailureKind::Invalid, "the number of connections must be at least 1");
    if (request_.targetPath.empty()) return MakeFailure(FailureKind::Invalid, "no target path");
    const std::string curlUrl = AddressForCurl(request_.url);
    const Result<RemoteFile> remote = QueryWithRetries(curlUrl, request_.retry, stop);
    if (!remote) return remote.failure();
    const std::int64_t size = remote->size;

    // A length of 0 is a size: an empty file.
    if (size < 0) return NoSize();

    // Made only now that the download can go ahead: a new file, so a file that had this name
    // (and its other names) keeps its bytes.
    Result<os::NewFile> created = request_.removeAtExit ? os::CreateRegisteredFile(request_.targetPath, 0644)
                                                        : os::CreateFileAnew(request_.targetPath, 0644);
    if (!created) {
        // Another download still writes this file: leave it alone.
        if (created.failure().code == EBUSY)
            return MakeFailure(FailureKind::FileSystem,
                               text::ToUtf8(request_.targetPath) + " is in use by another download", EBUSY);
        if (created.failure().code == ECANCELED)
            return MakeFailure(FailureKind::Stopped, "the program is ending");
        // A file that cannot be locked at all is not written unlocked either: say which it was.
        const bool unlockable = created.failure().reason.starts_with("cannot lock");
        return FileFailure(unlockable ? "cannot lock" : "cannot create", request_.targetPath,
                           created.failure().code);
    }
    os::NewFile file = std::move(created).value();
    // Ours and held: a failure from here on takes it away again.
    const auto fail = [&](Failure failure) -> Status {
        // The lock is still in the local file object at this point, so the name is removed while
        // the target is held.
        DropTarget();
        return failure;
    };
    if (const Status reserved = Reserve(file.file.get(), request_.targetPath, size); !reserved)
        return fail(reserved.failure());
    try {
        plan_ = std::make_unique<BlockPlan>(size, request_.connections);
        control_ = std::make_unique<DownloadControl>(size, [this](std::int64_t total, std::int64_t done) {
            if (events_) events_({DownloadEvent::Kind::Progress, total, done, std::nullopt});
        });
    } catch (const std::bad_alloc&) {
        return fail(MakeFailure(FailureKind::Other, "out of memory"));
    }
    // RunPass and Reprobe use this converted form as it stands.
    request_.url = curlUrl;
    size_ = size;
    version_ = *remote;
    writer_ = std::move(file.file);
    file_ = std::move(file.lock);
    return Succeeded();
}

Status SegmentedDownload::Launch(std::stop_token stop) {
    // A jthread stays joinable after its function has returned, so an object whose download has
    // ended cannot be launched again.
    if (!control_ || coordinator_.joinable())
        return MakeFailure(FailureKind::Invalid, "the download is not prepared, or already running");
    std::optional<Failure> failure;
    try {
        // A token that is already stopped runs the callback right here, before the coordinator
        // exists. The raw pointer stays valid because the passes reuse control_, and outsideStop_,
        // declared after it, is destroyed first.
        if (stop.stop_possible())
            outsideStop_.emplace(std::move(stop),
                                 std::function<void()>([control = control_.get()] { control->Stop(); }));
        coordinator_ = std::jthread([this] { Coordinate(); });
    } catch (const std::system_error&) {
        failure = MakeFailure(FailureKind::Other, "cannot start the download thread");
    } catch (const std::bad_alloc&) {
        failure = MakeFailure(FailureKind::Other, "out of memory");
    }
    if (!failure) return Succeeded();
    // The name goes while the lock is still held: after the closes another download could have its
    // own file there, and the removal would hit that one.
    DropTarget();
    writer_.close();
    file_.close();
    return *failure;
}

Status SegmentedDownload::Start(std::stop_token stop) {
    const Status prepared = Prepare(stop);
    if (!prepared) return prepared;
    return Launch(stop);
}

void SegmentedDownload::Coordinate() {
    bool changedBefore = false;
    for (;;) {
        if (events_) events_({DownloadEvent::Kind::Started, size_, 0, std::nullopt});
        RunPass();
        const RestartReason why = control_->RestartAsked();
        if (why == RestartReason::None) break;
        if (why == RestartReason::FileChanged) {
            // Twice means the file keeps changing: no version of it can be had whole.
            if (changedBefore) {
                control_->Fail(
                    MakeFailure(FailureKind::BadReply, "the file changed on the server during the download"));
                break;
            }
            changedBefore = true;
            if (const Status again = Reprobe(); !again) {
                if (again.failure().kind != FailureKind::Stopped) control_->Fail(again.failure());
                break;
            }
        } else {
            // This stays set for later passes and does not count as a change of the file, so one
            // download can go through both a switch to one connection and one changed file.
            oneConnection_ = true;
        }
        try {
            // RunPass has joined its workers, so none of them still holds the raw pointer to the
            // plan replaced here.
            plan_ = std::make_unique<BlockPlan>(size_, request_.connections, oneConnection_);
        } catch (const std::bad_alloc&) {
            control_->Fail(MakeFailure(FailureKind::Other, "out of memory"));
            break;
        }
        if (!control_->BeginPass(size_)) break; // stopped meanwhile
    }

    const DownloadState state = control_->State();
    const std::int64_t done = control_->Done();
    Result<std::int64_t> outcome = size_.load();
    // A stop wins even when the last byte has arrived, and it sends no event. A recorded failure
    // is likewise not turned into success by a full byte count.
    if (state == DownloadState::Stopped) {
        outcome = MakeFailure(FailureKind::Stopped, "stopped");
    } else if (state != DownloadState::Failed && done == size_) {
        // Whole is whole, even when a pause came after the last chunk.
        if (events_) events_({DownloadEvent::Kind::Done, size_, done, std::nullopt});
    } else {
        // Bytes can be missing with no failure recorded: 900 of 1000 gives "only 900 of 1000 bytes
        // arrived". Recording it first gives the dereference below its value.
        if (!control_->FailureSoFar())
            control_->Fail(MakeFailure(FailureKind::Other, "only " + std::to_string(done) + " of " +
                                                               std::to_string(size_) + " bytes arrived"));
        Failure failure = *control_->FailureSoFar();
        if (events_) events_({DownloadEvent::Kind::Failed, 0, 0, failure});
        outcome = std::move(failure);
    }
    // Closing is what lets the file go: the lock belongs to the open file.
    writer_.close();
    file_.close();
    std::lock_guard guard(endLock_);
    // Set after the closes, so a caller woken by WaitForOutcome finds the target already let go.
    outcome_ = std::move(outcome);
    ended_.notify_all();
}

void SegmentedDownload::RunPass() {
    // The workers read this one object by reference. It is declared before the vector of threads,
    // so the vector is destroyed, and the workers joined, while it still exists.
    const RangeWorkerSetup setup{.curlUrl = request_.url,
                                 .fd = writer_.get(),
                                 .fileSize = size_,
                                 .version = version_,
                                 .wholeFile = oneConnection_,
                                 .retry = request_.retry,
                                 .stallLimit = request_.stallLimit,
                                 .plan = plan_.get(),
                                 .control = control_.get()};
    // There are no more workers than blocks: 8 connections and a plan of 3 blocks start 3 threads.
    const auto workers =
        std::min<std::int64_t>(oneConnection_ ? 1 : request_.connections, plan_->blockCount());
    std::vector<std::jthread> threads;
    try {
        for (std::int64_t i = 0; i < workers; ++i)
            threads.emplace_back([&setup] { RunRangeWorker(setup); });
    } catch (const std::system_error&) {
        // The workers that did start finish the file on their own; none at all is a failure.
        if (threads.empty()) control_->Fail(MakeFailure(FailureKind::Other, "cannot start a worker thread"));
    }
} // joined here

Status SegmentedDownload::Reprobe() {
    const Result<RemoteFile> remote = QueryWithRetries(request_.url, request_.retry, control_->EndToken());
    if (!remote) return remote.failure();
    if (remote->size < 0) return NoSize();
    // From nothing: not a byte of the other version stays.
    if (::ftruncate(writer_.get(), 0) != 0) return FileFailure("cannot truncate", request_.targetPath, errno);
    // The truncation above is also what lets a smaller size take effect. fallocate does not
    // shorten a file, so going from 100 MB to 60 MB would otherwise keep the old length.
    if (const Status reserved = Reserve(writer_.get(), request_.targetPath, remote->size); !reserved)
        return reserved;
    version_ = *remote;
    size_ = remote->size;
    return Succeeded();
}

void SegmentedDownload::DropTarget() {
    const std::string native = text::NativePath(request_.targetPath);
    // The removal follows the way Prepare made the file, registered or plain.
    if (request_.removeAtExit)
        os::RemoveTemporaryFile(native);
    else
        ::unlink(native.c_str());
}

void SegmentedDownload::Pause() {
    if (control_) control_->Pause();
}

void SegmentedDownload::Resume() {
    if (control_) control_->Resume();
}

void SegmentedDownload::Stop() {
    if (control_) control_->Stop();
}

void SegmentedDownload::StopAndReset() {
    if (control_) control_->StopAndReset();
}

std::int64_t SegmentedDownload::total() const {
    return size_;
}

std::int64_t SegmentedDownload::done() const {
    return control_ ? control_->Done() : 0;
}

std::optional<Result<std::int64_t>> SegmentedDownload::WaitForOutcome(std::chrono::milliseconds timeout) {
    std::unique_lock guard(endLock_);
    // The predicate is tested before any waiting, so an ended download answers at once and a
    // timeout of 0 is a plain poll. The outcome is copied out, so later calls get it again.
    ended_.wait_for(guard, timeout, [&] { return outcome_.has_value(); });
    return outcome_;
}

bool SegmentedDownload::Ended() {
    std::lock_guard guard(endLock_);
    return outcome_.has_value();
}

std::optional<Failure> SegmentedDownload::FailureSoFar() {
    if (!control_ || control_->State() != DownloadState::Failed) return std::nullopt;
    return control_->FailureSoFar();
}

} // namespace sonavo::net
