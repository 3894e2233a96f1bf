# Writes a C++ source that carries the skin library image and the skin as read-only data.
# cmake -DLIBRARY=<dll> -DSKIN=<file> -DOUTPUT=<cpp> -P embed_bytes.cmake
function(bytes_as_array file variable)
    file(READ ${file} hex HEX)
    string(LENGTH "${hex}" digits)
    if(digits EQUAL 0)
        message(FATAL_ERROR "${file} is empty")
    endif()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
    # One line per 24 bytes keeps the generated file readable for a compiler error message.
    string(REGEX REPLACE "((0x..,){24})" "\\1\n    " hex "${hex}")
    set(${variable} "${hex}" PARENT_SCOPE)
endfunction()

bytes_as_array(${LIBRARY} library_bytes)
bytes_as_array(${SKIN} skin_bytes)
file(WRITE ${OUTPUT}.tmp "// Generated from the skin library and the default skin at build time.
#include \"app/embedded_skin.h\"

namespace sonavo::app {
namespace {
constexpr std::uint8_t kLibrary[] = {
    ${library_bytes}
};
constexpr std::uint8_t kSkin[] = {
    ${skin_bytes}
};
} // namespace

std::span<const std::uint8_t> EmbeddedSkinLibrary() { return kLibrary; }
std::span<const std::uint8_t> EmbeddedSkin() { return kSkin; }
} // namespace sonavo::app
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
