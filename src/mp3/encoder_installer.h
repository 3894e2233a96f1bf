// Makes sure the encoder exists under data/bin, downloading and unpacking it when missing.
#pragma once

#include <cstdint>
#include <string>

#include "toolkit/toolkit.h"

namespace sonavo::mp3 {

// The routine of a worker thread. A call while another installation runs waits for that one.
void InstallEncoder(Toolkit& tk);

void EncoderProgress(Toolkit& tk, int task, int event, std::int64_t total, std::int64_t done);
bool Is64BitSystem();
bool IsValidFullFilePath(const std::string& gbkPath);
bool RenameIfValidTarget(const std::string& oldPath, const std::string& newPath);

} // namespace sonavo::mp3
