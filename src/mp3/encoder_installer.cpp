// placeholder until the installer is written
#include "mp3/encoder_installer.h"

namespace sonavo::mp3 {
void InstallEncoder(Toolkit&) {}
void EncoderProgress(Toolkit&, int, int, std::int64_t, std::int64_t) {}
bool Is64BitSystem() { return true; }
bool IsValidFullFilePath(const std::string&) { return false; }
bool RenameIfValidTarget(const std::string&, const std::string&) { return false; }
} // namespace sonavo::mp3
