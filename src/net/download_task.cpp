#include "net/download_task.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <curl/curl.h>
#include <unistd.h>

#include "net/curl_common.h"
#include "net/retry_policy.h"
#include "net/segmented_task_list.h"
#include "text/gbk_text.h"
#include "text/header_text.h"

namespace sonavo::net {

namespace {

// Every wait of the task ends as soon as what it waits for has happened; this is only its
// upper bound, after which the condition is read again.
constexpr auto kWaitStep = std::chrono::milliseconds(100);
// A block whose server sends nothing for this long (while we are not paused) fails.
constexpr auto kStallLimit = std::chrono::seconds(60);
constexpr long kConnectTimeoutSeconds = 30;

// Reads a decimal number at the front of text; false when there is none.
bool TakeNumber(std::string_view& text, std::int64_t& value) {
    std::size_t i = 0;
    value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (value > (INT64_MAX - 9) / 10) return false;
        value = value * 10 + (text[i] - '0');
        ++i;
    }
    if (i == 0) return false;
    text.remove_prefix(i);
    return true;
}

struct ContentRange {
    std::int64_t first = -1;
    std::int64_t last = -1;
    std::int64_t total = -1; // -1 for "*"
};

// "bytes FIRST-LAST/TOTAL"
bool ParseContentRange(std::string_view value, ContentRange& range) {
    value = text::TrimAsciiWhitespace(value);
    if (!text::StartsWithIgnoreCase(value, "bytes")) return false;
    value.remove_prefix(5);
    value = text::TrimAsciiWhitespace(value);
    if (!TakeNumber(value, range.first) || value.empty() || value.front() != '-') return false;
    value.remove_prefix(1);
    if (!TakeNumber(value, range.last) || value.empty() || value.front() != '/') return false;
    value.remove_prefix(1);
    if (value == "*") return true;
    return TakeNumber(value, range.total) && value.empty();
}

std::string BlockName(std::int64_t first, std::int64_t last) {
    return "bytes " + std::to_string(first) + "-" + std::to_string(last);
}

Failure BadReply(std::string reason) {
    return MakeFailure(FailureKind::BadReply, std::move(reason));
}

// Fetches one block with a Range request and writes it at its place in the target file. A
// transient failure is retried as the task's policy says, asking only for the bytes that the
// block does not have yet.
class BlockFetch {
  public:
    BlockFetch(DownloadTask& task, std::int64_t block)
        : task_(task), first_((block - 1) * task.blockSize), last_(block * task.blockSize - 1),
          expected_(std::min(task.blockSize, task.totalSize - first_)) {}

    // Ends when the block is whole, the task was stopped or failed elsewhere, or the block
    // failed the task.
    void Run() {
        for (int attempt = 1;; ++attempt) {
            const Status result = Attempt();
            if (result.ok()) return;
            const Failure& failure = result.failure();
            if (failure.kind == FailureKind::Stopped) return; // ended by the task's state
            if (attempt > task_.retry.retries || !IsTransient(failure)) {
                Failure named = failure;
                named.reason = BlockName(first_, last_) + ": " + failure.reason;
                if (attempt > 1) named.reason += " (" + std::to_string(attempt) + " attempts)";
                task_.Fail(std::move(named));
                return;
            }
            if (!task_.WaitToRetry(RetryDelay(task_.retry, attempt, failure))) return;
        }
    }

