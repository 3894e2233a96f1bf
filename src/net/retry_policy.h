// When and how long to wait before trying a failed request again: transient failures only,
// a few times, with growing waits (1 s, 2 s, 4 s, then 8 s each, with some jitter, never above
// 10 s) or the server's own Retry-After when it gave one (capped).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "os/result.h"

namespace sonavo::net {

// The longest wait of our own, jitter included (wget's ceiling): a track that failed many times
// in a row waits no longer than one that failed four times, rather than a minute after the rest
// of the job has finished.
inline constexpr std::chrono::milliseconds kMaxRetryDelay{10000};

struct RetryPolicy {
    int retries = 3; // retries after the first attempt; 0 for none
    std::chrono::milliseconds firstDelay{1000};
    std::chrono::milliseconds maxDelay = kMaxRetryDelay; // of our own waits; not of Retry-After
    std::chrono::milliseconds maxRetryAfter{60000};      // a longer Retry-After is cut to this
};

// Connection refused or reset, time-outs and stalls, a body cut short, and the statuses
// 408, 429, 500, 502, 503 and 504. Not: other 4xx answers, a reply that is not what was
// asked for, a file that cannot be written, a stop.
bool IsTransient(const Failure& failure);

// The wait before retry number retryNumber (from 1): the server's Retry-After when given (up to
// maxRetryAfter), else firstDelay * 2^(retryNumber-1) plus up to a quarter of it as jitter, the
// doubling stopping at four fifths of maxDelay so that no wait with its jitter passes maxDelay.
std::chrono::milliseconds RetryDelay(const RetryPolicy& policy, int retryNumber, const Failure& failure);

// A Retry-After value: delta seconds ("120") or an HTTP date, as a wait from now (0 for a date
// in the past). Nothing for a value that is neither. The date is read the same in every locale.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now);

// Sleeps for the duration; returns at once with false when a stop is asked for meanwhile.
bool SleepUnlessStopped(std::stop_token stop, std::chrono::milliseconds duration);

// Told before each wait: the retry about to be made (from 1, climbing through the whole call,
// never repeated), how many retries the call may make as things stand (the policy's retries,
// more once progress renewed them: "retry 4 of 6"), the failure it follows and the wait.
using RetryNotice = std::function<void(int retryNumber, int retryBudget, const Failure& failure,
                                       std::chrono::milliseconds delay)>;

// Tells whether a failed download attempt got meaningfully further than every attempt of the
// same call before it, from the bytes it holds at its end and the whole size (-1 while unknown).
// It did when it holds more than any attempt before it held, and at least
// max(kMinProgressBytes, total / kProgressShare) more than it held when the retries were last
// renewed (at the start: 0). So a drip of a few KiB per attempt never renews them, an attempt
// that started again from byte 0 renews them only once it passes everything held before, and a
// file of known size renews them at most kProgressShare times.
class DownloadProgress {
  public:
    static constexpr std::int64_t kMinProgressBytes = 256 * 1024;
    static constexpr std::int64_t kProgressShare = 64;

    bool Advanced(std::int64_t held, std::int64_t total);

  private:
    std::int64_t most_ = 0;      // the most any attempt held
    std::int64_t renewedAt_ = 0; // what was held when the retries were last renewed
};

// The wait before a retry: true to make the retry now, false when the call is to end instead
// (it then fails as Stopped). The default sleeps unless the stop token is triggered; a caller may
// give up something it holds while it waits, or end the wait early on an event of its own.
using RetryWait = std::function<bool(std::stop_token stop, std::chrono::milliseconds delay)>;

// Runs attempt() until it succeeds, fails permanently, the retries are used up or a stop is
// asked for (then the failure is of kind Stopped). Every transient failure uses a retry, except
// that when progressed() says that the failed attempt got meaningfully further than all before
// it (DownloadProgress), the call may make policy.retries more from there: the budget becomes
// the retries made so far plus policy.retries, and the waits start again from the first delay.
// No retries (policy.retries 0) stays none. wait, when given, takes the place of the sleep.
template <class T>
Result<T> WithRetries(const RetryPolicy& policy, std::stop_token stop,
                      const std::function<Result<T>()>& attempt, const RetryNotice& notice = {},
                      const std::function<bool()>& progressed = {}, const RetryWait& wait = {}) {
    int made = 0; // retries made so far
    int budget = policy.retries;
    int renewedAfter = 0; // retries made when the budget was last renewed
    for (;;) {
        Result<T> result = attempt();
        if (result.ok()) return result;
        if (stop.stop_requested()) return MakeFailure(FailureKind::Stopped, "stopped");
        if (!IsTransient(result.failure())) return result;
        if (progressed && progressed()) {
            budget = made + policy.retries;
            renewedAfter = made;
        }
        if (made >= budget) return result;
        ++made;
        const auto delay = RetryDelay(policy, made - renewedAfter, result.failure());
        if (notice) notice(made, budget, result.failure(), delay);
        const bool again = wait ? wait(stop, delay) : SleepUnlessStopped(stop, delay);
        if (!again || stop.stop_requested()) return MakeFailure(FailureKind::Stopped, "stopped");
    }
}

} // namespace sonavo::net
