#include "net/retry_policy.h"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <random>
#include <string>

#include <curl/curl.h>

#include "text/gbk_text.h"

namespace sonavo::net {

bool IsTransient(const Failure& failure) {
    switch (failure.kind) {
    case FailureKind::Connect:
    case FailureKind::TimedOut:
    case FailureKind::CutShort:
        return true;
    case FailureKind::HttpStatus:
        switch (failure.httpStatus) {
        case 408:
        case 429:
        case 500:
        case 502:
        case 503:
        case 504:
            return true;
        default:
            return false;
        }
    default:
        return false;
    }
}

std::chrono::milliseconds RetryDelay(const RetryPolicy& policy, int retryNumber, const Failure& failure) {
    using std::chrono::milliseconds;
    if (failure.retryAfter) return std::clamp(*failure.retryAfter, milliseconds(0), policy.maxRetryAfter);
    const int doublings = std::clamp(retryNumber - 1, 0, 16);
    // A ceiling below maxDelay keeps the jitter at the ceiling: tracks that failed together
    // still come back at different moments.
    const milliseconds ceiling = policy.maxDelay * 4 / 5;
    const milliseconds base = std::min(milliseconds(policy.firstDelay.count() * (1LL << doublings)), ceiling);
    // Jitter keeps many clients that failed together from all coming back at the same moment.
    thread_local std::minstd_rand random(std::random_device{}());
    const long long quarter = base.count() / 4;
    const long long jitter = quarter > 0 ? std::uniform_int_distribution<long long>(0, quarter)(random) : 0;
    return base + milliseconds(jitter);
}

std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now) {
    value = text::TrimAsciiWhitespace(value);
    if (value.empty()) return std::nullopt;
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Anything longer than a day is as good as "a day": the caller caps it far below that.
        if (value.size() > 6) return std::chrono::milliseconds(86400LL * 1000);
        return std::chrono::seconds(std::stoll(std::string(value)));
    }
    // An HTTP date, in any of its three forms. libcurl reads the names of days and months
    // itself: strptime would take them from the process locale, which the window sets.
    const std::string text(value);
    const std::time_t date = ::curl_getdate(text.c_str(), nullptr);
    if (date == -1) return std::nullopt;
    const auto wait = std::chrono::system_clock::from_time_t(date) - now;
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(wait),
                    std::chrono::milliseconds(0));
}

bool DownloadProgress::Advanced(std::int64_t held, std::int64_t total) {
    const std::int64_t step = std::max(kMinProgressBytes, total > 0 ? total / kProgressShare : 0);
    const bool advanced = held > most_ && held - renewedAt_ >= step;
    most_ = std::max(most_, held);
    if (advanced) renewedAt_ = held;
    return advanced;
}

bool SleepUnlessStopped(std::stop_token stop, std::chrono::milliseconds duration) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

} // namespace sonavo::net
