#include "cli/job_command.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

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

struct JobArguments {
    std::vector<std::string> positional; // UTF-8, as given
    bool help = false;
    bool mp3 = false;
    bool noKeepM4a = false;
    bool redownload = false;
    std::optional<int> retries;
    std::optional<int> parallelTracks;
    std::optional<std::string> runDirectory; // UTF-8
};

int UsageError(std::string_view message, std::string_view usage) {
    std::cerr << "sonavo-cli: " << message << "\n\n" << usage;
    return 2;
}

constexpr int kMaxRetries = 100;

// "--name N" or "--name=N" with N a whole number from low to high.
bool ParseCount(int argc, char** argv, int& i, std::string_view name, int low, int high,
                std::optional<int>& value, std::string& error) {
    const std::string_view arg = argv[i];
    std::string_view number;
    if (arg == name) {
        if (i + 1 >= argc) {
            error = std::string(name) + " needs a number";
            return false;
        }
        number = argv[++i];
    } else {
        number = arg.substr(name.size() + 1);
    }
    int parsed = 0;
    const auto [end, code] = std::from_chars(number.data(), number.data() + number.size(), parsed);
    if (number.empty() || code != std::errc() || end != number.data() + number.size() || parsed < low ||
        parsed > high) {
        error = std::string(name) + " needs a whole number from " + std::to_string(low) + " to " +
                std::to_string(high);
        return false;
    }
    value = parsed;
    return true;
}

// Only the options we know are options: page numbers such as -1 and empty texts are
// arguments like any other, and everything after "--" is one.
bool ParseArguments(int argc, char** argv, JobArguments& parsed, std::string& error) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool option = !optionsEnded && (arg.starts_with("--") || arg == "-h");
        if (!option) {
            parsed.positional.emplace_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--help" || arg == "-h") {
            parsed.help = true;
        } else if (arg == "--mp3") {
            parsed.mp3 = true;
        } else if (arg == "--no-keep-m4a") {
            parsed.noKeepM4a = true;
        } else if (arg == "--redownload") {
            parsed.redownload = true;
        } else if (arg == "--retries" || arg.starts_with("--retries=")) {
            if (!ParseCount(argc, argv, i, "--retries", 0, kMaxRetries, parsed.retries, error)) return false;
        } else if (arg == "--jobs" || arg.starts_with("--jobs=")) {
            if (!ParseCount(argc, argv, i, "--jobs", 1, jobs::kMaxParallelTracks, parsed.parallelTracks,
                            error))
                return false;
        } else if (arg == "--run-dir" || arg.starts_with("--run-dir=")) {
            std::string_view folder;
            if (arg == "--run-dir") {
                if (i + 1 >= argc) {
                    error = "--run-dir needs a folder";
                    return false;
                }
                folder = argv[++i];
            } else {
                folder = arg.substr(std::string_view("--run-dir=").size());
            }
            // An empty folder would quietly fall back to another run directory.
            if (folder.empty()) {
                error = "--run-dir needs a folder";
                return false;
            }
            parsed.runDirectory = std::string(folder);
        } else {
            error = "unknown option " + std::string(arg);
            return false;
        }
    }
    return true;
}

// How long the program waits at its end for an encoder installation that is still running.
constexpr std::chrono::seconds kInstallationGrace{1};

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

// The job as the window would run it, with the options only the command line has.
jobs::JobOutcome RunJob(Toolkit& tk, bool album, const JobArguments& arguments, jobs::JobProgress& progress) {
    auto adjust = [&arguments](jobs::JobOptions& options) {
        if (arguments.retries) options.retry.retries = *arguments.retries;
        if (arguments.redownload) options.skipStored = false;
        if (arguments.parallelTracks) options.parallelTracks = *arguments.parallelTracks;
        if (arguments.mp3) options.mp3.convert = true;
        if (arguments.noKeepM4a) options.mp3.keepM4a = false;
    };
    if (album) {
        jobs::AlbumRequest request = jobs::ReadAlbumRequest(tk);
        adjust(request.options);
        jobs::WindowJobLog log(tk, jobs::JobKind::Album);
        return jobs::RunAlbumJob(request, log, {}, &progress);
    }
    jobs::TrackRequest request = jobs::ReadTrackRequest(tk);
    adjust(request.options);
    jobs::WindowJobLog log(tk, jobs::JobKind::Track);
    return jobs::RunTrackJob(request, log, {}, &progress);
}

} // namespace

int RunJobCommand(int argc, char** argv) {
    const bool album = std::string_view(argv[0]) == "album";
    const std::string usage = JobUsage(album);

    JobArguments arguments;
    std::string error;
    if (!ParseArguments(argc, argv, arguments, error)) return UsageError(error, usage);
    if (arguments.help) {
        std::cout << usage;
        return 0;
    }
    if (!album && arguments.parallelTracks) return UsageError("--jobs is an option of album", usage);
    const std::size_t expected = album ? 3 : 1;
    if (arguments.positional.size() != expected) {
        return UsageError(album ? "album needs ADDRESS FIRST LAST" : "track needs ADDRESS", usage);
    }
    if (arguments.runDirectory) {
        os::SetRunDirectory(text::FromUtf8(AbsoluteFolder(*arguments.runDirectory)));
    }

    ConsoleToolkit tk(MainWindowSpec(os::PlatformHost()));
    jobs::JobProgress progress;
    TerminalProgress terminal(progress, std::cout);
    tk.SetLogStream(&terminal.LogStream());
    tk.SetMessageStream(&std::cerr);

    const auto& boxes = arguments.positional;
    if (album) {
        tk.WriteText(MainControl(names::kAlbumBox), text::FromUtf8(boxes[0]));
        tk.WriteText(MainControl(names::kFirstPageBox), text::FromUtf8(boxes[1]));
        tk.WriteText(MainControl(names::kLastPageBox), text::FromUtf8(boxes[2]));
    } else {
        tk.WriteText(MainControl(names::kTrackBox), text::FromUtf8(boxes[0]));
    }
    tk.WriteChecked(MainControl(names::kAlbumRadio), album);
    tk.WriteChecked(MainControl(names::kTrackRadio), !album);

    if (arguments.mp3) {
        // An installation cut short by the ending leaves its download target behind.
        AddEndingStep([temporary = text::ToFsPath(os::RunDirectory() + "/data/bin/ffmpeg.zip.tmp")] {
            ::unlink(temporary.c_str());
        });
    }

    // A stop by a signal leaves the terminal's progress line behind otherwise.
    if (::isatty(STDERR_FILENO) == 1) AddEndingStep([] { (void)!::write(STDERR_FILENO, "\r\033[K", 4); });
    progress.running = true;
    const jobs::JobOutcome outcome = RunJob(tk, album, arguments, progress);
    progress.running = false;
    ReportMissingMp3(outcome);
    const int exitCode = ExitCode(outcome);
    // An installation still running here is one the MP3 step gave up waiting for (the tool
    // server does not answer); it may take minutes more and writes to this toolkit while it
    // runs, so the program ends without it instead of waiting or letting the toolkit go.
    if (!InstallationsEnded(kInstallationGrace)) EndNow(exitCode);
    std::cout.flush();
    return exitCode;
}

} // namespace sonavo::cli
