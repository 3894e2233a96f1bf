// placeholder until the skin library is embedded
#include "app/skin_attach.h"

namespace sonavo::app {
void AttachEmbeddedSkin() {}
} // namespace sonavo::app
