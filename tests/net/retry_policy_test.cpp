#include "net/retry_policy.h"

#include <gtest/gtest.h>

#include <clocale>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sonavo::net {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Sets the whole process locale for a scope, as the window does for its lifetime.
class ProcessLocale {
  public:
    explicit ProcessLocale(const char* name) : before_(std::setlocale(LC_ALL, nullptr)) {
        ok_ = std::setlocale(LC_ALL, name) != nullptr;
    }
    ~ProcessLocale() { std::setlocale(LC_ALL, before_.c_str()); }
    ProcessLocale(const ProcessLocale&) = delete;
    ProcessLocale& operator=(const ProcessLocale&) = delete;
    bool ok() const { return ok_; }

  private:
    std::string before_;
    bool ok_ = false;
};

Failure HttpFailure(int status, std::optional<milliseconds> retryAfter = std::nullopt) {
    Failure failure = MakeFailure(FailureKind::HttpStatus, "HTTP " + std::to_string(status));
    failure.httpStatus = status;
    failure.retryAfter = retryAfter;
    return failure;
}

TEST(RetryPolicy, RetryAfterReadsTheSameInEveryLocale) {
    // "Sun, 06 Nov 1994 08:49:37 GMT" is 784111777 s after the epoch; now is 12 s before it.
    const auto now = std::chrono::system_clock::from_time_t(784111777 - 12);
    struct Case {
        std::string value;
        std::optional<milliseconds> wait;
    };
    const Case cases[] = {
        {"120", 120000ms},
        {" 7 ", 7000ms},
        {"0", 0ms},
        {"99999999", 86400000ms}, // as good as a day: capped later anyway
        {"Sun, 06 Nov 1994 08:49:37 GMT", 12000ms},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 12000ms},
        {"Sun Nov  6 08:49:37 1994", 12000ms},
        {"Sat, 05 Nov 1994 08:49:37 GMT", 0ms}, // in the past
        {"", std::nullopt},
        {"soon", std::nullopt},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
    };
    // The window sets the user's locale for the whole process; German and Chinese names of days
    // and months differ from the ones HTTP dates use.
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        SCOPED_TRACE(locale);
        const ProcessLocale set(locale);
        ASSERT_TRUE(set.ok()) << locale << " is not installed: localedef -i de_DE -f UTF-8 de_DE.UTF-8";
        for (const Case& c : cases) {
            SCOPED_TRACE(c.value);
            EXPECT_EQ(ParseRetryAfter(c.value, now), c.wait);
        }
    }
}

TEST(RetryPolicy, DelaysGrowFromTheFirstOrFollowTheServerUpToTheCap) {
    RetryPolicy policy;
    policy.firstDelay = 1000ms;
    policy.maxRetryAfter = 60000ms;
    struct Case {
        int retryNumber;
        Failure failure;
        milliseconds least; // the jitter adds up to a quarter on top of a delay of our own
        milliseconds most;
    };
    const Failure cut = MakeFailure(FailureKind::CutShort, "cut");
    const Case cases[] = {
        {1, cut, 1000ms, 1250ms},
        {2, cut, 2000ms, 2500ms},
        {3, cut, 4000ms, 5000ms},
        {40, cut, 8000ms, 10000ms},                         // the doubling stops below the ceiling
        {3, HttpFailure(503, 7000ms), 7000ms, 7000ms},      // the server's wait, as it is
        {1, HttpFailure(429, 0ms), 0ms, 0ms},               // "now" is taken at its word
        {1, HttpFailure(503, 3600000ms), 60000ms, 60000ms}, // an hour is cut to the cap
        {2, HttpFailure(503), 2000ms, 2500ms},              // no Retry-After: our own delay
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.retryNumber) + " after " + c.failure.reason);
        for (int sample = 0; sample < 20; ++sample) {
            const milliseconds delay = RetryDelay(policy, c.retryNumber, c.failure);
            EXPECT_GE(delay, c.least);
            EXPECT_LE(delay, c.most);
        }
    }
}

