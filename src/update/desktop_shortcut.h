// Desktop shortcuts as freedesktop launchers: a `.desktop` file in the user's desktop folder.
#pragma once

#include <optional>
#include <string>

namespace sonavo::update {

// The user's desktop folder (GBK, no trailing '/'): XDG_DESKTOP_DIR from
// $XDG_CONFIG_HOME/user-dirs.dirs (else ~/.config/user-dirs.dirs), else $HOME/Desktop.
// Empty when HOME is not set.
std::string DesktopFolder();

// The launcher text (UTF-8) that starts target (GBK) in workingDirectory. arguments is added
// to the command line as it is (desktop-entry quoting); icon is a theme icon name or a path.
std::string DesktopEntryText(const std::string& name, const std::string& target, const std::string& arguments,
                             const std::string& workingDirectory, const std::string& icon,
                             const std::string& description);

// Writes DesktopFolder()/name.desktop (replacing one of that name) pointing at target, with
// the target's folder as working directory, and makes it executable so the desktop starts
// it. A name with a path is reduced to its last component without extension. windowStyle and
// hotKey have no launcher equivalent and are not written. True when the launcher was written.
bool CreateDesktopShortcut(const std::string& name, const std::string& target, const std::string& arguments,
                           const std::optional<std::string>& icon, int windowStyle,
                           const std::string& description, const std::string& hotKey);

// The icon of a launcher when none is given: the desktop's generic program icon.
inline constexpr const char* kDefaultLauncherIcon = "application-x-executable";

} // namespace sonavo::update
