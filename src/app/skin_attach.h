// The window skin carried in the program's own data, attached once at start-up on the
// main thread before the main window is loaded.
#pragma once

#include <cstdint>
#include <span>

#include "os/pe_loader.h"

namespace sonavo::app {

// The skin library loaded from the embedded image; loaded by the first skin call, never
// freed. Null until then, or when the image could not be loaded.
os::LoadedImage* SkinModule();

// Loads SkinModule when needed, attaches `skin` and applies the colour adjustment (hue
// clamped to -180..180 degrees, saturation to -100..100 percent).
void AttachSkin(std::span<const std::uint8_t> skin, int hue, int saturation);
void AdjustSkinColour(int hue, int saturation);

// Attaches the embedded skin with hue 0 and saturation 0. When anything fails the program
// simply runs without a skin.
void AttachEmbeddedSkin();

} // namespace sonavo::app
