// Runs the download jobs in this process through the console toolkit against sonavo-sim,
// with a sandbox as the run directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "jobs/download_jobs.h"
#include "os/environment.h"
#include "support/sim_server.h"
#include "support/test_fixtures.h"
#include "text/encoding.h"
#include "toolkit/console_toolkit.h"
#include "toolkit/main_window_layout.h"

namespace sonavo::test {

using namespace text::literals;

struct JobRun {
    jobs::JobOutcome outcome;
    std::string log;                 // GBK, the log box after the job
    std::string captionAtClosingBox; // GBK caption of 按钮6 while the closing box was open
    std::string captionAfter;        // GBK
    std::vector<ConsoleToolkit::MessageRecord> messages;
};

class SimJobTest : public ::testing::Test {
protected:
    void StartSim(const std::string& catalogueJson) {
        SimOptions options;
        options.catalogueJson = catalogueJson;
        sim_ = std::make_unique<SimServer>(options);
        sim_->useAsPlatform();
        os::SetRunDirectory(text::FromUtf8(runDir_.str()));
    }

    SimServer& sim() { return *sim_; }
    std::string host() const { return sim_->host(); }
    // "https://HOST/" + path, GBK
    std::string PageUrl(const std::string& utf8Path) const {
        return "https://" + sim_->host() + "/" + text::FromUtf8(utf8Path);
    }
    // The audio address the simulator gives for a track, GBK.
    std::string AudioUrl(const std::string& trackId) const {
        return text::FromUtf8(sim_->baseUrl() + "audio/" + trackId + ".m4a");
    }
    std::filesystem::path RunPath(const std::string& utf8Relative) const { return runDir_.path() / utf8Relative; }
    const std::filesystem::path& RunDir() const { return runDir_.path(); }

    JobRun RunAlbum(const std::string& gbkAddress, const std::string& gbkFirst, const std::string& gbkLast) {
        return Run(true, [&](ConsoleToolkit& tk) {
            tk.WriteText(MainControl(names::kAlbumBox), gbkAddress);
            tk.WriteText(MainControl(names::kFirstPageBox), gbkFirst);
            tk.WriteText(MainControl(names::kLastPageBox), gbkLast);
        });
    }

    JobRun RunTrack(const std::string& gbkAddress) {
        return Run(false, [&](ConsoleToolkit& tk) { tk.WriteText(MainControl(names::kTrackBox), gbkAddress); });
    }

    // Targets (path and query) of the requests to an API path, in order.
    std::vector<std::string> RequestTargets(const std::string& pathPrefix) const {
        std::vector<std::string> targets;
        for (const SimRequest& request : sim_->requests()) {
            if (request.target.rfind(pathPrefix, 0) == 0) targets.push_back(request.target);
        }
        return targets;
    }

    // Every file below the run directory, as UTF-8 paths relative to it, sorted.
    std::vector<std::string> StoredFiles() const {
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(runDir_.path())) {
            if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(runDir_.path()).string());
        }
        std::sort(files.begin(), files.end());
        return files;
    }

private:
    template <typename Fill> JobRun Run(bool album, Fill fill) {
        ConsoleToolkit tk(MainWindowSpec(os::PlatformHost()));
        tk.SetLogStream(nullptr);
        tk.SetMessageStream(nullptr);
        // A log left by an earlier job must be emptied by this one.
        tk.WriteText(MainControl(names::kLogBox), "earlier log\r\n");
        fill(tk);
        JobRun run;
        tk.SetMessageBoxAnswer([&](const ConsoleToolkit::MessageRecord& record) {
            if (record.text == "下载完毕"_gbk) run.captionAtClosingBox = tk.ReadText(MainControl(names::kStartButton));
            return 0;
        });
        run.outcome = album ? jobs::AlbumDownloadJob(tk) : jobs::SingleTrackDownloadJob(tk);
        run.log = tk.ReadText(MainControl(names::kLogBox));
        run.captionAfter = tk.ReadText(MainControl(names::kStartButton));
        run.messages = tk.Messages();
        return run;
    }

    SandboxDir runDir_;
    std::unique_ptr<SimServer> sim_;
};

// The log as UTF-8, so that a failing comparison prints readably.
inline std::string Utf8(const std::string& gbk) { return text::ToUtf8(gbk); }

} // namespace sonavo::test
