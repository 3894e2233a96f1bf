#include "net/range_worker.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include <curl/curl.h>
#include <unistd.h>

#include "net/content_range.h"
#include "net/curl_common.h"
#include "net/download_probe.h"
#include "text/gbk_text.h"
#include "text/header_text.h"

namespace sonavo::net {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes per read from the connection: large reads keep the cost per byte low on a fast link.
constexpr long kReadSize = 256 * 1024;
constexpr long kConnectTimeoutSeconds = 30;
// The longest wait for the server before the stall limit and the controls are looked at again.
constexpr int kPollMs = 1000;
// A request should spend this many times longer receiving than waiting for its reply.
constexpr std::int64_t kTransferToLatency = 8;
constexpr std::int64_t kMostWanted = 64 * BlockPlan::kBlockSize;
// An error page longer than this is not read to its end: the connection goes instead.
constexpr std::int64_t kMostDiscarded = 64 * 1024;
// Too short a reply to tell the connection's rate from.
constexpr std::int64_t kLeastMeasured = 256 * 1024;

std::string RangeName(const BlockRange& range) {
    return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last);
}

Failure BadReply(std::string reason) {
    return MakeFailure(FailureKind::BadReply, std::move(reason));
}

// Fetches ranges over one easy handle, so the connection stays open from one to the next.
class RangeWorker {
  public:
    explicit RangeWorker(const RangeWorkerSetup& setup)
        : s_(setup), stop_(setup.control->StopToken()), easy_(MakeCurlEasy()), multi_(curl_multi_init()),
          // A stop, a failure elsewhere or a restart wakes the wait for the server at once.
          wake_(stop_, std::function<void()>([this] {
                    if (multi_) curl_multi_wakeup(multi_.get());
                })) {}

    void Run() {
        if (!easy_ || !multi_) {
            s_.control->Fail(MakeFailure(FailureKind::Other, "cannot prepare a connection"));
            return;
        }
        Configure();
        for (bool first = true;; first = false) {
            const std::optional<BlockRange> range = s_.plan->Take(first, wanted_);
            if (!range) return;
            // A paused download asks the server for nothing.
            if (s_.control->WaitWhilePaused() != DownloadState::Running) return;
            if (!Fetch(*range)) return;
        }
    }

