#include "net/segmented_downloader.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include "net/curl_common.h"
#include "net/download_task.h"
#include "net/retry_policy.h"
#include "net/segmented_task_list.h"
#include "os/files.h"
#include "os/process_wide.h"
#include "text/encoding.h"
#include "text/gbk_text.h"
#include "text/header_text.h"

namespace sonavo::net {

using text::literals::operator""_gbk;

namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kHeaderTimeoutSeconds = 60;        // size and name queries wait this long at most
constexpr std::size_t kContentLocationRoom = 254; // a 255-byte buffer with its terminating zero

// Reads the headers of the final reply and ends the request before its body.
struct HeaderProbe {
    std::string contentLength;
    std::string contentLocation;
    std::string retryAfter;
    bool bodyStarted = false;
    std::stop_token stop; // ends the request while it waits for the server

    static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
        auto& probe = *static_cast<HeaderProbe*>(self);
        const std::string_view line(data, size * count);
        if (text::StartsWith(line, "HTTP/")) { // a new reply, after a redirect
            probe.contentLength.clear();
            probe.contentLocation.clear();
            probe.retryAfter.clear();
        } else if (const auto length = text::ReceivedHeaderValue(line, "Content-Length");
                   length && !length->empty()) {
            probe.contentLength = std::string(*length);
        } else if (const auto location = text::ReceivedHeaderValue(line, "Content-Location");
                   location && !location->empty()) {
            probe.contentLocation = std::string(*location);
        } else if (const auto wait = text::ReceivedHeaderValue(line, "Retry-After")) {
            probe.retryAfter = std::string(*wait);
        }
        return size * count;
    }

    static size_t OnBody(char*, size_t, size_t, void* self) {
        static_cast<HeaderProbe*>(self)->bodyStarted = true;
        return 0; // the headers are all we want
    }

    // libcurl calls this at least once a second, data or not.
    static int OnTransferInfo(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<HeaderProbe*>(self)->stop.stop_requested() ? 1 : 0;
    }

    // The status of the final reply; a failure when no reply arrived.
    Result<long> Run(CURL* handle) {
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
        curl_easy_setopt(handle, CURLOPT_TIMEOUT, kHeaderTimeoutSeconds);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &HeaderProbe::OnHeader);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &HeaderProbe::OnBody);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
        if (stop.stop_possible()) {
            curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &HeaderProbe::OnTransferInfo);
            curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
            curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        }
        const CURLcode result = curl_easy_perform(handle);
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && bodyStarted)) return status;
        if (result == CURLE_ABORTED_BY_CALLBACK) return MakeFailure(FailureKind::Stopped, "stopped");
        return FailureFromCurl(result, status, retryAfter);
    }
};

// The Content-Length of a GET of the address; 0 when the reply has none. A failure when no
// reply arrived or the reply is not a success.
Result<std::int64_t> QuerySize(const std::string& curlUrl, std::stop_token stop) {
    CurlEasy easy = MakeCurlEasy();
    CurlSlist headers;
    bool listMade = true;
    for (const char* line : kDownloadHeaderLines)
        listMade = listMade && AppendToSlist(headers, line);
    if (!easy || !listMade) return MakeFailure(FailureKind::Other, "cannot prepare the request");
    ApplyCommonSettings(easy.get());
    curl_easy_setopt(easy.get(), CURLOPT_URL, curlUrl.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_HTTPGET, 1L);
    ApplyRedirectRules(easy.get(), curlUrl, true);
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
    HeaderProbe probe;
    probe.stop = std::move(stop);
    const Result<long> status = probe.Run(easy.get());
    if (!status) return status.failure();
    // The length of an error page is not the size of the file.
    if (*status < 200 || *status > 299) return FailureFromCurl(CURLE_OK, *status, probe.retryAfter);
    std::int64_t size = 0;
    for (const char c : probe.contentLength) {
        if (c < '0' || c > '9' || size > (INT64_MAX - 9) / 10) {
            size = 0;
            break;
        }
        size = size * 10 + (c - '0');
    }
    return size;
}

std::string ContentLocationOf(const std::string& url) {
    CurlEasy easy = MakeCurlEasy();
    if (!easy) return {};
    // The agent name carries the milliseconds since the system started.
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const long long ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    const std::string agent = "我的下载"_gbk + std::to_string(ms);
    const std::string curlUrl = AddressForCurl(url);
    ApplyCommonSettings(easy.get());
    curl_easy_setopt(easy.get(), CURLOPT_URL, curlUrl.c_str());
    // A GET like the download itself (some servers answer HEAD differently); the probe ends
    // it once the headers are in.
    curl_easy_setopt(easy.get(), CURLOPT_HTTPGET, 1L);
    ApplyRedirectRules(easy.get(), curlUrl, false);
    curl_easy_setopt(easy.get(), CURLOPT_USERAGENT, agent.c_str());
    HeaderProbe probe;
    if (!probe.Run(easy.get())) return {};
    return probe.contentLocation;
}

