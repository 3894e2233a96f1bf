// When and how long to wait before trying a failed request again: transient failures only,
// a few times, with growing waits (1 s, 2 s, 4 s, ... with some jitter) or the server's own
// Retry-After when it gave one (capped).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "os/result.h"

namespace sonavo::net {

struct RetryPolicy {
    int retries = 3; // retries after the first attempt; 0 for none
    std::chrono::milliseconds firstDelay{1000};
    std::chrono::milliseconds maxRetryAfter{60000}; // a longer Retry-After is cut to this
};

// Connection refused or reset, time-outs and stalls, a body cut short, and the statuses
// 408, 429, 500, 502, 503 and 504. Not: other 4xx answers, a reply that is not what was
// asked for, a file that cannot be written, a stop.
bool IsTransient(const Failure& failure);

// The wait before retry number retryNumber (from 1): the server's Retry-After when given (up to
// maxRetryAfter), else firstDelay * 2^(retryNumber-1) plus up to a quarter of it as jitter.
std::chrono::milliseconds RetryDelay(const RetryPolicy& policy, int retryNumber, const Failure& failure);

// A Retry-After value: delta seconds ("120") or an HTTP date, as a wait from now (0 for a date
// in the past). Nothing for a value that is neither.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now);

// Sleeps for the duration; returns at once with false when a stop is asked for meanwhile.
bool SleepUnlessStopped(std::stop_token stop, std::chrono::milliseconds duration);

// Told before each wait: the retry about to be made (from 1), the failure it follows, the wait.
using RetryNotice =
    std::function<void(int retryNumber, const Failure& failure, std::chrono::milliseconds delay)>;

// Attempts of one WithRetries at most, however many of them moved the work forward.
inline constexpr int kMaxAttempts = 50;

// Runs attempt() until it succeeds, fails permanently, the retries are used up or a stop is
// asked for (then the failure is of kind Stopped). When progressed() says that the failed
// attempt got further than the one before (a download that stored more bytes before the
// connection broke), the retries are counted afresh: only failures in a row use them up.
template <class T>
Result<T> WithRetries(const RetryPolicy& policy, std::stop_token stop,
                      const std::function<Result<T>()>& attempt, const RetryNotice& notice = {},
                      const std::function<bool()>& progressed = {}) {
    int retry = 1;
    for (int attempts = 1;; ++attempts, ++retry) {
        Result<T> result = attempt();
        if (result.ok()) return result;
        if (stop.stop_requested()) return MakeFailure(FailureKind::Stopped, "stopped");
        if (progressed && progressed()) retry = 1;
        if (retry > policy.retries || attempts >= kMaxAttempts || !IsTransient(result.failure()))
            return result;
        const auto delay = RetryDelay(policy, retry, result.failure());
        if (notice) notice(retry, result.failure(), delay);
        if (!SleepUnlessStopped(stop, delay)) return MakeFailure(FailureKind::Stopped, "stopped");
    }
}

} // namespace sonavo::net
