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
#include "net/segmented_task_list.h"
#include "text/encoding.h"
#include "text/gbk_text.h"
#include "text/header_text.h"

namespace sonavo::net {

using text::literals::operator""_gbk;

namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kHeaderTimeoutSeconds = 60;        // size and name queries wait this long at most
constexpr std::size_t kContentLocationRoom = 254; // a 255-byte buffer with its terminating zero

std::string& LastStartErrorText() {
    thread_local std::string text;
    return text;
}

// Reads the headers of the final reply and ends the request before its body.
struct HeaderProbe {
    std::string contentLength;
    std::string contentLocation;
    bool bodyStarted = false;

    static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
        auto& probe = *static_cast<HeaderProbe*>(self);
        const std::string_view line(data, size * count);
        if (text::StartsWith(line, "HTTP/")) { // a new reply, after a redirect
            probe.contentLength.clear();
            probe.contentLocation.clear();
        } else if (const auto length = text::ReceivedHeaderValue(line, "Content-Length");
                   length && !length->empty()) {
            probe.contentLength = std::string(*length);
        } else if (const auto location = text::ReceivedHeaderValue(line, "Content-Location");
                   location && !location->empty()) {
            probe.contentLocation = std::string(*location);
        }
        return size * count;
    }

    static size_t OnBody(char*, size_t, size_t, void* self) {
        static_cast<HeaderProbe*>(self)->bodyStarted = true;
        return 0; // the headers are all we want
    }

    // False when no reply arrived.
    bool Run(CURL* handle, std::string& error) {
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
        curl_easy_setopt(handle, CURLOPT_TIMEOUT, kHeaderTimeoutSeconds);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &HeaderProbe::OnHeader);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &HeaderProbe::OnBody);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
        const CURLcode result = curl_easy_perform(handle);
        if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && bodyStarted)) return true;
        error = curl_easy_strerror(result);
        return false;
    }
};

// The Content-Length of a GET of the address; 0 when the reply has none. False when no reply
// arrived.
bool QuerySize(const std::string& curlUrl, std::int64_t& size, std::string& error) {
    CurlEasy easy = MakeCurlEasy();
    CurlSlist headers;
    bool listMade = true;
    for (const char* line : kDownloadHeaderLines)
        listMade = listMade && AppendToSlist(headers, line);
    if (!easy || !listMade) {
        error = "cannot prepare the request";
        return false;
    }
    ApplyCommonSettings(easy.get());
    curl_easy_setopt(easy.get(), CURLOPT_URL, curlUrl.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_HTTPGET, 1L);
    ApplyRedirectRules(easy.get(), curlUrl, true);
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
    HeaderProbe probe;
    if (!probe.Run(easy.get(), error)) return false;
    size = 0;
    for (const char c : probe.contentLength) {
        if (c < '0' || c > '9' || size > (INT64_MAX - 9) / 10) {
            size = 0;
            break;
        }
        size = size * 10 + (c - '0');
    }
    return true;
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
    std::string error;
    if (!probe.Run(easy.get(), error)) return {};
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

} // namespace

SegmentedDownloader::SegmentedDownloader() = default;
SegmentedDownloader::~SegmentedDownloader() = default;
SegmentedDownloader::SegmentedDownloader(const SegmentedDownloader&) = default;
SegmentedDownloader& SegmentedDownloader::operator=(const SegmentedDownloader&) = default;

int SegmentedDownloader::Start(const std::string& url, std::string& targetPath, int threadCount,
                               ProgressCallback progress, int /*flag*/) {
    std::shared_ptr<SegmentedTaskList> list = SegmentedTaskList::Current();
    std::string& error = LastStartErrorText();
    error.clear();
    const auto refuse = [&](std::string reason) {
        error = std::move(reason);
        list->Append(nullptr);
        return -1;
    };
    try {
        if (threadCount < 1) return refuse("the number of connections must be at least 1");
        if (targetPath.empty()) return refuse("no target path");

        if (!CompleteTargetPath(url, targetPath))
            return refuse("the address names no file for the folder " + text::ToUtf8(targetPath));

        const std::string curlUrl = AddressForCurl(url);
        std::int64_t size = 0;
        std::string queryError;
        if (!QuerySize(curlUrl, size, queryError)) return refuse("no reply from the server: " + queryError);

        auto task = std::make_shared<DownloadTask>();
        const std::string fsPath = text::ToFsPath(targetPath).string();
        task->file =
            os::FileLock(os::FileDescriptor(::open(fsPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)));
        if (task->file.fd() < 0)
            return refuse("cannot create " + text::ToUtf8(targetPath) + ": " + std::strerror(errno));
        // Another download still writes this file: leave it alone.
        if (!task->file.locked()) return refuse(text::ToUtf8(targetPath) + " is in use by another download");
        // Created anew: whatever was there is replaced.
        if (::ftruncate(task->file.fd(), 0) != 0)
            return refuse("cannot truncate " + text::ToUtf8(targetPath) + ": " + std::strerror(errno));
        if (size <= 0) return refuse("the server gave no size for the file");
        // The full length at once; reserving the blocks reports a full disk now, not half-way.
        if (::fallocate(task->file.fd(), 0, 0, size) != 0) {
            if (errno == ENOSPC || errno == EFBIG)
                return refuse("no room for " + std::to_string(size) + " bytes: " + std::strerror(errno));
            if (::ftruncate(task->file.fd(), size) != 0)
                return refuse("cannot size " + text::ToUtf8(targetPath) + ": " + std::strerror(errno));
        }

        task->url = curlUrl;
        task->progress = std::move(progress);
        task->list = list;
        task->totalSize = size;
        task->blockSize = kBlockSize;
        task->blockCount = size / kBlockSize + (size % kBlockSize != 0 ? 1 : 0);
        task->maxWorkers = static_cast<int>(std::min<std::int64_t>(threadCount, task->blockCount));

        const int number = list->Append(task);
        task->number = number;
        if (!StartCoordinator(task)) {
            error = "cannot start the download thread";
            list->MarkEnded(number, error);
            return -1;
        }
        return number;
    } catch (const std::bad_alloc&) {
        return refuse("out of memory");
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

std::string SegmentedDownloader::LastStartError() {
    return LastStartErrorText();
}

std::string SegmentedDownloader::FailureReason(int task) {
    return SegmentedTaskList::Current()->FailureReason(task);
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
    // The instance holds no data: all state is in the task list and the tasks. It stays until
    // the process ends, so a worker thread that still uses it while the exit routine runs
    // never reaches a freed object.
    static SegmentedDownloader instance;
    return instance;
}

void ReleaseSharedDownloader() {
    // Running tasks hold their own record and the list they are in; they finish on their own.
    SegmentedTaskList::Release();
}

} // namespace sonavo::net