// A path names a folder when its last element has no '.'.
bool NamesFolder(const std::string& path) {
    const long slash = text::FindFromEnd(path, "/");
    const std::string last = slash < 0 ? path : std::string(path.substr(static_cast<std::size_t>(slash)));
    return text::Find(last, ".") < 0;
}

void ForEachTask(void (SegmentedDownloader::*operation)(int), SegmentedDownloader& downloader) {
    const int count = SegmentedTaskList::Current()->size();
    for (int number = 1; number <= count; ++number)
        (downloader.*operation)(number);
}

std::shared_ptr<DownloadTask> RunningTask(int number) {
    return SegmentedTaskList::Current()->Running(number);
}

struct DefaultPolicy {
    std::mutex lock;
    RetryPolicy policy;
};

DefaultPolicy& TheDefaultPolicy() {
    static os::ProcessWide<DefaultPolicy> defaultPolicy;
    return defaultPolicy.get();
}

} // namespace

SegmentedDownloader::SegmentedDownloader() = default;
SegmentedDownloader::~SegmentedDownloader() = default;

SegmentedDownloader::SegmentedDownloader(const SegmentedDownloader& other)
    : retryPolicy_(other.retryPolicy()) {}

SegmentedDownloader& SegmentedDownloader::operator=(const SegmentedDownloader& other) {
    if (this != &other) SetRetryPolicy(other.retryPolicy());
    return *this;
}

void SegmentedDownloader::SetRetryPolicy(const RetryPolicy& policy) {
    std::lock_guard guard(policyLock_);
    retryPolicy_ = policy;
}

void SegmentedDownloader::SetDefaultRetryPolicy(const RetryPolicy& policy) {
    std::lock_guard guard(TheDefaultPolicy().lock);
    TheDefaultPolicy().policy = policy;
}

RetryPolicy SegmentedDownloader::DefaultRetryPolicy() {
    std::lock_guard guard(TheDefaultPolicy().lock);
    return TheDefaultPolicy().policy;
}

RetryPolicy SegmentedDownloader::retryPolicy() const {
    std::lock_guard guard(policyLock_);
    return retryPolicy_;
}

int SegmentedDownloader::Start(const std::string& url, std::string& targetPath, int threadCount,
                               ProgressCallback progress, int flag) {
    const Result<int> task = StartTask(url, targetPath, threadCount, std::move(progress), flag);
    return task ? *task : -1;
}

Result<int> SegmentedDownloader::StartTask(const std::string& url, std::string& targetPath, int threadCount,
                                           ProgressCallback progress, int /*flag*/, std::stop_token stop) {
    std::shared_ptr<SegmentedTaskList> list = SegmentedTaskList::Current();
    const auto refuse = [&](FailureKind kind, std::string reason, int code = 0) -> Result<int> {
        list->Append(nullptr);
        return MakeFailure(kind, std::move(reason), code);
    };
    // The file's own failures carry errno, read before anything else can change it.
    const auto refuseFile = [&](const char* what) {
        const int error = errno;
        return refuse(FailureKind::FileSystem,
                      std::string(what) + " " + text::ToUtf8(targetPath) + ": " + std::strerror(error),
                      error);
    };
    try {
        if (threadCount < 1)
            return refuse(FailureKind::Invalid, "the number of connections must be at least 1");
        if (targetPath.empty()) return refuse(FailureKind::Invalid, "no target path");

        if (!CompleteTargetPath(url, targetPath))
            return refuse(FailureKind::Invalid,
                          "the address names no file for the folder " + text::ToUtf8(targetPath));

        const std::string curlUrl = AddressForCurl(url);
        // A server that is busy for a moment (a 503, a reset) is asked again, as a block would be.
        const RetryPolicy policy = retryPolicy();
        const Result<std::int64_t> size =
            WithRetries<std::int64_t>(policy, stop, [&]() { return QuerySize(curlUrl, stop); });
        if (!size) {
            list->Append(nullptr);
            Failure failure = size.failure();
            failure.reason = "no usable reply from the server: " + failure.reason;
            return failure;
        }

        auto task = std::make_shared<DownloadTask>();
        Result<os::FileDescriptor> opened = os::OpenOwnFile(targetPath, 0644);
        if (!opened) {
            errno = opened.failure().code;
            return refuseFile("cannot create");
        }
        task->file = os::FileLock(std::move(opened).value());
        // Another download still writes this file: leave it alone.
        if (!task->file.locked())
            return refuse(FailureKind::FileSystem,
                          text::ToUtf8(targetPath) + " is in use by another download", EBUSY);
        // Created anew: whatever was there is replaced.
        if (::ftruncate(task->file.fd(), 0) != 0) return refuseFile("cannot truncate");
        if (*size <= 0) return refuse(FailureKind::BadReply, "the server gave no size for the file");
        // The full length at once; reserving the blocks reports a full disk now, not half-way.
        if (::fallocate(task->file.fd(), 0, 0, *size) != 0) {
            if (errno == ENOSPC || errno == EFBIG) return refuseFile("no room for the whole file in");
            if (::ftruncate(task->file.fd(), *size) != 0) return refuseFile("cannot size");
        }

        task->url = curlUrl;
        task->progress = std::move(progress);
        task->list = list;
        task->retry = policy;
        task->totalSize = *size;
        task->blockSize = kBlockSize;
        task->blockCount = *size / kBlockSize + (*size % kBlockSize != 0 ? 1 : 0);
        task->maxWorkers = static_cast<int>(std::min<std::int64_t>(threadCount, task->blockCount));

        const int number = list->Append(task);
        task->number = number;
        if (!StartCoordinator(task)) {
            Failure failure = MakeFailure(FailureKind::Other, "cannot start the download thread");
            list->MarkEnded(number, failure);
            return failure;
        }
        return number;
    } catch (const std::bad_alloc&) {
        return refuse(FailureKind::Other, "out of memory");
    }
}

