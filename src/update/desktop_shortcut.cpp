#include "update/desktop_shortcut.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include <sys/stat.h>

#include "os/files.h"
#include "text/encoding.h"
#include "text/gbk_text.h"

namespace sonavo::update {

namespace {

// "" for an unset or empty variable.
std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The value of XDG_DESKTOP_DIR in a user-dirs file (UTF-8): "$HOME/..." or an absolute path,
// in double quotes with backslash escapes. Empty when the file does not set a usable one.
std::string DesktopFromUserDirs(const std::string& userDirsFile, const std::string& home) {
    std::ifstream in(userDirsFile);
    std::string line;
    while (std::getline(in, line)) {
        std::string_view rest = line;
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            rest.remove_prefix(1);
        constexpr std::string_view key = "XDG_DESKTOP_DIR=";
        if (!rest.starts_with(key)) continue;
        rest.remove_prefix(key.size());
        std::string value;
        if (!rest.empty() && rest.front() == '"') {
            rest.remove_prefix(1);
            bool closed = false;
            for (std::size_t i = 0; i < rest.size(); ++i) {
                if (rest[i] == '\\' && i + 1 < rest.size()) {
                    value += rest[++i];
                } else if (rest[i] == '"') {
                    closed = true;
                    break;
                } else {
                    value += rest[i];
                }
            }
            if (!closed) continue;
        } else {
            value = std::string(rest);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
                value.pop_back();
        }
        if (value == "$HOME" || value.starts_with("$HOME/")) {
            if (home.empty()) continue;
            value = home + value.substr(5);
        }
        if (value.empty() || value.front() != '/') continue;
        return WithoutTrailingSlashes(value);
    }
    return {};
}

// A string value of a desktop entry: backslash, line breaks and tabs escaped, so that a path
// cannot end the line and start a key of its own.
std::string EscapeValue(std::string_view utf8) {
    std::string out;
    for (const char c : utf8) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += c;
        }
    }
    if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
    return out;
}

// One argument of an Exec line: always quoted, with the characters that stay special inside
// quotes escaped, and '%' doubled so that it is no field code.
std::string QuoteExecArgument(std::string_view utf8) {
    std::string out = "\"";
    for (const char c : utf8) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    out += '"';
    return out;
}

// "name" without its folders and extension, when it carries a path (either kind of slash).
std::string LauncherBaseName(const std::string& name) {
    const long backslash = text::FindFromEnd(name, "\\");
    const long slash = text::FindFromEnd(name, "/");
    const long cut = std::max(backslash, slash);
    if (cut == -1) return name;
    std::string base = name.substr(static_cast<std::size_t>(cut));
    const long dot = text::FindFromEnd(base, ".");
    if (dot > 1) base.erase(static_cast<std::size_t>(dot - 1));
    return base;
}

} // namespace

std::string DesktopFolder() {
    const std::string home = WithoutTrailingSlashes(Environment("HOME"));
    std::string configHome = Environment("XDG_CONFIG_HOME");
    // Relative values are invalid by the base-directory rules and are ignored.
    if (configHome.empty() || configHome.front() != '/') configHome = home.empty() ? "" : home + "/.config";
    std::string desktop;
    if (!configHome.empty())
        desktop = DesktopFromUserDirs(WithoutTrailingSlashes(configHome) + "/user-dirs.dirs", home);
    if (desktop.empty() && !home.empty()) desktop = home + "/Desktop";
    return text::FromUtf8(desktop);
}

std::string DesktopEntryText(const std::string& name, const std::string& target, const std::string& arguments,
                             const std::string& workingDirectory, const std::string& icon,
                             const std::string& description) {
    std::string exec = QuoteExecArgument(text::ToUtf8(target));
    if (!arguments.empty()) exec += " " + text::ToUtf8(arguments);
    std::string entry = "[Desktop Entry]\n"
                        "Type=Application\n"
                        "Version=1.0\n"
                        "Name=" +
                        EscapeValue(text::ToUtf8(name)) + "\n";
    if (!description.empty()) entry += "Comment=" + EscapeValue(text::ToUtf8(description)) + "\n";
    entry += "Exec=" + EscapeValue(exec) + "\n";
    entry += "Path=" + EscapeValue(text::ToUtf8(workingDirectory)) + "\n";
    entry += "Icon=" + EscapeValue(text::ToUtf8(icon)) + "\n";
    entry += "Terminal=false\n";
    return entry;
}

bool CreateDesktopShortcut(const std::string& name, const std::string& target, const std::string& arguments,
                           const std::optional<std::string>& icon, int /*windowStyle*/,
                           const std::string& description, const std::string& /*hotKey*/) {
    const std::string baseName = LauncherBaseName(name);
    const std::string desktop = DesktopFolder();
    if (baseName.empty() || desktop.empty()) return false;
    std::string linkPath = desktop + "/" + baseName;
    if (text::Find(baseName, ".desktop", 1, true) == -1) linkPath += ".desktop";

    // The target's folder is the working directory; a target without one is no program path.
    const long slash = text::FindFromEnd(target, "/");
    if (slash < 1 || static_cast<std::size_t>(slash) == target.size()) return false;
    const std::string workingDirectory = target.substr(0, static_cast<std::size_t>(slash));

    const std::string entry = DesktopEntryText(baseName, target, arguments, workingDirectory,
                                               icon.value_or(kDefaultLauncherIcon), description);
    // Written beside and renamed over an existing launcher of that name: it is replaced whole.
    if (!os::WriteFileAtomically(linkPath, entry).ok()) return false;
    // Desktops start only launchers that are marked executable.
    os::SetRegularFileMode(linkPath, 0755);
    return true;
}

} // namespace sonavo::update
