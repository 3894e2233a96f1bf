#include "mp3/mp3_conversion.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "mp3/encoder_installer.h"
#include "os/environment.h"
#include "os/file_descriptor.h"
#include "os/files.h"
#include "os/leftovers.h"
#include "os/process.h"
#include "os/process_wide.h"
#include "text/encoding.h"

namespace sonavo::mp3 {

namespace {

// The file name without its extension, folders untouched. A name that is all extension
// (".m4a", the file of a track without a title) loses it too. '.' and '/' never occur inside a
// double-byte character, so byte searches are safe on GBK paths.
std::string WithoutExtension(const std::string& gbkPath) {
    const std::size_t slash = gbkPath.rfind('/');
    const std::size_t dot = gbkPath.rfind('.');
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return hasExtension ? gbkPath.substr(0, dot) : gbkPath;
}

// "file:" keeps the encoder from reading a path as another of its protocols or as an option.
std::string EncoderFileArgument(const std::string& gbkPath) {
    return "file:" + gbkPath;
}

// The encoder's output while it is being written: a fresh file of our own, kept open.
struct PartialFile {
    std::string gbkPath;
    std::string nativePath;
    os::FileDescriptor fd;

    // The name still leads to this very file, not to something put in its place since.
    bool StillNamed() const {
        struct stat opened {};
        struct stat named {};
        return ::fstat(fd.get(), &opened) == 0 && ::lstat(nativePath.c_str(), &named) == 0 &&
               S_ISREG(named.st_mode) && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
    }
    std::int64_t Size() const {
        struct stat opened {};
        return ::fstat(fd.get(), &opened) == 0 ? static_cast<std::int64_t>(opened.st_size) : 0;
    }
};

// Creates an empty file beside the output under a name no stored track can have
// (output + ".tmp-XXXXXX"); mkostemp makes it anew (O_EXCL), so it never opens a link planted
// there. The file is registered, so an ending program removes it (os/leftovers.h).
std::optional<PartialFile> CreatePartialFile(const std::string& gbkOutput) {
    std::string pattern = text::NativePath(gbkOutput) + ".tmp-XXXXXX";
    os::FileDescriptor fd(os::CreateTemporaryFile(pattern));
    if (!fd.valid()) return std::nullopt;
    // The finished .mp3 gets the permissions of any other stored file, not mkostemp's 0600.
    ::fchmod(fd.get(), 0644);
    // mkostemp fills in ASCII letters and digits only, the same in GBK.
    std::string gbk = gbkOutput + pattern.substr(pattern.size() - std::string_view(".tmp-XXXXXX").size());
    return PartialFile{std::move(gbk), std::move(pattern), std::move(fd)};
}

// The encoder writes into the open file itself, through its descriptor 3: whatever is put at
// the file's name while it runs (a link leading out of the run directory) is never written.
// Without /proc it can only be given the name.
std::string EncoderOutputArgument(const PartialFile& partial) {
    static const bool haveProc = os::IsDirectory("/proc/self/fd");
    return haveProc ? std::string("file:/proc/self/fd/3") : EncoderFileArgument(partial.gbkPath);
}

// Encoder installations that failed in this run, each named by the encoder location and the
// archive address (another run directory or tool server is another installation). A conversion
// that finds its installation here does not start and wait for it again.
class FailedInstallations {
  public:
    static FailedInstallations& Instance() {
        // Never destroyed: a conversion on a thread nobody waits for may still look here at exit.
        static os::ProcessWide<FailedInstallations> failed;
        return failed.get();
    }
    bool Contains(const std::string& installation) {
        std::lock_guard lock(mutex_);
        return failed_.contains(installation);
    }
    void Add(const std::string& installation) {
        std::lock_guard lock(mutex_);
        failed_.insert(installation);
    }

  private:
    std::mutex mutex_;
    std::set<std::string> failed_;
};

// Runs an installation on a thread nobody joins (it goes on for whoever else needs it after a
// conversion gave up waiting) and lets the conversion wait for its end, within a time and a stop.
class InstallationRun {
  public:
    // False when no thread could be started: nothing will ever end then.
    bool Start(std::function<Status()> install) {
        try {
            std::thread([state = state_, install = std::move(install)] {
                // Marks the end also when the installation leaves by an exception.
                struct EndMark {
                    State& state;
                    ~EndMark() {
                        {
                            std::lock_guard lock(state.mutex);
                            state.ended = true;
                        }
                        state.changed.notify_all();
                    }
                } endMark{*state};
                (void)install();
            }).detach();
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    // True when the installation ended within the time; false on time-out or stop.
    bool WaitForEnd(std::chrono::milliseconds timeout, std::stop_token stop) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, stop, timeout, [this] { return state_->ended; });
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable_any changed;
        bool ended = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace

std::string Mp3PathFor(const std::string& gbkInputPath) {
    return WithoutExtension(gbkInputPath) + ".mp3";
}

Mp3Result ConvertToMp3(const std::string& inputPath, const Mp3Options& options, std::stop_token stop) {
    if (!options.convert) return Mp3Result::NotAsked;
    if (stop.stop_requested()) return Mp3Result::Stopped;

    const std::string encoder = EncoderPath();
    if (!os::PathExists(encoder)) {
        const std::string installation = encoder + "\n" + EncoderArchiveAddress();
        if (!FailedInstallations::Instance().Contains(installation)) {
            std::function<Status()> install = options.installEncoder;
            if (!install) install = [] { return InstallEncoder(); };
            InstallationRun installer;
            // Only this wait ends with the stop: the installation is shared with any other
            // file or click that waits for it, and ends by itself.
            if (installer.Start(std::move(install)) &&
                !installer.WaitForEnd(std::chrono::milliseconds(kInstallWaitMs), stop) &&
                stop.stop_requested())
                return Mp3Result::Stopped;
            if (!os::PathExists(encoder)) FailedInstallations::Instance().Add(installation);
        }
        if (!os::PathExists(encoder)) return Mp3Result::EncoderMissing;
    }

    // The encoder writes under a fresh name of its own, so a failed or cut conversion never
    // stands as the .mp3 nor replaces one made before, and two conversions of the same file
    // never write into one another.
    const std::string output = Mp3PathFor(inputPath);
    if (output == inputPath) return Mp3Result::EncoderFailed; // never write over the input
    std::optional<PartialFile> partial = CreatePartialFile(output);
    if (!partial) return Mp3Result::EncoderFailed;

    // An argument vector, not a command text: nothing in a path can change the command.
    // "-y": the partial file exists already; "-f mp3": its name does not end in ".mp3".
    const os::ProcessResult run =
        os::RunConsoleProgram({encoder, "-nostdin", "-y", "-i", EncoderFileArgument(inputPath), "-f", "mp3",
                               EncoderOutputArgument(*partial)},
                              stop, partial->fd.get());
    // The rename replaces whatever stands at the output's name (a link included) by the file
    // itself; a partial whose name was taken by something else is not ours to move there.
    const bool converted = run.started && !run.stopped && run.exitCode == 0 && partial->Size() > 0 &&
                           partial->StillNamed() &&
                           os::RenameTemporaryFile(partial->nativePath, text::NativePath(output));
    partial->fd.close();
    if (!converted) {
        os::RemoveTemporaryFile(partial->nativePath);
        if (run.stopped) return Mp3Result::Stopped;
        // Something stands at the encoder's place that cannot be run (a folder, no exec right).
        return run.started ? Mp3Result::EncoderFailed : Mp3Result::EncoderMissing;
    }
    if (!options.keepM4a) os::RemoveFile(inputPath);
    return Mp3Result::Made;
}

} // namespace sonavo::mp3
