/*
 * Runs downloads as numbered tasks: StartTask prepares a SegmentedDownload, puts it in the current
 * task list and launches it, and later calls find it again by its number. A refused start also
 * leaves an entry in that list, with its failure. The downloader guards its retry policy with
 * policyLock_ and each start copies it, so a change reaches later tasks and not running ones. The
 * path helpers turn a folder target into a file path before the download is made.
 */
#include "net/segmented_downloader.h"

#include <memory>
#include <new>
#include <utility>

#include "net/download_probe.h"
#include "net/retry_policy.h"
#include "net/segmented_download.h"
#include "net/segmented_task_list.h"
#include "os/process_wide.h"
#include "text/encoding.h"
#include "text/gbk_text.h"

namespace sonavo::net {

namespace {

constexpr std::size_t kContentLocationRoom = 254; // a 255-byte buffer with its terminating zero

// A path names a folder when its last element has no '.'.
bool NamesFolder(const std::string& path) {
    // Only the last element counts: "/my.dir/song" names a folder, "/music/song.mp3" a file, and a
    // path that ends in a slash a folder.
    const long slash = text::FindFromEnd(path, "/");
    const std::string last = slash < 0 ? path : std::string(path.substr(static_cast<std::size_t>(slash)));
    return text::Find(last, ".") < 0;
}

void ForEachTask(void (SegmentedDownloader::*operation)(int), SegmentedDownloader& downloader) {
    // The count is taken once, so a task appended while the loop runs is not reached. Numbers
    // start at 1, and one without a running download is passed over by the operation itself.
    const int count = SegmentedTaskList::Current()->size();
    for (int number = 1; number <= count; ++number)
        (downloader.*operation)(number);
}

std::shared_ptr<SegmentedDownload> RunningTask(int number) {
    // The shared pointer keeps the download alive through the caller's control call, even if the
    // list lets go of it meanwhile.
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
    // The other policy is copied out and its lock released before SetRetryPolicy takes this
    // object's lock. The two are never held together, so opposite assignments on two threads
    // cannot deadlock.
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
    // Held for the whole call, so the entry and any later refusal of it go to the same list.
    std::shared_ptr<SegmentedTaskList> list = SegmentedTaskList::Current();
    const auto refuse = [&](Failure failure) -> Result<int> {
        list->MarkRefused(list->Append(nullptr), failure);
        return failure;
    };
    try {
        if (threadCount < 1)
            return refuse(MakeFailure(FailureKind::Invalid, "the number of connections must be at least 1"));
        // An empty path must be caught before CompleteTargetPath: it has no '.', so it would count
        // as a folder and become "/" plus the name.
        if (targetPath.empty()) return refuse(MakeFailure(FailureKind::Invalid, "no target path"));
        if (!CompleteTargetPath(url, targetPath))
            return refuse(MakeFailure(FailureKind::Invalid, "the address names no file for the folder " +
                                                                text::ToUtf8(targetPath)));

        SegmentedDownloadRequest request;
        request.url = url;
        request.targetPath = targetPath;
        request.connections = threadCount;
        request.retry = retryPolicy();
        // The task's number is known only once it is in the list, which is before any report.
        auto number = std::make_shared<int>(0);
        // The events come from threads that Launch starts, and *number is set before that, so the
        // plain int needs no lock. It is shared because the callback outlives this call.
        auto download = std::make_shared<SegmentedDownload>(
            std::move(request), [number, progress = std::move(progress)](const DownloadEvent& event) {
                if (!progress) return;
                switch (event.kind) {
                case DownloadEvent::Kind::Started:
                    break;
                case DownloadEvent::Kind::Progress:
                    // The second argument is the state: 1 for progress, 0 for a whole file, -1 for
                    // a failure, whose sizes are given as 0. A stopped task gets no final call,
                    // since a stop sends no event.
                    progress(*number, 1, event.total, event.done);
                    break;
                case DownloadEvent::Kind::Done:
                    progress(*number, 0, event.total, event.done);
                    break;
                case DownloadEvent::Kind::Failed:
                    progress(*number, -1, 0, 0);
                    break;
                }
            });
        const Status prepared = download->Prepare(stop);
        if (!prepared) return refuse(prepared.failure());
        *number = list->Append(download);
        const Status launched = download->Launch(stop);
        if (!launched) {
            // The task already has its entry here, so that one is marked; refuse would append a
            // second.
            list->MarkRefused(*number, launched.failure());
            return launched.failure();
        }
        return *number;
    } catch (const std::bad_alloc&) {
        return refuse(MakeFailure(FailureKind::Other, "out of memory"));
    }
}

void SegmentedDownloader::Pause(int task) {
    if (auto running = RunningTask(task)) running->Pause();
}

void SegmentedDownloader::PauseAll() {
    ForEachTask(&SegmentedDownloader::Pause, *this);
}

void SegmentedDownloader::Stop(int task) {
    if (auto running = RunningTask(task)) running->Stop();
}

void SegmentedDownloader::StopAll() {
    ForEachTask(&SegmentedDownloader::Stop, *this);
}

void SegmentedDownloader::Resume(int task) {
    if (auto running = RunningTask(task)) running->Resume();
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

bool SegmentedDownloader::TaskEnded(int task) {
    return SegmentedTaskList::Current()->Running(task) == nullptr;
}

std::string FileNameFromAddress(const std::string& url) {
    const std::string location = ContentLocationOf(url);
    // A location of 254 characters is still used; a longer or empty one gives way to the address
    // itself.
    if (!location.empty() && location.size() <= kContentLocationRoom) return LastAddressElement(location);
    return LastAddressElement(url);
}

std::string LastAddressElement(const std::string& address) {
    // Backslashes become slashes first, so that either kind separates elements in the search
    // below.
    std::string source = text::Replace(address, "\\", "/");
    const long slash = text::FindFromEnd(source, "/");
    if (slash > 0) source.erase(0, static_cast<std::size_t>(slash));
    const long query = text::Find(source, "?");
    if (query > 0) source.erase(static_cast<std::size_t>(query - 1));
    return source;
}

bool CompleteTargetPath(const std::string& url, std::string& targetPath) {
    if (!NamesFolder(targetPath)) return true;
    // The slash is added to the caller's string even when the result is false, so the refusal in
    // StartTask shows the folder with it.
    if (!text::EndsWith(targetPath, "/")) targetPath += '/';
    const std::string name = FileNameFromAddress(url);
    // The name comes from the server: it must stay a file inside the folder.
    if (name.empty() || name == "." || name == "..") return false;
    targetPath += name;
    return true;
}

void CreateSharedDownloader() {
    // The returned reference is dropped: the call is here to construct the static instance before
    // the list is made.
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
    // Running tasks finish on their own; JoinAllSegmentedDownloads ends and joins them at exit.
    SegmentedTaskList::Release();
}

} // namespace sonavo::net
