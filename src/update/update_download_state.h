// What the other steps of the update read of the download's process-wide state.
#pragma once

#include <string>

namespace sonavo::update {

// The names of this run's update file, read together (GBK; empty when no download was started
// or the index's file name was refused).
struct UpdateFileNames {
    std::string path; // where the checked file is stored
    std::string part; // where the downloader writes it
};
UpdateFileNames CurrentUpdateFileNames();

// True once the current update download has ended and let its file go (or none runs).
bool UpdateDownloadEnded();

// The signature that verified the stored update file when the download ended; empty while no
// file is stored.
std::string StoredUpdateSignature();

} // namespace sonavo::update
