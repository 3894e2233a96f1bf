// Where the program runs and which servers it talks to: build-time values, overridden by
// the environment (SONAVO_*). All texts are GBK.
#pragma once

#include <string>

namespace sonavo::os {

// The folder of the program file, or SONAVO_RUN_DIR; no trailing '/'.
std::string RunDirectory();
// Overrides RunDirectory() for this process (the command-line program's --run-dir).
void SetRunDirectory(const std::string& gbkPath);

std::string PlatformHost();  // SONAVO_PLATFORM_HOST, may carry a port
std::string ToolServer();    // SONAVO_TOOL_SERVER, ends in '/'
std::string UpdateFolder();  // SONAVO_UPDATE_FOLDER
std::string CaFile();        // SONAVO_CA_FILE, UTF-8 path, empty when unset
std::string ReleaseKeyPem(); // PEM text of SONAVO_RELEASE_KEY's file, else the built-in key

// The folder and file of the running program (UTF-8 path).
std::string ProgramFilePath();

} // namespace sonavo::os
