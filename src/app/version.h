// The product's name and version, fixed at build time (UTF-8 literals).
#pragma once

namespace sonavo::app {

inline constexpr const char* kSoftwareName = "Sonavo下载助手";
inline constexpr const char* kCurrentVersion = "1.9";

} // namespace sonavo::app
