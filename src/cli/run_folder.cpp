/*
 * Turns a folder path into an absolute, normalized one that ends without a slash.
 */
#include "cli/run_folder.h"

#include <filesystem>
#include <system_error>

namespace sonavo::cli {

std::string AbsoluteFolder(const std::string& utf8Folder) {
    std::error_code ignored;
    std::string folder = std::filesystem::absolute(utf8Folder, ignored).lexically_normal().string();
    // The root stays "/", as the last character is kept.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

} // namespace sonavo::cli