  private:
    void Configure() {
        CURL* handle = easy_.get();
        ApplyCommonSettings(handle);
        curl_easy_setopt(handle, CURLOPT_URL, s_.curlUrl.c_str());
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        ApplyRedirectRules(handle, s_.curlUrl, true);
        curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kReadSize);
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &RangeWorker::OnHeader);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &RangeWorker::OnData);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &RangeWorker::OnTransferInfo);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    }

    // The whole range, with its retries. False when the download is to end: the range failed
    // it, or it was stopped or failed elsewhere.
    bool Fetch(const BlockRange& range) {
        range_ = range;
        received_ = 0;
        int attempts = 0;
        DownloadProgress progress;
        const std::function<Status()> attempt = [&] {
            ++attempts;
            return Attempt();
        };
        const std::function<bool()> progressed = [&] { return progress.Advanced(received_, range_.length); };
        const RetryWait wait = [this](std::stop_token, std::chrono::milliseconds delay) {
            return s_.control->WaitToRetry(delay);
        };
        const Status result = WithRetries<Done>(s_.retry, stop_, attempt, {}, progressed, wait);
        if (result.ok()) return true;
        const Failure& failure = result.failure();
        // Ended by a control, a failure elsewhere or a restart.
        if (failure.kind == FailureKind::Stopped) return false;
        Failure named = failure;
        named.reason = RangeName(range_) + ": " + failure.reason;
        if (attempts > 1) named.reason += " (" + std::to_string(attempts) + " attempts)";
        s_.control->Fail(std::move(named));
        return false;
    }

    // Requests for the rest of the range until it is whole or a request fails. A reply that
    // brings all it announced but ends short of the range (a server that caps its ranges) is
    // followed at once by a request for the rest.
    Status Attempt() {
        for (;;) {
            const std::int64_t before = received_;
            const Status result = Request();
            if (!result.ok() || received_ >= range_.length) return result;
            if (!wholeAnnounced_ || received_ < replyEnd_ || received_ == before)
                return MakeFailure(FailureKind::CutShort, "the reply ended after " +
                                                              std::to_string(received_) + " of " +
                                                              std::to_string(range_.length) + " bytes");
        }
    }

    // One request for the rest of the range. Succeeds when the reply ended cleanly (whole or not).
    Status Request() {
        contentRange_.clear();
        retryAfter_.clear();
        checked_ = false;
        discarding_ = false;
        discarded_ = 0;
        endedByControl_ = false;
        wholeAnnounced_ = false;
        rejected_.reset();
        skip_ = 0;
        bodyBytes_ = 0;
        reply_ = RemoteFile();
        replyEnd_ = range_.length;
        // A range whose bytes are all written is whole: nothing more to ask for.
        if (received_ >= range_.length) return Succeeded();

        CurlSlist headers;
        if (!AppendDownloadHeaders(headers))
            return MakeFailure(FailureKind::Other, "cannot prepare the request");
        if (!s_.wholeFile) {
            // The last block asks for a full block too; the server ends it at the end of the file.
            // If-Range: a server whose file has changed sends the new one whole, never a piece
            // of it to splice to ours.
            const std::string& validator = s_.version.validator();
            if (!AppendToSlist(headers, "Range:bytes=" + std::to_string(range_.first + received_) + "-" +
                                            std::to_string(range_.last)) ||
                (!validator.empty() && !AppendToSlist(headers, "If-Range: " + validator)))
                return MakeFailure(FailureKind::Other, "cannot prepare the request");
        }
        CURL* handle = easy_.get();
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
        started_ = Clock::now();
        lastData_ = started_;
        firstByte_.reset();
        const std::int64_t before = received_;

        const CURLcode result = Perform();
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);

        // Every byte of the range is written: whole, whatever the transport says afterwards (a
        // Content-Length too high, a chunked body without its last chunk).
        if (received_ >= range_.length) return Succeeded();
        if (endedByControl_) return MakeFailure(FailureKind::Stopped, "stopped");
        if (rejected_) return *rejected_;
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        // A reply that never reached its body is judged by its status first: a 404 whose
        // connection broke is still a 404.
        if (!checked_ && status != 0) {
            if (std::optional<Failure> failure = CheckReply(status)) return *failure;
        }
        if (result != CURLE_OK) return FailureFromCurl(result, status, retryAfter_);
        // A whole-file reply whose bytes all went to what the range already held ended short:
        // Attempt calls that a cut.
        if (bodyBytes_ == 0) return BadReply("the reply had no body");
        Measure(received_ - before);
        return Succeeded();
    }

    // Runs the request on the worker's own multi handle, whose connection cache keeps the
    // connection for the next request, and whose wait a stop can wake.
    CURLcode Perform() {
        CURL* handle = easy_.get();
        CURLM* multi = multi_.get();
        if (curl_multi_add_handle(multi, handle) != CURLM_OK) return CURLE_FAILED_INIT;
        CURLcode result = CURLE_OK;
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                result = CURLE_OUT_OF_MEMORY;
                break;
            }
            if (running == 0) {
                int queued = 0;
                while (CURLMsg* message = curl_multi_info_read(multi, &queued))
                    if (message->msg == CURLMSG_DONE) result = message->data.result;
                break;
            }
            if (stop_.stop_requested()) {
                endedByControl_ = true;
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
        }
        curl_multi_remove_handle(multi, handle);
        return result;
    }

    // Learns from a clean reply how much a request should ask for: enough that the wait for the
    // reply is small beside the transfer.
    void Measure(std::int64_t bytes) {
        if (!firstByte_ || bytes < kLeastMeasured) return;
        const auto now = Clock::now();
        const double latency = std::chrono::duration<double>(*firstByte_ - started_).count();
        const double transfer = std::chrono::duration<double>(now - *firstByte_).count();
        if (transfer <= 0) return;
        const double rate = static_cast<double>(bytes) / transfer;
        const double wanted = static_cast<double>(kTransferToLatency) * latency * rate;
        wanted_ = static_cast<std::int64_t>(std::min(wanted, static_cast<double>(kMostWanted)));
    }

    // Ends the pass so that the download starts again; the worker ends quietly.
    Failure RestartFor(RestartReason why) {
        s_.control->Restart(why);
        return MakeFailure(FailureKind::Stopped, "the download starts again");
    }

    // A reply that gives the file another size is of another version, unless its validators say
    // it is of ours: then it is a bad reply.
    std::optional<Failure> OtherTotal(std::int64_t total) {
        if (s_.version.SameVersionAs(reply_))
            return BadReply("the reply gives the file " + std::to_string(total) + " bytes, not " +
                            std::to_string(s_.fileSize));
        return RestartFor(RestartReason::FileChanged);
    }

    // A reply belongs to the range only when it is of the version the pass started on, and a 206
    // that starts at the first byte asked for, or a 200 for a file of one block (or when the
    // server does not serve ranges). A reply of another version (other validators, another
    // total) or a 200 for a range of a larger file ends the pass.
    std::optional<Failure> CheckReply(long status) {
        if ((status == 200 || status == 206) && s_.version.OtherVersionThan(reply_))
            return RestartFor(RestartReason::FileChanged);
        if (status == 206) {
            const std::optional<ContentRange> range = ParseContentRange(contentRange_);
            if (!range || range->first < 0) return BadReply("206 reply without a usable Content-Range");
            if (range->total >= 0 && range->total != s_.fileSize) return OtherTotal(range->total);
            if (s_.wholeFile) return BadReply("a range came for the whole file");
            if (range->first != range_.first + received_)
                return BadReply("the server sent the range starting at " + std::to_string(range->first));
            const std::int64_t announcedEnd = std::min(range->last + 1, range_.first + range_.length);
            replyEnd_ = announcedEnd - range_.first;
            wholeAnnounced_ = true;
            return std::nullopt;
        }
        if (status == 200) {
            if (reply_.size >= 0 && reply_.size != s_.fileSize) return OtherTotal(reply_.size);
            if (s_.plan->blockCount() != 1) return RestartFor(RestartReason::OneConnection);
            // The whole file from its first byte: what an earlier attempt wrote is passed over, but
            // only when the reply vouches for being of the same version as those bytes.
            if (received_ > 0 && !s_.version.validator().empty() && !s_.version.SameVersionAs(reply_))
                return RestartFor(RestartReason::FileChanged);
            skip_ = received_;
            return std::nullopt;
        }
        return FailureFromCurl(CURLE_OK, status, retryAfter_);
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
        auto& worker = *static_cast<RangeWorker*>(self);
        const std::string_view line(data, size * count);
        if (text::StartsWithIgnoreCase(line, "HTTP/")) { // a new reply (after a redirect)
            worker.contentRange_.clear();
            worker.retryAfter_.clear();
            worker.reply_ = RemoteFile();
        } else if (const auto range = text::ReceivedHeaderValue(line, "Content-Range")) {
            worker.contentRange_ = std::string(*range);
        } else if (const auto wait = text::ReceivedHeaderValue(line, "Retry-After")) {
            worker.retryAfter_ = std::string(*wait);
        } else if (const auto tag = text::ReceivedHeaderValue(line, "ETag")) {
            if (!tag->starts_with("W/")) worker.reply_.etag = std::string(*tag);
        } else if (const auto date = text::ReceivedHeaderValue(line, "Last-Modified")) {
            worker.reply_.lastModified = std::string(*date);
        } else if (const auto length = text::ReceivedHeaderValue(line, "Content-Length")) {
            worker.reply_.size = ParseByteCount(*length).value_or(-1);
        }
        return size * count;
    }

    static size_t OnData(char* data, size_t size, size_t count, void* self) {
        return static_cast<RangeWorker*>(self)->Write(data, size * count);
    }

    size_t Write(const char* data, size_t length) {
        const auto now = Clock::now();
        if (!firstByte_) firstByte_ = now;
        lastData_ = now;
        if (!checked_) {
            long status = 0;
            curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
            rejected_ = CheckReply(status);
            checked_ = true;
            discarding_ = rejected_ && (status < 200 || status > 299);
        }
        if (rejected_) {
            // The short page of an error reply is read to its end, so the connection stays
            // usable for the next request; anything longer is cut off.
            if (!discarding_) return 0;
            discarded_ += static_cast<std::int64_t>(length);
            return discarded_ <= kMostDiscarded ? length : 0;
        }
        const size_t taken = length;
        bodyBytes_ += static_cast<std::int64_t>(length);
        if (skip_ > 0) {
            const auto passed =
                static_cast<size_t>(std::min<std::int64_t>(skip_, static_cast<std::int64_t>(length)));
            skip_ -= static_cast<std::int64_t>(passed);
            data += passed;
            length -= passed;
            if (length == 0) return taken;
        }
        if (static_cast<std::int64_t>(length) > replyEnd_ - received_) {
            rejected_ = BadReply("the server sent more than the range");
            return 0;
        }
        // Positional writes into the preallocated file: workers never share an offset.
        std::int64_t offset = range_.first + received_;
        const char* rest = data;
        size_t left = length;
        while (left > 0) {
            const ssize_t written = ::pwrite(s_.fd, rest, left, offset);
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
        const DownloadState state =
            s_.control->Wrote(static_cast<std::int64_t>(length), received_ < range_.length);
        lastData_ = Clock::now(); // a pause is not a stall
        if (state == DownloadState::Stopped || state == DownloadState::Failed) {
            endedByControl_ = true;
            return 0;
        }
        return taken;
    }

    // libcurl calls this at least once a second, data or not: a stop or a failure elsewhere ends
    // a stalled reply here instead of at the stall limit.
    static int OnTransferInfo(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto& worker = *static_cast<RangeWorker*>(self);
        const DownloadState state = worker.s_.control->State();
        if (state == DownloadState::Stopped || state == DownloadState::Failed ||
            worker.stop_.stop_requested()) {
            worker.endedByControl_ = true;
            return 1;
        }
        const auto now = Clock::now();
        if (state == DownloadState::Paused) worker.lastData_ = now;
        if (now - worker.lastData_ < worker.s_.stallLimit) return 0;
        worker.rejected_ = MakeFailure(
            FailureKind::TimedOut,
            "no data from the server for " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(worker.s_.stallLimit).count()) +
                " s");
        return 1;
    }

    struct CurlMultiDeleter {
        void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
    };

    const RangeWorkerSetup& s_;
    const std::stop_token stop_; // of the pass the worker runs in
    CurlEasy easy_;
    std::unique_ptr<CURLM, CurlMultiDeleter> multi_;
    std::stop_callback<std::function<void()>> wake_; // after multi_: it uses it
    std::int64_t wanted_ = 0; // the least a request should ask for, learnt from the last reply

    // Of the current range, over all its requests.
    BlockRange range_;
    std::int64_t received_ = 0;

    // Of the current request.
    std::string contentRange_;
    std::string retryAfter_;
    RemoteFile reply_;           // the reply's length and validators
    std::int64_t bodyBytes_ = 0; // of the body, written or passed over
    bool checked_ = false;
    bool discarding_ = false; // reading an error page to its end
    std::int64_t discarded_ = 0;
    bool endedByControl_ = false;
    bool wholeAnnounced_ = false; // a 206: the reply ends where its Content-Range says
    std::int64_t replyEnd_ = 0;   // of the range's bytes, where this reply ends
    std::optional<Failure> rejected_;
    std::int64_t skip_ = 0; // bytes at the front of the body that the range already holds
    Clock::time_point started_;
    std::optional<Clock::time_point> firstByte_;
    Clock::time_point lastData_;
};

} // namespace

void RunRangeWorker(const RangeWorkerSetup& setup) {
    RangeWorker(setup).Run();
}

} // namespace sonavo::net
