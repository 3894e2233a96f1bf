// placeholder until the downloader is written
#include "net/segmented_downloader.h"

namespace sonavo::net {
SegmentedDownloader::SegmentedDownloader() = default;
SegmentedDownloader::~SegmentedDownloader() = default;
SegmentedDownloader::SegmentedDownloader(const SegmentedDownloader&) = default;
SegmentedDownloader& SegmentedDownloader::operator=(const SegmentedDownloader&) = default;
int SegmentedDownloader::Start(const std::string&, std::string&, int, ProgressCallback, int) { return -1; }
void SegmentedDownloader::Pause(int) {}
void SegmentedDownloader::PauseAll() {}
void SegmentedDownloader::Stop(int) {}
void SegmentedDownloader::StopAll() {}
void SegmentedDownloader::Resume(int) {}
void SegmentedDownloader::ResumeAll() {}
void SegmentedDownloader::StopAndReset(int) {}
void SegmentedDownloader::StopAndResetAll() {}
std::string FileNameFromAddress(const std::string&) { return {}; }
void CreateSharedDownloader() {}
SegmentedDownloader& SharedDownloader() { static SegmentedDownloader d; return d; }
void ReleaseSharedDownloader() {}
} // namespace sonavo::net
