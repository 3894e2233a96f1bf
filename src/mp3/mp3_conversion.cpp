#include "mp3/mp3_conversion.h"

#include <cstdio>
#include <vector>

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

    // The encoder writes under a name of its own, so a failed or cut conversion never stands
    // as the .mp3 nor replaces one made before.
    const std::string output = Mp3PathFor(inputPath);
    const std::string partial = WithoutExtension(inputPath) + ".part.mp3";
    os::RemoveFile(partial); // left by an interrupted run; the encoder would refuse to overwrite it

    // An argument vector, not a command text: nothing in a path can change the command.
    const os::ProcessResult run = os::RunConsoleProgram({encoder, "-nostdin", "-i", EncoderFileArgument(inputPath),
                                                         "-f", "mp3", EncoderFileArgument(partial)});
    const bool converted = run.started && run.exitCode == 0 && os::FileSize(partial) > 0 &&
                           std::rename(text::ToFsPath(partial).c_str(), text::ToFsPath(output).c_str()) == 0;
    if (!converted) {
        os::RemoveFile(partial);
        return;
    }
    if (!tk.ReadChecked(MainControl(names::kKeepM4aBox))) os::RemoveFile(inputPath);
}

} // namespace sonavo::mp3