  private:
    // One request for the rest of the block. Stopped when the task's state ended it.
    Status Attempt() {
        handle_ = nullptr;
        contentRange_.clear();
        retryAfter_.clear();
        checked_ = false;
        endedByState_ = false;
        rejected_.reset();
        skip_ = 0;

        CurlEasy easy = MakeCurlEasy();
        CurlSlist headers;
        bool listMade = true;
        for (const char* line : kDownloadHeaderLines)
            listMade = listMade && AppendToSlist(headers, line);
        // The last block asks for a full block too; the server ends it at the end of the file.
        listMade = listMade && AppendToSlist(headers, "Range:bytes=" + std::to_string(first_ + received_) +
                                                          "-" + std::to_string(last_));
        if (!easy || !listMade) return MakeFailure(FailureKind::Other, "cannot prepare the request");
        CURL* handle = easy.get();
        ApplyCommonSettings(handle);
        curl_easy_setopt(handle, CURLOPT_URL, task_.url.c_str());
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        ApplyRedirectRules(handle, task_.url, true);
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kReadSize);
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &BlockFetch::OnHeader);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &BlockFetch::OnData);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &BlockFetch::OnTransferInfo);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        handle_ = handle;
        lastData_ = std::chrono::steady_clock::now();

        const CURLcode result = curl_easy_perform(handle);
        handle_ = nullptr;

        if (endedByState_) return MakeFailure(FailureKind::Stopped, "stopped"); // after the current chunk
        if (rejected_) return *rejected_;
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        // A reply that never reached its body is judged by its status first: a 404 whose
        // connection broke is still a 404.
        if (!checked_ && status != 0) {
            if (std::optional<Failure> failure = CheckReply(handle)) return *failure;
        }
        if (result != CURLE_OK) return FailureFromCurl(result, status, retryAfter_);
        if (received_ < expected_)
            return MakeFailure(FailureKind::CutShort, "the block ended after " + std::to_string(received_) +
                                                          " of " + std::to_string(expected_) + " bytes");
        return Succeeded();
    }

    // A reply belongs to this block only when it is a 206 that starts at the first byte asked
    // for (and describes a file of the size we are writing), or a 200 for a file of one block.
    std::optional<Failure> CheckReply(CURL* handle) {
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        if (status == 206) {
            ContentRange range;
            if (!ParseContentRange(contentRange_, range))
                return BadReply("206 reply without a usable Content-Range");
            if (range.first != first_ + received_)
                return BadReply("the server sent the range starting at " + std::to_string(range.first));
            if (range.total >= 0 && range.total != task_.totalSize)
                return BadReply("the file on the server is now " + std::to_string(range.total) +
                                " bytes, not " + std::to_string(task_.totalSize));
            return std::nullopt;
        }
        if (status == 200) {
            if (task_.blockCount != 1) return BadReply("the server ignored the range (status 200)");
            // The whole file from its first byte: what an earlier attempt wrote is passed over.
            skip_ = received_;
            return std::nullopt;
        }
        return FailureFromCurl(CURLE_OK, status, retryAfter_);
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
        auto& fetch = *static_cast<BlockFetch*>(self);
        const std::string_view line(data, size * count);
        if (text::StartsWithIgnoreCase(line, "HTTP/")) { // a new reply (after a redirect)
            fetch.contentRange_.clear();
            fetch.retryAfter_.clear();
        } else if (const auto range = text::ReceivedHeaderValue(line, "Content-Range")) {
            fetch.contentRange_ = std::string(*range);
        } else if (const auto wait = text::ReceivedHeaderValue(line, "Retry-After")) {
            fetch.retryAfter_ = std::string(*wait);
        }
        return size * count;
    }

    static size_t OnData(char* data, size_t size, size_t count, void* self) {
        return static_cast<BlockFetch*>(self)->Write(data, size * count);
    }

    size_t Write(const char* data, size_t length) {
        if (!checked_) {
            rejected_ = CheckReply(handle_);
            if (rejected_) return 0;
            checked_ = true;
        }
        const size_t taken = length;
        if (skip_ > 0) {
            const auto passed =
                static_cast<size_t>(std::min<std::int64_t>(skip_, static_cast<std::int64_t>(length)));
            skip_ -= static_cast<std::int64_t>(passed);
            data += passed;
            length -= passed;
            lastData_ = std::chrono::steady_clock::now();
            if (length == 0) return taken;
        }
        if (static_cast<std::int64_t>(length) > expected_ - received_) {
            rejected_ = BadReply("the server sent more than the block");
            return 0;
        }
        // Positional writes into the preallocated file: workers never share an offset.
        std::int64_t offset = first_ + received_;
        const char* rest = data;
        size_t left = length;
        while (left > 0) {
            const ssize_t written = ::pwrite(task_.file.fd(), rest, left, offset);
            if (written < 0) {
                if (errno == EINTR) continue;
                const int error = errno;
                rejected_ = MakeFailure(FailureKind::FileSystem,
                                        std::string("cannot write the file: ") + std::strerror(error), error);
                return 0;
            }
            rest += written;
            left -= static_cast<size_t>(written);
            offset += written;
        }
        received_ += static_cast<std::int64_t>(length);

        std::unique_lock guard(task_.lock);
        task_.bytesDone += static_cast<std::int64_t>(length);
        // Under the task's lock, so reports of one task never overlap.
        if (task_.progress) task_.progress(task_.number, 1, task_.totalSize, task_.bytesDone);
        // A worker whose block is whole has nothing left to hold back: when it was the last one,
        // the task reports completion, paused or not.
        while (task_.state == kTaskPaused && received_ < expected_)
            task_.changed.wait_for(guard, kWaitStep);
        const int state = task_.state;
        guard.unlock();
        lastData_ = std::chrono::steady_clock::now();
        if (state == kTaskStopped || state == kTaskFailed) {
            endedByState_ = true;
            return 0;
        }
        return taken;
    }

    // libcurl calls this at least once a second, data or not: a stop or a failure elsewhere ends
    // a stalled block here instead of at the stall limit.
    static int OnTransferInfo(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto& fetch = *static_cast<BlockFetch*>(self);
        const int state = fetch.task_.State();
        if (state == kTaskStopped || state == kTaskFailed) {
            fetch.endedByState_ = true;
            return 1;
        }
        const auto now = std::chrono::steady_clock::now();
        if (state == kTaskPaused) fetch.lastData_ = now; // a paused task is not stalled
        if (now - fetch.lastData_ < kStallLimit) return 0;
        fetch.rejected_ = MakeFailure(FailureKind::TimedOut,
                                      "no data from the server for " +
                                          std::to_string(std::chrono::seconds(kStallLimit).count()) + " s");
        return 1;
    }

    DownloadTask& task_;
    const std::int64_t first_;
    const std::int64_t last_;
    const std::int64_t expected_; // bytes of the file in this block
    std::int64_t received_ = 0;   // of this block, over all attempts

    // Of the current attempt.
    CURL* handle_ = nullptr;
    std::string contentRange_;
    std::string retryAfter_;
    bool checked_ = false;
    bool endedByState_ = false;
    std::optional<Failure> rejected_;
    std::int64_t skip_ = 0; // bytes at the front of the body that the block already holds
    std::chrono::steady_clock::time_point lastData_;
};

