// Profile (INI) files with the rules of the Windows profile-string functions, on GBK bytes:
// sections and keys matched without regard to letter case, new keys appended to their
// section, existing keys changed in place, CR LF line ends.
#pragma once

#include <string>
#include <string_view>

#include "os/result.h"

namespace sonavo::os {

// Reads section/key; blanks around the value are dropped and one pair of enclosing quotes
// removed; at most bufferSize-1 bytes come back. Missing file or key: the default.
std::string ReadProfileString(std::string_view gbkPath, std::string_view section, std::string_view key,
                              std::string_view defaultValue = {}, std::size_t bufferSize = 10240);

// Writes section/key=value and replaces the file atomically. False when it could not be
// written.
bool WriteProfileString(std::string_view gbkPath, std::string_view section, std::string_view key,
                        std::string_view value);

// WriteProfileString with the reason of a failure, in GBK words shown to the user as they are:
// Invalid for an empty section or key; FileSystem (errno as code) when the file cannot be read
// or replaced.
Status WriteProfileStringChecked(std::string_view gbkPath, std::string_view section, std::string_view key,
                                 std::string_view value);

} // namespace sonavo::os
