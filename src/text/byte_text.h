// Byte counts for people: "12.4 MB", "830.0 KB", "512 B", in steps of 1024.
#pragma once

#include <string>

namespace sonavo::text {

// The names of the steps: the window's line has always said KB, MB ...; the command line's
// fetch says KiB, MiB ... as other download tools do.
enum class ByteUnits {
    Short,  // B, KB, MB, GB, TB
    Binary, // B, KiB, MiB, GiB, TiB
};

// Whole bytes below 1024, else one decimal in the largest step that keeps the number at or
// above 1 (TB at most).
std::string ByteText(double bytes, ByteUnits units = ByteUnits::Short);

} // namespace sonavo::text
