// Conversions at the edges: our GBK text inside, UTF-8 for the file system, the terminal
// and the network. GB18030 (a superset of GBK) is used so that no character is lost.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace sonavo::text {

std::string ToUtf8(std::string_view gbk);    // GBK/GB18030 -> UTF-8
std::string FromUtf8(std::string_view utf8); // UTF-8 -> GB18030 (GBK for every GBK character)

// A path for the file system, whatever the process locale is.
std::filesystem::path ToFsPath(std::string_view gbkPath);
// The same as the bytes the system calls take (UTF-8), for open(2), rename(2) and the like.
std::string NativePath(std::string_view gbkPath);
std::string FromFsPath(const std::filesystem::path& path);

// Source files are UTF-8; "正在下载中"_gbk gives the GBK bytes of a literal.
inline namespace literals {
std::string operator""_gbk(const char* utf8, std::size_t length);
}

} // namespace sonavo::text
