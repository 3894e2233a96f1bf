// The run directory given on the command line.
#pragma once

#include <string>

namespace sonavo::cli {

// An absolute path without a trailing '/', as every path the jobs build starts from it (UTF-8).
std::string AbsoluteFolder(const std::string& utf8Folder);

} // namespace sonavo::cli
