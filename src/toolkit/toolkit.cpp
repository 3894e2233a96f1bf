/*
 * Converts the UTF-8 window and control names to the GBK that toolkit calls expect.
 */
#include "toolkit/toolkit.h"

#include "text/encoding.h"

namespace sonavo {

std::string MainWindowName() {
    return text::FromUtf8(kMainWindow);
}

ControlRef MainControl(const char* utf8Name) {
    return ControlRef{MainWindowName(), text::FromUtf8(utf8Name)};
}

} // namespace sonavo
