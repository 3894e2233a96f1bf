// Starting a program file only when its bytes pass a check, and then exactly those bytes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sonavo::os {

enum class CheckedStart {
    Started,
    Unreadable, // no regular file at the path, or it changed while it was read
    Refused,    // the check did not accept its bytes
    NotStarted, // accepted, but the system would not start it
};

// Opens the file once and hands its whole content to check. When check accepts the bytes, the
// file is made executable and started through that same open descriptor, so that what runs is
// the file that was read even when the path names another file by then. The program runs
// detached in a session of its own with its standard streams on /dev/null, as RunProgram
// starts one; argv[0] is the path, the arguments follow (GBK, passed on as UTF-8).
CheckedStart StartCheckedProgram(const std::string& gbkPath, const std::vector<std::string>& arguments,
                                 const std::function<bool(std::string_view bytes)>& check);

} // namespace sonavo::os
