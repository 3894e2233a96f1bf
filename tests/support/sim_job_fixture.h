// Runs the download jobs in this process through the console toolkit against sonavo-sim, with a
// sandbox as the run directory. Each job runs on a worker thread of its own, as 按钮6 starts it,
// and a job that does not end within its limit fails the test instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jobs/download_jobs.h"
#include "net/retry_policy.h"
#include "os/environment.h"
#include "support/sim_server.h"
#include "support/test_fixtures.h"
#include "text/encoding.h"
#include "toolkit/console_toolkit.h"
#include "toolkit/main_window_layout.h"
#include "toolkit/window_jobs.h"

namespace sonavo::test {

using namespace text::literals;

// Longest a single job may take in these tests: a stalled transfer ends at the client's 15 s.
inline constexpr std::chrono::seconds kJobLimit{60};

struct JobRun {
    bool ended = false; // false: the job was still running at its limit, and the rest is empty
    jobs::JobOutcome outcome;
    std::string log;                 // GBK, the log box after the job
    std::string captionAtClosingBox; // GBK caption of 按钮6 while the closing box was open
    std::string captionAfter;        // GBK
    std::vector<ConsoleToolkit::MessageRecord> messages; // the boxes this job opened
};

// One console toolkit as the main window for as long as this lives: the next job finds the
// window as the last one left it.
class JobWindow {
  public:
    JobWindow();

    // How long a job may run before the test calls it hung.
    void SetLimit(std::chrono::seconds limit) { limit_ = limit; }
    // Runs the jobs with this retry policy instead of the one the window gives them.
    void SetRetryPolicy(const net::RetryPolicy& policy) { retry_ = policy; }
    ConsoleToolkit& toolkit() { return *tk_; }

    JobRun RunAlbum(const std::string& gbkAddress, const std::string& gbkFirst, const std::string& gbkLast);
    JobRun RunTrack(const std::string& gbkAddress);

  private:
    JobRun Run(bool album);

    // Shared with the job's thread, which may outlive a failed test.
    std::shared_ptr<ConsoleToolkit> tk_;
    std::chrono::seconds limit_ = kJobLimit;
    std::optional<net::RetryPolicy> retry_;
};

class SimJobTest : public ::testing::Test {
  protected:
    // stallSeconds: how long the simulator's "stall" fault keeps silent (0: its default).
    void StartSim(const std::string& catalogueJson, int stallSeconds = 0);
    void StartSim(const SimOptions& options);

    SimServer& sim() { return *sim_; }
    const SimServer& sim() const { return *sim_; }
    std::string host() const { return sim_->host(); }
    // "https://HOST/" + path, GBK
    std::string PageUrl(const std::string& utf8Path) const;
    // The audio address the simulator gives for a track, GBK.
    std::string AudioUrl(const std::string& trackId) const;
    std::filesystem::path RunPath(const std::string& utf8Relative) const {
        return runDir_.path() / utf8Relative;
    }
    const std::filesystem::path& RunDir() const { return runDir_.path(); }

    // The jobs below run with this retry policy instead of the program's own.
    void SetRetryPolicy(const net::RetryPolicy& policy) { retry_ = policy; }
    // Retries with waits short enough for tests (the waits' lengths are logged all the same).
    static net::RetryPolicy QuickRetries(int retries);

    // Each in a window of its own whose log box still holds an earlier job's log.
    JobRun RunAlbum(const std::string& gbkAddress, const std::string& gbkFirst, const std::string& gbkLast);
    JobRun RunTrack(const std::string& gbkAddress);

    // Targets (path and query) of the requests to an API path, in order.
    std::vector<std::string> RequestTargets(const std::string& pathPrefix) const;
    // Every file below the run directory but outside its data folder (settings, the record of
    // stored tracks, the encoder), as UTF-8 paths relative to it, sorted.
    std::vector<std::string> StoredFiles() const;

  private:
    JobWindow WindowWithEarlierLog() const;

    SandboxDir runDir_;
    std::optional<net::RetryPolicy> retry_;
    std::unique_ptr<SimServer> sim_;
};

// The log as UTF-8, so that a failing comparison prints readably.
inline std::string Utf8(const std::string& gbk) {
    return text::ToUtf8(gbk);
}

// The texts of the boxes a job opened, UTF-8.
std::vector<std::string> MessageTexts(const JobRun& run);

} // namespace sonavo::test
