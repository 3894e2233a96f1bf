// The window skin carried in the program's own data, attached once at start-up on the
// main thread before the main window is loaded.
#pragma once

namespace sonavo::app {

// Loads the embedded skin library from memory and attaches the embedded skin with hue 0 and
// saturation 0. When anything fails the program simply runs without a skin.
void AttachEmbeddedSkin();

} // namespace sonavo::app
