#include "mp3/mp3_conversion.h"

#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include "mp3/encoder_installer.h"
#include "os/environment.h"
#include "os/files.h"
#include "os/process.h"
#include "text/encoding.h"
#include "toolkit/main_window_layout.h"
#include "toolkit/waits.h"
#include "toolkit/worker_thread.h"

namespace sonavo::mp3 {

namespace {

// The file name without its extension, folders untouched. '.' and '/' never occur inside a
// double-byte character, so byte searches are safe on GBK paths.
std::string WithoutExtension(const std::string& gbkPath) {
    const std::size_t slash = gbkPath.rfind('/');
    const std::size_t dot = gbkPath.rfind('.');
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return hasExtension ? gbkPath.substr(0, dot) : gbkPath;
}

// "file:" keeps the encoder from reading a path as another of its protocols or as an option.
std::string EncoderFileArgument(const std::string& gbkPath) {
    return "file:" + gbkPath;
}

// Creates an empty file beside the output under a name no stored track can have
// (output + ".part-XXXXXX") and returns its GBK path.
std::optional<std::string> CreatePartialFile(const std::string& gbkOutput) {
    std::string pattern = text::ToFsPath(gbkOutput).string() + ".part-XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // The finished .mp3 gets the permissions of any other stored file, not mkostemp's 0600.
    ::fchmod(fd, 0644);
    ::close(fd);
    // mkostemp fills in ASCII letters and digits only, the same in GBK.
    return gbkOutput + pattern.substr(pattern.size() - std::string_view(".part-XXXXXX").size());
}

} // namespace

std::string EncoderPath() {
    return os::RunDirectory() + "/data/bin/ffmpeg";
}

std::string Mp3PathFor(const std::string& gbkInputPath) {
    return WithoutExtension(gbkInputPath) + ".mp3";
}

void ConvertToMp3(Toolkit& tk, const std::string& inputPath) {
    if (!tk.ReadChecked(MainControl(names::kMp3Box))) return;

    const std::string encoder = EncoderPath();
    if (!os::PathExists(encoder)) {
        const WorkerHandle installer = StartWorkerThread([&tk] { InstallEncoder(tk); });
        WaitWithMessages(tk, installer, kInstallWaitMs, 1);
    }

    // The encoder writes under a fresh name of its own, so a failed or cut conversion never
    // stands as the .mp3 nor replaces one made before, and two conversions of the same file
    // never write into one another.
    const std::string output = Mp3PathFor(inputPath);
    if (output == inputPath) return; // never write over the input
    const std::optional<std::string> partial = CreatePartialFile(output);
    if (!partial) return;

    // An argument vector, not a command text: nothing in a path can change the command.
    // "-y": the partial file exists already; "-f mp3": its name does not end in ".mp3".
    const os::ProcessResult run = os::RunConsoleProgram({encoder, "-nostdin", "-y", "-i", EncoderFileArgument(inputPath),
                                                         "-f", "mp3", EncoderFileArgument(*partial)});
    const bool converted = run.started && run.exitCode == 0 && os::FileSize(*partial) > 0 &&
                           std::rename(text::ToFsPath(*partial).c_str(), text::ToFsPath(output).c_str()) == 0;
    if (!converted) {
        os::RemoveFile(*partial);
        return;
    }
    if (!tk.ReadChecked(MainControl(names::kKeepM4aBox))) os::RemoveFile(inputPath);
}

} // namespace sonavo::mp3