void Work(std::shared_ptr<DownloadTask> task) {
    std::int64_t block = 0;
    {
        std::lock_guard guard(task->lock);
        block = task->nextBlock;
        ++task->runningWorkers;
        task->workerStarted = true;
        task->changed.notify_all();
    }
    BlockFetch(*task, block).Run();
    std::lock_guard guard(task->lock);
    --task->runningWorkers;
    task->changed.notify_all();
}

bool StartWorker(const std::shared_ptr<DownloadTask>& task) {
    try {
        std::thread(Work, task).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void Coordinate(std::shared_ptr<DownloadTask> task) {
    DownloadTask& t = *task;
    std::int64_t n = 0;
    while (n < t.blockCount) {
        std::unique_lock guard(t.lock);
        if (t.runningWorkers >= t.maxWorkers) {
            t.changed.wait_for(guard, kWaitStep);
            continue;
        }
        if (t.state == kTaskStopped || t.state == kTaskFailed) break;
        if (t.state == kTaskPaused) {
            t.changed.wait_for(guard, kWaitStep);
            continue;
        }
        ++n;
        t.nextBlock = n;
        t.workerStarted = false;
        guard.unlock();
        if (!StartWorker(task)) {
            t.Fail(MakeFailure(FailureKind::Other, "cannot start a worker thread"));
            break;
        }
        // The new worker takes block n and counts as running before anything else happens.
        guard.lock();
        while (!t.workerStarted)
            t.changed.wait_for(guard, kWaitStep);
    }

    std::int64_t total = 0;
    std::int64_t done = 0;
    int event = 1; // no report
    std::optional<Failure> failure;
    {
        std::unique_lock guard(t.lock);
        while (t.runningWorkers > 0)
            t.changed.wait_for(guard, kWaitStep);
        // Only a stopped task ends without a report. Whole is whole, even when a pause came
        // after the last chunk; anything short is a failure.
        if (t.state == kTaskStopped) {
            event = 1;
        } else if (t.state != kTaskFailed && t.bytesDone == t.totalSize) {
            event = 0;
            total = t.totalSize;
            done = t.bytesDone;
        } else {
            if (!t.failure)
                t.failure =
                    MakeFailure(FailureKind::Other, "only " + std::to_string(t.bytesDone) + " of " +
                                                        std::to_string(t.totalSize) + " bytes arrived");
            event = -1;
        }
        failure = t.failure;
    }
    // Made without the task's lock.
    if (event != 1 && t.progress) t.progress(t.number, event, total, done);
    t.list->MarkEnded(t.number, std::move(failure));
    // Closing is what lets the file go: the lock belongs to the open file.
    t.file.close();
}

} // namespace

void DownloadTask::SetState(int newState) {
    std::lock_guard guard(lock);
    state = newState;
    ++controls;
    changed.notify_all();
}

void DownloadTask::StopAndReset() {
    std::lock_guard guard(lock);
    state = kTaskStopped;
    state = kTaskRunning;
    ++controls;
    changed.notify_all();
}

int DownloadTask::State() {
    std::lock_guard guard(lock);
    return state;
}

void DownloadTask::Fail(Failure why) {
    std::lock_guard guard(lock);
    state = kTaskFailed;
    if (!failure) failure = std::move(why);
    changed.notify_all();
}

bool DownloadTask::WaitToRetry(std::chrono::milliseconds delay) {
    std::unique_lock guard(lock);
    const std::uint64_t seen = controls;
    // Any control ends the wait at once: a stop or a failure ends the block, a resume or a
    // StopAndReset asks for it again now.
    changed.wait_for(guard, delay, [&] { return controls != seen || state != kTaskRunning; });
    // A paused task asks the server for nothing.
    while (state == kTaskPaused)
        changed.wait_for(guard, kWaitStep);
    return state == kTaskRunning;
}

bool StartCoordinator(const std::shared_ptr<DownloadTask>& task) {
    try {
        std::thread(Coordinate, task).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

} // namespace sonavo::net