// The default waits, retry by retry: doubling from 1 s until the jitter would carry them past
// 10 s, then level. A server's Retry-After above that ceiling is still waited out in full.
TEST(RetryPolicy, DefaultWaitsLevelOffAtTenSecondsButNotTheServers) {
    const RetryPolicy policy;
    ASSERT_EQ(policy.maxDelay, 10s);
    struct Case {
        int retryNumber;
        Failure failure;
        milliseconds least;
        milliseconds most;
    };
    const Failure refused = MakeFailure(FailureKind::Connect, "refused");
    const Case cases[] = {
        {1, refused, 1000ms, 1250ms},
        {2, refused, 2000ms, 2500ms},
        {3, refused, 4000ms, 5000ms},
        {4, refused, 8000ms, 10000ms},
        {5, refused, 8000ms, 10000ms}, // 16 s and more before the ceiling
        {6, refused, 8000ms, 10000ms},
        {7, refused, 8000ms, 10000ms},
        {8, refused, 8000ms, 10000ms},
        {1, HttpFailure(503, 30000ms), 30000ms, 30000ms},
        {6, HttpFailure(429, 45000ms), 45000ms, 45000ms},
        {8, HttpFailure(503, 600000ms), 60000ms, 60000ms}, // Retry-After's own cap
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.retryNumber) + " after " + c.failure.reason);
        milliseconds lowest = c.most;
        milliseconds highest = c.least;
        for (int sample = 0; sample < 200; ++sample) {
            const milliseconds delay = RetryDelay(policy, c.retryNumber, c.failure);
            EXPECT_GE(delay, c.least);
            EXPECT_LE(delay, c.most);
            lowest = std::min(lowest, delay);
            highest = std::max(highest, delay);
        }
        // Waits of our own keep their jitter at the ceiling too, so that tracks that failed
        // together do not come back together (200 draws spanning less than half the range: about 200 *
        // 2^-199).
        if (c.least != c.most) {
            EXPECT_GT(highest - lowest, (c.most - c.least) / 2);
        }
    }
}

TEST(RetryPolicy, OnlyPassingFailuresAreTransient) {
    struct Case {
        Failure failure;
        bool transient;
    };
    const Case cases[] = {
        {MakeFailure(FailureKind::Connect, "refused"), true},
        {MakeFailure(FailureKind::TimedOut, "stalled"), true},
        {MakeFailure(FailureKind::CutShort, "reset"), true},
        {HttpFailure(408), true},
        {HttpFailure(429), true},
        {HttpFailure(500), true},
        {HttpFailure(502), true},
        {HttpFailure(503), true},
        {HttpFailure(504), true},
        {HttpFailure(404), false},
        {HttpFailure(403), false},
        {HttpFailure(501), false},
        {MakeFailure(FailureKind::BadReply, "not JSON"), false},
        {MakeFailure(FailureKind::FileSystem, "disk full"), false},
        {MakeFailure(FailureKind::Stopped, "stopped"), false},
        {MakeFailure(FailureKind::Invalid, "no address"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure.reason + " " + std::to_string(c.failure.httpStatus));
        EXPECT_EQ(IsTransient(c.failure), c.transient);
    }
}

// Each attempt's outcome is a letter: c a passing failure, p one that made progress, b a 503
// with "Retry-After: 0", x a lasting failure, k success.
TEST(RetryPolicy, RetriesAreUsedUpByFailuresAndRenewedByProgress) {
    struct Case {
        int retries;
        std::string outcomes;
        std::size_t attempts;
        bool ok;
        std::vector<std::string> notices; // "n/N": retry n of the N the call may make by then
        std::vector<int> doublings;       // of the first delay, in each wait
    };
    const std::string busySixtyTimes(60, 'b');
    std::vector<std::string> sixtyNotices;
    std::vector<int> sixtyDoublings;
    for (int n = 1; n <= 60; ++n) {
        sixtyNotices.push_back(std::to_string(n) + "/100");
        sixtyDoublings.push_back(0); // the server's wait, not ours
    }
    const Case cases[] = {
        {3, "cccccc", 4, false, {"1/3", "2/3", "3/3"}, {0, 1, 2}},
        {3, "ck", 2, true, {"1/3"}, {0}},
        {3, "cx", 2, false, {"1/3"}, {0}},
        {0, "pk", 1, false, {}, {}}, // none stays none, progress or not
        // progress renews the budget from where the call stands; the count goes on climbing and
        // the waits start again from the first
        {3, "ccpcccccc", 6, false, {"1/3", "2/3", "3/5", "4/5", "5/5"}, {0, 1, 0, 1, 2}},
        {2, "pppk", 4, true, {"1/2", "2/3", "3/4"}, {0, 0, 0}},
        // no cap of our own below what was asked for
        {100, busySixtyTimes + "k", 61, true, sixtyNotices, sixtyDoublings},
    };
    RetryPolicy policy;
    policy.firstDelay = 1ms;
    policy.maxRetryAfter = 60000ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.retries) + " retries, " + c.outcomes);
        policy.retries = c.retries;
        std::size_t attempts = 0;
        std::vector<std::string> notices;
        std::vector<int> doublings;
        const std::function<Result<int>()> attempt = [&]() -> Result<int> {
            const char outcome = attempts < c.outcomes.size() ? c.outcomes[attempts] : 'x';
            ++attempts;
            if (outcome == 'k') return 7;
            if (outcome == 'x') return HttpFailure(404);
            if (outcome == 'b') return HttpFailure(503, 0ms);
            return MakeFailure(FailureKind::CutShort, "cut");
        };
        const std::function<bool()> progressed = [&] {
            return attempts <= c.outcomes.size() && c.outcomes[attempts - 1] == 'p';
        };
        const RetryNotice notice = [&](int retryNumber, int budget, const Failure&, milliseconds delay) {
            notices.push_back(std::to_string(retryNumber) + "/" + std::to_string(budget));
            int doubling = 0;
            while (doubling < 30 && (2LL << doubling) <= delay.count())
                ++doubling;
            doublings.push_back(doubling);
        };
        const Result<int> result = WithRetries<int>(policy, {}, attempt, notice, progressed);

        EXPECT_EQ(attempts, c.attempts);
        EXPECT_EQ(result.ok(), c.ok);
        EXPECT_EQ(notices, c.notices);
        EXPECT_EQ(doublings, c.doublings);
    }
}

