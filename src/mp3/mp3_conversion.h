// An .mp3 copy of a stored .m4a file, made by the encoder.
#pragma once

#include <stop_token>
#include <string>

#include "toolkit/toolkit.h"

namespace sonavo::mp3 {

// How long a conversion waits for an encoder installation it started.
inline constexpr int kInstallWaitMs = 20000;

// The encoder location: run directory + "/data/bin/ffmpeg".
std::string EncoderPath();

// The output beside the input: only the extension changes ("a/1.m4a" -> "a/1.mp3",
// "a/.m4a" -> "a/.mp3").
std::string Mp3PathFor(const std::string& gbkInputPath);

enum class Mp3Result {
    NotAsked,       // 选择框_mp3 is not ticked
    Made,           // the .mp3 stands beside the input
    EncoderMissing, // no encoder to run: its installation failed or did not end in time
    EncoderFailed,  // the encoder ran (or its output could not be set up) but made no .mp3
    Stopped,        // a stop ended the conversion or its wait for the encoder: no .mp3, nothing left
};

// When 选择框_mp3 is ticked, converts the stored file (GBK path ending in ".m4a"), installing
// the encoder first (bounded wait) when it is missing. Returns when the encoder has ended.
// The .mp3 appears only whole; with 选择框_保留m4a unticked the .m4a goes once the .mp3 is there.
// An installation that has failed (or outlasted its wait) is not waited for again in this run:
// later files go on at once without an .mp3 unless the encoder has turned up meanwhile.
// A stop ends the encoder and removes its unfinished output, or ends the wait for the
// installation (which goes on for whoever else needs it), and the call returns at once.
Mp3Result ConvertToMp3(Toolkit& tk, const std::string& inputPath, std::stop_token stop = {});

} // namespace sonavo::mp3
