#include "cli/job_command.h"

#include <chrono>
#include <iostream>
#include <stop_token>
#include <string>
#include <string_view>

#include <unistd.h>

#include "cli/command_line.h"
#include "cli/interrupts.h"
#include "cli/run_folder.h"
#include "cli/terminal_progress.h"
#include "cli/usage.h"
#include "jobs/download_jobs.h"
#include "mp3/encoder_installer.h"
#include "os/environment.h"
#include "text/encoding.h"
#include "toolkit/console_toolkit.h"
#include "toolkit/main_window_layout.h"
#include "toolkit/window_job_log.h"
#include "toolkit/worker_thread.h"

namespace sonavo::cli {

namespace {

// How long the program waits at its end for an encoder installation that is still running.
constexpr std::chrono::seconds kInstallationGrace{1};
// How long a signal waits for the job to stop before the program ends. A stop takes up to a
// second: a transfer waiting on a silent server sees it at its next progress call.
constexpr std::chrono::seconds kStopGrace{2};

int ExitCode(const jobs::JobOutcome& outcome) {
    if (outcome.refused) return 2;
    if (outcome.failed > 0 || outcome.failedPages > 0 || outcome.Mp3NotMade() > 0) return 1;
    return 0;
}

// Why MP3 files that were asked for are missing; the log itself says nothing about them.
void ReportMissingMp3(const jobs::JobOutcome& outcome) {
    auto tracks = [](int count) { return std::to_string(count) + (count == 1 ? " track" : " tracks"); };
    if (outcome.mp3EncoderMissing > 0) {
        std::cerr << "sonavo-cli: no MP3 made for " << tracks(outcome.mp3EncoderMissing)
                  << ": the encoder is not installed and could not be installed from the tool server\n";
    }
    if (outcome.mp3EncoderFailed > 0) {
        std::cerr << "sonavo-cli: no MP3 made for " << tracks(outcome.mp3EncoderFailed)
                  << ": the encoder failed\n";
    }
}

// True when no encoder installation runs, or the last one ended within the time-out.
bool InstallationsEnded(std::chrono::milliseconds timeout) {
    const WorkerHandle waiter = StartWorkerThread([] { mp3::WaitUntilNoInstallation(); });
    if (!waiter) {
        mp3::WaitUntilNoInstallation();
        return true;
    }
    return waiter.WaitFor(timeout);
}

// The options as the window's boxes start out, changed by what the command line gives.
jobs::JobOptions JobOptionsOf(const CommandLine& line, bool album) {
    jobs::JobOptions options;
    options.skipStored = !line.redownload;
    if (line.retries) options.retry.retries = *line.retries;
    if (album) options.parallelTracks = line.jobs.value_or(jobs::kDefaultParallelTracks);
    options.mp3.convert = line.mp3;
    options.mp3.keepM4a = !line.noKeepM4a;
    // mp3.installEncoder stays empty: an installation runs without reports, as no window
    // shows them here.
    return options;
}

// The positional arguments go in as the window's boxes would hold them (GBK, untrimmed):
// the job itself checks and reads them.
jobs::JobOutcome RunJob(Toolkit& tk, bool album, const CommandLine& line, jobs::JobProgress& progress,
                        std::stop_token stop) {
    const auto& boxes = line.positional;
    if (album) {
        jobs::AlbumRequest request;
        request.address = text::FromUtf8(boxes[0]);
        request.firstPage = text::FromUtf8(boxes[1]);
        request.lastPage = text::FromUtf8(boxes[2]);
        request.options = JobOptionsOf(line, true);
        jobs::WindowJobLog log(tk, jobs::JobKind::Album);
        return jobs::RunAlbumJob(request, log, stop, &progress);
    }
    jobs::TrackRequest request;
    request.address = text::FromUtf8(boxes[0]);
    request.options = JobOptionsOf(line, false);
    jobs::WindowJobLog log(tk, jobs::JobKind::Track);
    return jobs::RunTrackJob(request, log, stop, &progress);
}

} // namespace

int RunJobCommand(int argc, char** argv) {
    const bool album = std::string_view(argv[0]) == "album";
    const std::string usage = JobUsage(album);

    CommandLine line;
    std::string error;
    if (!ParseCommandLine(album ? Command::Album : Command::Track, argc, argv, line, error))
        return UsageError(error, usage);
    if (line.help) {
        std::cout << usage;
        return 0;
    }
    const std::size_t expected = album ? 3 : 1;
    if (line.positional.size() != expected) {
        return UsageError(album ? "album needs ADDRESS FIRST LAST" : "track needs ADDRESS", usage);
    }
    if (line.runDirectory) os::SetRunDirectory(text::FromUtf8(AbsoluteFolder(*line.runDirectory)));

    ConsoleToolkit tk(MainWindowSpec(os::PlatformHost()));
    jobs::JobProgress progress;
    TerminalProgress terminal(progress, std::cout);
    tk.SetLogStream(&terminal.LogStream());
    tk.SetMessageStream(&std::cerr);

    if (line.mp3) {
        // An installation cut short by the ending leaves its download target behind; one that
        // another program runs keeps its own.
        AddEndingStep([] { mp3::RemoveArchiveBeingDownloaded(); });
    }

    // A stop by a signal leaves the terminal's progress line behind otherwise.
    if (::isatty(STDERR_FILENO) == 1) AddEndingStep([] { (void)!::write(STDERR_FILENO, "\r\033[K", 4); });
    progress.running = true;
    // A signal stops the job as the window's stop does, so that an album writes its playlist.
    InterruptibleJob interruptible(kStopGrace);
    const jobs::JobOutcome outcome = RunJob(tk, album, line, progress, interruptible.token());
    interruptible.Ended();
    progress.running = false;
    ReportMissingMp3(outcome);
    const int exitCode = ExitCode(outcome);
    // An installation still running here is one the MP3 step gave up waiting for (the tool
    // server does not answer). It may take minutes more, and its thread still uses the
    // downloader and shared objects that a normal end would destroy under it, so the program
    // ends without it (no destructors) instead of waiting.
    if (!InstallationsEnded(kInstallationGrace)) EndNow(exitCode);
    std::cout.flush();
    return exitCode;
}

} // namespace sonavo::cli
