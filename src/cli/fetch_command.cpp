#include "cli/fetch_command.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

#include "cli/command_line.h"
#include "cli/usage.h"
#include "net/segmented_download.h"
#include "net/segmented_downloader.h"
#include "os/file_lock.h"
#include "os/files.h"
#include "os/leftovers.h"
#include "os/result.h"
#include "text/byte_text.h"
#include "text/encoding.h"
#include "text/gbk_text.h"
#include "text/rate_meter.h"

namespace sonavo::cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultConnections = 3;

// The rate shown: over about the last two seconds, quicker to follow a change than the jobs' line.
constexpr auto kRateWindow = std::chrono::seconds(2);

std::string ProgressLine(std::int64_t total, std::int64_t done, double rate, bool bar) {
    // An empty file is whole from the start.
    const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
    std::string line;
    if (bar) {
        constexpr int width = 30;
        const int filled = percent * width / 100;
        line += '[';
        line.append(static_cast<std::size_t>(filled), '#');
        line.append(static_cast<std::size_t>(width - filled), '-');
        line += "] ";
    }
    char numbers[128];
    std::snprintf(numbers, sizeof numbers, "%3d%%  %s / %s  %s/s", percent,
                  text::ByteText(static_cast<double>(done), text::ByteUnits::Binary).c_str(),
                  text::ByteText(static_cast<double>(total), text::ByteUnits::Binary).c_str(),
                  text::ByteText(rate, text::ByteUnits::Binary).c_str());
    return line + numbers;
}

// Shows progress until the download ends: a redrawn bar on a terminal, else a line a second.
// Returns the download's outcome.
Result<std::int64_t> ShowProgress(net::SegmentedDownload& download) {
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    const auto interval = terminal ? std::chrono::milliseconds(200) : std::chrono::milliseconds(1000);
    text::RateMeter meter(kRateWindow);
    meter.Add(Clock::now(), download.done());
    std::size_t lastWidth = 0;
    bool oneConnectionTold = false;
    for (;;) {
        const std::optional<Result<std::int64_t>> outcome = download.WaitForOutcome(interval);
        const bool ended = outcome.has_value();
        const std::int64_t total = download.total();
        const std::int64_t done = download.done();
        const double rate = meter.Add(Clock::now(), done);
        if (download.OneConnection() && !oneConnectionTold) {
            oneConnectionTold = true;
            std::fprintf(stderr, "%sthe server does not serve ranges: one connection\n",
                         terminal && lastWidth > 0 ? "\n" : "");
            lastWidth = 0;
        }
        if (terminal) {
            std::string line = ProgressLine(total, done, rate, true);
            const std::size_t width = line.size();
            if (width < lastWidth) line += std::string(lastWidth - width, ' ');
            lastWidth = width;
            std::fprintf(stderr, "\r%s%s", line.c_str(), ended ? "\n" : "");
        } else if (total > 0 || ended) {
            std::fprintf(stderr, "%s\n", ProgressLine(total, done, rate, false).c_str());
        }
        std::fflush(stderr);
        if (outcome) return *outcome;
    }
}

int Fail(const std::string& reason) {
    std::fprintf(stderr, "fetch: %s\n", reason.c_str());
    return 1;
}

} // namespace

int RunFetchCommand(int argc, char** argv) {
    const std::string_view usage = kFetchUsage;
    CommandLine line;
    std::string error;
    if (!ParseCommandLine(Command::Fetch, argc, argv, line, error)) return UsageError(error, usage);
    if (line.help) {
        std::fwrite(usage.data(), 1, usage.size(), stdout);
        return 0;
    }
    if (line.positional.size() != 2) return UsageError("fetch takes a URL and a TARGET", usage);
    const std::string& urlArgument = line.positional[0];
    const std::string& targetArgument = line.positional[1];
    if (urlArgument.empty() || targetArgument.empty())
        return UsageError("the URL and the TARGET must not be empty", usage);

    const std::string url = text::FromUtf8(urlArgument);
    std::string target = text::FromUtf8(targetArgument);
    // A folder that stands there, or a name ending in "/", takes the address's file name; any
    // other TARGET is the file's own name, dot or no dot ("out" is a file, not a missing folder).
    if (os::IsDirectory(target) && !text::EndsWith(target, "/")) target += '/';
    if (text::EndsWith(target, "/") && !net::CompleteTargetPath(url, target))
        return Fail("the address names no file to store in " + targetArgument);
    if (os::IsDirectory(target)) return Fail(text::ToUtf8(target) + " is a folder");

    // The download goes to a name of its own, so a failure never replaces a good file.
    std::string partial = target + ".part";
    const std::string nativePartial = text::NativePath(partial);
    net::SegmentedDownloadRequest request;
    request.url = url;
    request.targetPath = partial;
    request.connections = line.connections.value_or(kDefaultConnections);
    if (line.retries) request.retry.retries = *line.retries;
    // Cut short by a signal, the partial file goes (os/leftovers.h): it is never resumed. It is
    // registered only once this fetch has made it and holds it: a partial file another fetch
    // writes is never ours to remove.
    request.removeAtExit = true;
    // The counters are read a few times a second; no events needed.
    net::SegmentedDownload download(std::move(request), {});
    // A failed start leaves nothing of its own behind.
    const Status started = download.Start();
    if (!started) return Fail(started.failure().reason);
    // Once the download has let the file go, another fetch may have made a file of its own there.
    const auto dropPartial = [&] {
        os::ForgetTemporaryFile(nativePartial);
        os::RemoveUnlessLocked(partial);
    };
    // The outcome comes once the download has closed the file.
    const Result<std::int64_t> outcome = ShowProgress(download);
    if (!outcome) {
        dropPartial();
        return Fail("download failed: " + outcome.failure().reason);
    }
    const std::int64_t total = *outcome;
    const std::int64_t size = os::FileSize(partial);
    if (size != total) {
        dropPartial();
        return Fail("the file is not whole: " + std::to_string(size) + " of " + std::to_string(total) +
                    " bytes");
    }
    if (!os::RenameUnlessLocked(partial, target)) {
        dropPartial();
        return Fail("cannot rename " + text::ToUtf8(partial) + " to " + text::ToUtf8(target));
    }
    os::ForgetTemporaryFile(nativePartial);
    std::printf("saved %s (%lld bytes)\n", text::ToUtf8(target).c_str(), static_cast<long long>(total));
    return 0;
}

} // namespace sonavo::cli