// A wait of the caller's own takes the place of the sleep: it is given each delay in turn, and
// the call ends as stopped, with no further attempt, when the wait says so.
TEST(RetryPolicy, AWaitOfTheCallersOwnDecidesWhetherToRetry) {
    struct Case {
        std::string waits; // what each wait answers: 'y' retry now, 'n' end the call
        std::size_t attempts;
        FailureKind kind;
    };
    const Case cases[] = {
        {"yyy", 4, FailureKind::CutShort},
        {"n", 1, FailureKind::Stopped},
        {"yn", 2, FailureKind::Stopped},
    };
    RetryPolicy policy;
    policy.retries = 3;
    policy.firstDelay = 10s; // far longer than the bound below: only the caller's wait runs
    policy.maxDelay = 100s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.waits);
        std::size_t attempts = 0;
        std::vector<milliseconds> delays;
        const std::function<Result<int>()> attempt = [&]() -> Result<int> {
            ++attempts;
            return MakeFailure(FailureKind::CutShort, "cut");
        };
        const RetryWait wait = [&](std::stop_token, milliseconds delay) {
            delays.push_back(delay);
            return c.waits[delays.size() - 1] == 'y';
        };
        const auto began = std::chrono::steady_clock::now();
        const Result<int> result = WithRetries<int>(policy, {}, attempt, {}, {}, wait);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "no sleep of its own";
        EXPECT_EQ(attempts, c.attempts);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.failure().kind, c.kind);
        ASSERT_EQ(delays.size(), std::min<std::size_t>(c.waits.size(), 3));
        for (std::size_t i = 0; i < delays.size(); ++i) // 10, 20, 40 s and up to a quarter more
            EXPECT_GE(delays[i], policy.firstDelay * (1 << i));
    }
}

TEST(RetryPolicy, OnlyMeaningfulNewGroundCountsAsProgress) {
    constexpr std::int64_t kKiB = 1024;
    constexpr std::int64_t kMiB = 1024 * kKiB;
    struct Case {
        std::string name;
        std::int64_t total;
        std::vector<std::pair<std::int64_t, bool>> attempts; // bytes held at the end, advanced
    };
    std::vector<std::pair<std::int64_t, bool>> drip;
    for (std::int64_t held = kKiB; held <= 200 * kKiB; held += kKiB)
        drip.emplace_back(held, false);
    const Case cases[] = {
        {"a drip of 1 KiB per attempt", kMiB, drip},
        {"every attempt from byte 0 to the same cut",
         kMiB,
         {{600000, true}, {600000, false}, {600000, false}}},
        {"from byte 0 again, until past all before",
         -1,
         {{600000, true}, {100000, false}, {700000, false}, {900000, true}}},
        {"300,000 bytes more each time", 3 * kMiB, {{300000, true}, {600000, true}, {900000, true}}},
        // a 64th of a large file is the step: 1 MiB here
        {"a large file",
         64 * kMiB,
         {{512 * kKiB, false}, {kMiB, true}, {kMiB + 512 * kKiB, false}, {2 * kMiB, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadProgress progress;
        for (std::size_t i = 0; i < c.attempts.size(); ++i) {
            const auto [held, advanced] = c.attempts[i];
            EXPECT_EQ(progress.Advanced(held, c.total), advanced)
                << "attempt " << i + 1 << " holding " << held;
        }
    }
}

} // namespace
} // namespace sonavo::net
