// Makes sure the encoder exists under data/bin, downloading and unpacking it when missing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "os/result.h"

namespace sonavo::mp3 {

// How long the download may go without any progress before the installation gives up.
inline constexpr std::chrono::seconds kDownloadStallLimit{120};

// The encoder location: run directory + "/data/bin/ffmpeg".
std::string EncoderPath();

// What an installation reports while it runs, in this order: AlreadyInstalled alone, or
// Downloading, any number of Received, then one of the last four.
struct InstallProgress {
    enum class Stage {
        AlreadyInstalled, // the encoder was there: nothing done
        Downloading,      // the archive is fetched (or one left by an earlier run is taken)
        Received,         // the download's figures so far (total 0: it ended without a length)
        Installed,        // unpacked: the encoder is in place
        DownloadFailed,   // no whole archive came, or its signature could not be fetched
        NotAuthentic,     // the archive's signature did not verify; the archive is removed
        UnpackFailed,     // the archive gave no runnable encoder; the archive is removed
    };
    Stage stage = Stage::Downloading;
    std::int64_t done = 0;  // Received: bytes stored
    std::int64_t total = 0; // Received: the archive's size
};
// Called on the installing thread only (never on the download's threads), a few times a second
// at most while the archive comes.
using InstallProgressCallback = std::function<void(const InstallProgress&)>;

// The routine of a worker thread. One installation runs at a time: a call while another one
// runs waits for that one to end and returns its outcome, reporting nothing itself.
// Failures: Connect/TimedOut/CutShort/HttpStatus/FileSystem (no whole archive; EBUSY while
// another program downloads the archive: its file and any archive stay as they are),
// NotAuthentic (signature not verified or not fetched), Invalid (no encoder unpacked).
Status InstallEncoder(const InstallProgressCallback& onProgress = {},
                      std::chrono::milliseconds stallLimit = kDownloadStallLimit);
// For a program ending on a signal: removes the archive's temporary file while an installation
// of this process downloads into it (and holds it), never one another program writes. Any thread.
void RemoveArchiveBeingDownloaded();
// Returns once no installation runs. An installation ends by itself (done, failed, or stalled
// past its limit), so a program can wait here before whatever its reports use goes away.
void WaitUntilNoInstallation();

// The archive address on the tool server for this system.
std::string EncoderArchiveAddress();
bool Is64BitSystem();

} // namespace sonavo::mp3
