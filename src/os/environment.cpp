/*
 * Resolves the run directory, server settings and release key in layers. A non-empty environment
 * variable beats the built-in value, and for the run directory a path set by SetRunDirectory beats
 * both. Variables are read again on every call; the only state kept here is that override, guarded
 * by its mutex.
 */
#include "os/environment.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include <limits.h>
#include <unistd.h>

#include "os/files.h"
#include "os/process_wide.h"
#include "text/encoding.h"

#ifndef SONAVO_DEFAULT_PLATFORM_HOST
#define SONAVO_DEFAULT_PLATFORM_HOST "www.sonavo.com"
#endif
#ifndef SONAVO_DEFAULT_TOOL_SERVER
#define SONAVO_DEFAULT_TOOL_SERVER ""
#endif
#ifndef SONAVO_DEFAULT_UPDATE_FOLDER
#define SONAVO_DEFAULT_UPDATE_FOLDER ""
#endif
#ifndef SONAVO_DEFAULT_RELEASE_KEY_PEM
#define SONAVO_DEFAULT_RELEASE_KEY_PEM ""
#endif

namespace sonavo::os {

namespace {

// An absent path means no override, while an empty one is still an override and is returned as it
// is.
struct RunDirectoryOverride {
    std::mutex mutex;
    std::optional<std::string> path;
};

RunDirectoryOverride& Override() {
    static ProcessWide<RunDirectoryOverride> instance;
    return instance.get();
}

// The variable's value, or nothing when it is unset or empty.
std::optional<std::string> Variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// Works on UTF-8 and GBK alike, since '/' is never the second byte of a GBK character.
// "/srv/app//" becomes "/srv/app", and "/" becomes empty.
std::string WithoutTrailingSlashes(std::string path) {
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    return path;
}

// The built-in value passes through the same conversion, so it must be UTF-8 too.
std::string Setting(const char* variable, const char* builtIn) {
    return text::FromUtf8(Variable(variable).value_or(builtIn));
}

} // namespace

std::string ProgramFilePath() {
    std::string buffer(PATH_MAX, '\0');
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink cuts a long path without an error, so a completely filled buffer counts as failure.
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

std::string RunDirectory() {
    {
        auto& override = Override();
        std::lock_guard lock(override.mutex);
        // Copied while the lock is held, so a concurrent SetRunDirectory cannot change the string
        // midway.
        if (override.path) return *override.path;
    }
    if (auto fromEnvironment = Variable("SONAVO_RUN_DIR")) {
        return WithoutTrailingSlashes(text::FromUtf8(*fromEnvironment));
    }
    const std::string program = ProgramFilePath();
    const auto slash = program.rfind('/');
    // Also taken when ProgramFilePath failed and returned an empty string.
    if (slash == std::string::npos) return {};
    return text::FromUtf8(program.substr(0, slash));
}

void SetRunDirectory(const std::string& gbkPath) {
    auto& override = Override();
    std::lock_guard lock(override.mutex);
    override.path = WithoutTrailingSlashes(gbkPath);
}

std::string PlatformHost() {
    return Setting("SONAVO_PLATFORM_HOST", SONAVO_DEFAULT_PLATFORM_HOST);
}

std::string ToolServer() {
    return Setting("SONAVO_TOOL_SERVER", SONAVO_DEFAULT_TOOL_SERVER);
}

std::string UpdateFolder() {
    return Setting("SONAVO_UPDATE_FOLDER", SONAVO_DEFAULT_UPDATE_FOLDER);
}

std::string CaFile() {
    return Variable("SONAVO_CA_FILE").value_or(std::string());
}

std::string ReleaseKeyPem() {
    if (auto keyFile = Variable("SONAVO_RELEASE_KEY")) {
        // A key file that cannot be read gives no key: nothing verifies, nothing unsigned is used.
        std::string pem;
        // ReadWholeFile expects a GBK path, hence the conversion.
        if (!ReadWholeFile(text::FromUtf8(*keyFile), pem)) return {};
        return pem;
    }
    return SONAVO_DEFAULT_RELEASE_KEY_PEM;
}

} // namespace sonavo::os
