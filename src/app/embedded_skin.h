// The skin library image and the default skin, carried in the program's read-only data
// (generated at build time from skin/).
#pragma once

#include <cstdint>
#include <span>

namespace sonavo::app {

std::span<const std::uint8_t> EmbeddedSkinLibrary();
std::span<const std::uint8_t> EmbeddedSkin();

} // namespace sonavo::app
