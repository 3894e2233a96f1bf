# One place for the language level, warnings and Qt strictness of every target.
add_library(sonavo_common INTERFACE)
target_compile_features(sonavo_common INTERFACE cxx_std_20)
target_compile_options(sonavo_common INTERFACE -Wall -Wextra)
target_compile_definitions(sonavo_common INTERFACE
    QT_NO_CAST_TO_ASCII
    QT_NO_CAST_FROM_BYTEARRAY
    QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
    QT_USE_QSTRINGBUILDER
    QT_NO_FOREACH
    QT_STRICT_ITERATORS
    QT_NO_URL_CAST_FROM_STRING
    QT_NO_KEYWORDS
)
target_include_directories(sonavo_common INTERFACE ${PROJECT_SOURCE_DIR}/src)

# Build-time settings; the environment variables of the same meaning override them at run time.
set(SONAVO_PLATFORM_HOST "www.sonavo.com" CACHE STRING "Platform web host")
set(SONAVO_TOOL_SERVER "https://tool.sonavo.com/" CACHE STRING "Tool and update server base address, ending in /")
set(SONAVO_UPDATE_FOLDER "sonavo" CACHE STRING "Product folder on the update server")
set(SONAVO_RELEASE_KEY_PEM "" CACHE STRING "Release public key (PEM text) that archives and updates must verify against")

option(SONAVO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(SONAVO_TSAN "Build with ThreadSanitizer" OFF)
if(SONAVO_SANITIZE)
    target_compile_options(sonavo_common INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
    target_link_options(sonavo_common INTERFACE -fsanitize=address,undefined)
endif()
if(SONAVO_TSAN)
    target_compile_options(sonavo_common INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(sonavo_common INTERFACE -fsanitize=thread)
endif()

# Coverage for libFuzzer in every library (clang only); the fuzz targets in tests/fuzz link the
# fuzzer itself. Combine with SONAVO_SANITIZE so that a fault found is also reported.
option(SONAVO_FUZZ "Build the libFuzzer targets (clang)" OFF)
if(SONAVO_FUZZ)
    target_compile_options(sonavo_common INTERFACE -fsanitize=fuzzer-no-link)
endif()