void SegmentedDownloader::Pause(int task) {
    if (auto running = RunningTask(task)) running->SetState(kTaskPaused);
}

void SegmentedDownloader::PauseAll() {
    ForEachTask(&SegmentedDownloader::Pause, *this);
}

void SegmentedDownloader::Stop(int task) {
    if (auto running = RunningTask(task)) running->SetState(kTaskStopped);
}

void SegmentedDownloader::StopAll() {
    ForEachTask(&SegmentedDownloader::Stop, *this);
}

void SegmentedDownloader::Resume(int task) {
    if (auto running = RunningTask(task)) running->SetState(kTaskRunning);
}

void SegmentedDownloader::ResumeAll() {
    ForEachTask(&SegmentedDownloader::Resume, *this);
}

void SegmentedDownloader::StopAndReset(int task) {
    if (auto running = RunningTask(task)) running->StopAndReset();
}

void SegmentedDownloader::StopAndResetAll() {
    ForEachTask(&SegmentedDownloader::StopAndReset, *this);
}

std::string SegmentedDownloader::FailureReason(int task) {
    const std::optional<Failure> failure = TaskFailure(task);
    return failure ? failure->reason : std::string();
}

std::optional<Failure> SegmentedDownloader::TaskFailure(int task) {
    return SegmentedTaskList::Current()->TaskFailure(task);
}

std::string FileNameFromAddress(const std::string& url) {
    const std::string location = ContentLocationOf(url);
    if (!location.empty() && location.size() <= kContentLocationRoom) return LastAddressElement(location);
    return LastAddressElement(url);
}

std::string LastAddressElement(const std::string& address) {
    std::string source = text::Replace(address, "\\", "/");
    const long slash = text::FindFromEnd(source, "/");
    if (slash > 0) source.erase(0, static_cast<std::size_t>(slash));
    const long query = text::Find(source, "?");
    if (query > 0) source.erase(static_cast<std::size_t>(query - 1));
    return source;
}

bool CompleteTargetPath(const std::string& url, std::string& targetPath) {
    if (!NamesFolder(targetPath)) return true;
    if (!text::EndsWith(targetPath, "/")) targetPath += '/';
    const std::string name = FileNameFromAddress(url);
    // The name comes from the server: it must stay a file inside the folder.
    if (name.empty() || name == "." || name == "..") return false;
    targetPath += name;
    return true;
}

void CreateSharedDownloader() {
    SharedDownloader();
    SegmentedTaskList::Create();
}

SegmentedDownloader& SharedDownloader() {
    // The instance holds only its retry policy (tasks take a copy when they start): all other
    // state is in the task list and the tasks. It stays until the process ends, so a worker
    // thread that still uses it while the exit routine runs never reaches a freed object.
    static SegmentedDownloader instance;
    return instance;
}

void ReleaseSharedDownloader() {
    // Running tasks hold their own record and the list they are in; they finish on their own.
    SegmentedTaskList::Release();
}

} // namespace sonavo::net
