// placeholder until the conversion is written
#include "mp3/mp3_conversion.h"

namespace sonavo::mp3 {
std::string EncoderPath() { return {}; }
void ConvertToMp3(Toolkit&, const std::string&) {}
} // namespace sonavo::mp3
