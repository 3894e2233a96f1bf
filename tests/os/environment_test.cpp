/*
 * Checks that the folders, server settings and release key follow the process environment, and
 * what some of them give when their variable is unset. Variables are changed through ScopedEnv,
 * which puts the former value back at scope end, so the tests don't depend on each other or on the
 * shell that started them. SetRunDirectory is the exception: its override lasts for the whole
 * process, so the tests that read the run directory from the environment must come before it.
 */
#include "os/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/test_fixtures.h"
#include "text/encoding.h"

using namespace sonavo;
using namespace sonavo::text::literals;
using sonavo::test::SandboxDir;
using sonavo::test::WriteFileBytes;

namespace {

// Sets or clears a variable for one scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied because a later setenv may invalidate the pointer from getenv.
        // An unset variable leaves old_ empty while an empty one is stored as "", so the
        // destructor can restore either state.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    // Held as a bare pointer, so the name must outlive this object; the string literals passed in
    // do.
    const char* name_;
    std::optional<std::string> old_;
};

} // namespace

TEST(Environment, RunDirectoryIsTheProgramFolderByDefault) {
    ScopedEnv env("SONAVO_RUN_DIR", nullptr);
    const std::filesystem::path program = os::ProgramFilePath();
    ASSERT_TRUE(std::filesystem::exists(program));
    EXPECT_EQ(program.filename(), "os_environment_test");
    EXPECT_EQ(os::RunDirectory(), text::FromUtf8(program.parent_path().string()));
}

TEST(Environment, RunDirectoryFromTheEnvironment) {
    struct Case {
        const char* value;
        std::string expected; // GBK
    };
    const Case cases[] = {
        {"/srv/sonavo", "/srv/sonavo"},
        {"/srv/sonavo//", "/srv/sonavo"},
        {"/home/用户/下载助手", "/home/用户/下载助手"_gbk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ScopedEnv env("SONAVO_RUN_DIR", c.value);
        EXPECT_EQ(os::RunDirectory(), c.expected);
    }
}

TEST(Environment, ServerSettingsFollowTheEnvironment) {
    struct Case {
        const char* variable;
        std::string (*read)();
        const char* value;
    };
    const Case cases[] = {
        {"SONAVO_PLATFORM_HOST", os::PlatformHost, "127.0.0.1:8443"},
        {"SONAVO_TOOL_SERVER", os::ToolServer, "https://127.0.0.1:8444/"},
        {"SONAVO_UPDATE_FOLDER", os::UpdateFolder, "sonavo-test"},
        {"SONAVO_CA_FILE", os::CaFile, "/tmp/ca.pem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        {
            ScopedEnv env(c.variable, c.value);
            EXPECT_EQ(c.read(), c.value);
        }
        // By now env has restored the earlier value, and this clears it too. A setting cached at
        // its first read would still return c.value and fail the next check.
        ScopedEnv unset(c.variable, nullptr);
        EXPECT_NE(c.read(), c.value);
    }
    ScopedEnv unset("SONAVO_PLATFORM_HOST", nullptr);
    EXPECT_FALSE(os::PlatformHost().empty());
    ScopedEnv unsetCa("SONAVO_CA_FILE", nullptr);
    EXPECT_EQ(os::CaFile(), "");
}

TEST(Environment, ReleaseKeyFromAFile) {
    SandboxDir dir;
    const std::string pem = "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAtest\n-----END PUBLIC KEY-----\n";
    WriteFileBytes(dir.path() / "release.pem", pem);
    {
        ScopedEnv env("SONAVO_RELEASE_KEY", (dir.str() + "/release.pem").c_str());
        EXPECT_EQ(os::ReleaseKeyPem(), pem);
    }
    // A named key that cannot be read must not fall back to another key.
    ScopedEnv env("SONAVO_RELEASE_KEY", (dir.str() + "/missing.pem").c_str());
    EXPECT_EQ(os::ReleaseKeyPem(), "");
}

// Last in this file: the override stays for the rest of the process.
TEST(Environment, SetRunDirectoryWinsOverTheEnvironment) {
    ScopedEnv env("SONAVO_RUN_DIR", "/srv/from-env");
    os::SetRunDirectory("/srv/音乐/"_gbk);
    EXPECT_EQ(os::RunDirectory(), "/srv/音乐"_gbk);
}
