// Makes sure the encoder exists under data/bin, downloading and unpacking it when missing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "toolkit/toolkit.h"

namespace sonavo::mp3 {

// How long the download may go without any progress before the installation gives up.
inline constexpr std::chrono::seconds kDownloadStallLimit{120};

// The routine of a worker thread. One installation runs at a time: a call while another one
// runs waits for that one to end instead of downloading again. Reports only through the
// caption of 选择框_mp3.
void InstallEncoder(Toolkit& tk, std::chrono::milliseconds stallLimit = kDownloadStallLimit);
// Returns once no installation runs. An installation ends by itself (done, failed, or stalled
// past its limit), so a program can wait here before its toolkit goes away.
void WaitUntilNoInstallation();

// Writes the progress caption of 选择框_mp3 ("已下载：done/total  进度：N%"); a report with total 0
// (a failed download) shows "组件下载失败，请重试".
void EncoderProgress(Toolkit& tk, int task, int event, std::int64_t total, std::int64_t done);

// The archive address on the tool server for this system.
std::string EncoderArchiveAddress();
bool Is64BitSystem();

} // namespace sonavo::mp3
