#include "cli/job_command.h"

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
#include "cli/usage.h"
#include "jobs/download_jobs.h"
#include "mp3/encoder_installer.h"
#include "os/environment.h"
#include "text/encoding.h"
#include "toolkit/console_toolkit.h"
#include "toolkit/main_window_layout.h"
#include "toolkit/worker_thread.h"

namespace sonavo::cli {

namespace {

struct JobArguments {
    std::vector<std::string> positional; // UTF-8, as given
    bool help = false;
    bool mp3 = false;
    bool noKeepM4a = false;
    std::optional<std::string> runDirectory; // UTF-8
};

int UsageError(std::string_view message, std::string_view usage) {
    std::cerr << "sonavo-cli: " << message << "\n\n" << usage;
    return 2;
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

} // namespace

int RunJobCommand(int argc, char** argv) {
    const bool album = std::string_view(argv[0]) == "album";
    const std::string_view usage = album ? kAlbumUsage : kTrackUsage;

    JobArguments arguments;
    std::string error;
    if (!ParseArguments(argc, argv, arguments, error)) return UsageError(error, usage);
    if (arguments.help) {
        std::cout << usage;
        return 0;
    }
    const std::size_t expected = album ? 3 : 1;
    if (arguments.positional.size() != expected) {
        return UsageError(album ? "album needs ADDRESS FIRST LAST" : "track needs ADDRESS", usage);
    }
    if (arguments.runDirectory) {
        os::SetRunDirectory(text::FromUtf8(AbsoluteFolder(*arguments.runDirectory)));
    }

    ConsoleToolkit tk(MainWindowSpec(os::PlatformHost()));
    tk.SetLogStream(&std::cout);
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
    if (arguments.mp3) tk.WriteChecked(MainControl(names::kMp3Box), true);
    if (arguments.noKeepM4a) tk.WriteChecked(MainControl(names::kKeepM4aBox), false);

    if (arguments.mp3) {
        // An installation cut short by the ending leaves its download target behind.
        AddEndingStep([temporary = text::ToFsPath(os::RunDirectory() + "/data/bin/ffmpeg.zip.tmp")] {
            ::unlink(temporary.c_str());
        });
    }

    const jobs::JobOutcome outcome = album ? jobs::AlbumDownloadJob(tk) : jobs::SingleTrackDownloadJob(tk);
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
