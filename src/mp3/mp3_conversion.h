// An .mp3 copy of a stored .m4a file, made by the encoder.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "mp3/encoder_installer.h"
#include "os/result.h"

namespace sonavo::mp3 {

// How long a conversion waits for an encoder installation it started.
inline constexpr int kInstallWaitMs = 20000;

// The output beside the input: only the extension changes ("a/1.m4a" -> "a/1.mp3",
// "a/.m4a" -> "a/.mp3").
std::string Mp3PathFor(const std::string& gbkInputPath);

// What the MP3 step is asked for, fixed when a job starts.
struct Mp3Options {
    bool convert = false; // an .mp3 copy of each stored file
    bool keepM4a = true;  // the .m4a stays beside its .mp3
    // Installs the encoder when it is missing. It runs on a thread of its own that may outlive
    // the conversion, so it must own (or outlive) whatever it uses. Empty: mp3::InstallEncoder
    // without reports.
    std::function<Status()> installEncoder;
};

enum class Mp3Result {
    NotAsked,       // no .mp3 was asked for
    Made,           // the .mp3 stands beside the input
    EncoderMissing, // no encoder to run: its installation failed or did not end in time
    EncoderFailed,  // the encoder ran (or its output could not be set up) but made no .mp3
    Stopped,        // a stop ended the conversion or its wait for the encoder: no .mp3, nothing left
};

// When options.convert is set, converts the stored file (GBK path ending in ".m4a"), installing
// the encoder first (bounded wait) when it is missing. Returns when the encoder has ended.
// The .mp3 appears only whole; without options.keepM4a the .m4a goes once the .mp3 is there.
// An installation that has failed (or outlasted its wait) is not waited for again in this run:
// later files go on at once without an .mp3 unless the encoder has turned up meanwhile.
// A stop ends the encoder and removes its unfinished output, or ends the wait for the
// installation (which goes on for whoever else needs it), and the call returns at once.
Mp3Result ConvertToMp3(const std::string& inputPath, const Mp3Options& options, std::stop_token stop = {});

} // namespace sonavo::mp3
