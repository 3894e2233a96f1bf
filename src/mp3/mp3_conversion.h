// An .mp3 copy of a stored .m4a file, made by the encoder.
#pragma once

#include <string>

#include "toolkit/toolkit.h"

namespace sonavo::mp3 {

// The encoder location: run directory + "/data/bin/ffmpeg".
std::string EncoderPath();

// Converts the stored file (GBK path ending in ".m4a") when 选择框_mp3 is ticked; installs the
// encoder first (bounded wait) when it is missing. Returns when the encoder has ended.
void ConvertToMp3(Toolkit& tk, const std::string& inputPath);

} // namespace sonavo::mp3
