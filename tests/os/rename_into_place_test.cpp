// Every way a finished file replaces a stored one: the rename replaces what stands at the name
// (never what a link there leads to), and the folder is synced after a rename that replaced
// something, so that the replacement survives a power cut.
#include "os/rename_into_place.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "os/file_descriptor.h"
#include "os/file_lock.h"
#include "os/files.h"
#include "os/leftovers.h"
#include "os/profile_file.h"
#include "support/test_fixtures.h"

namespace sonavo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The observer is a plain function with no state of its own, so what it records lives at namespace
// scope. Recording and taking both lock the mutex, so a sync reported from another thread can't
// race with Take().
std::mutex syncedMutex;
std::vector<std::string> synced; // the folders synced since the observer was set

void RecordFolderSync(const std::string& folder) {
    std::lock_guard lock(syncedMutex);
    synced.push_back(folder);
}

// Records the folder syncs while it lives.
class FolderSyncs {
  public:
    // The list is emptied before the observer is set, so folders recorded under an earlier
    // instance don't count for this one.
    FolderSyncs() {
        Clear();
        os::SetFolderSyncObserver(&RecordFolderSync);
    }
    // This sets null and doesn't restore an observer that was there before. Instances also share
    // one list, so two must not be alive at once.
    ~FolderSyncs() { os::SetFolderSyncObserver(nullptr); }
    FolderSyncs(const FolderSyncs&) = delete;
    FolderSyncs& operator=(const FolderSyncs&) = delete;

    // The list is handed over and left empty under one lock, so a second call returns just the
    // folders synced since the first.
    std::vector<std::string> Take() {
        std::lock_guard lock(syncedMutex);
        return std::exchange(synced, {});
    }
    void Clear() { Take(); }
};

// symlink_status examines the name itself. Plain status would follow the link and report a
// dangling one as not found.
bool IsLink(const fs::path& path) {
    return fs::is_symlink(fs::symlink_status(path));
}

// A file the caller has written whole under another name, to be put in place.
std::string FinishedFile(const fs::path& folder, const std::string& bytes) {
    // The finished file stands in the target's own folder, hence on the same file system, which a
    // rename needs.
    const fs::path path = folder / "finished";
    WriteFileBytes(path, bytes);
    return path.string();
}

// Puts "new" at the target, each the way one caller does.
struct Writer {
    const char* name;
    bool syncsNewNames; // the folder is synced after a rename to a new name too
    // True means that the new content stands at the target. The target's folder must exist
    // beforehand.
    std::function<bool(const fs::path& target)> write;
};

// Built on the first call and kept until the program ends, so the reference stays valid.
const std::vector<Writer>& Writers() {
    static const std::vector<Writer> writers = {
        {"RenameIntoPlace", false,
         [](const fs::path& target) {
             return os::RenameIntoPlace(FinishedFile(target.parent_path(), "new"), target.string());
         }},
        {"RenameIntoPlace, always synced", true,
         [](const fs::path& target) {
             return os::RenameIntoPlace(FinishedFile(target.parent_path(), "new"), target.string(),
                                        os::FolderSync::Always);
         }},
        {"RenameTemporaryFile", false,
         [](const fs::path& target) {
             // The name is passed on to RenameTemporaryFile below, so CreateTemporaryFile has to
             // replace the X's in this very string.
             std::string temporary = target.string() + ".tmp-XXXXXX";
             os::FileDescriptor file(os::CreateTemporaryFile(temporary));
             // Each step runs only if the one before it succeeded: a short write or a failed close
             // stops the chain before the rename, and the target keeps its old content.
             return file.valid() && ::write(file.get(), "new", 3) == 3 && file.close() &&
                    os::RenameTemporaryFile(temporary, target.string());
         }},
        {"RenameUnlessLocked", false,
         [](const fs::path& target) {
             return os::RenameUnlessLocked(FinishedFile(target.parent_path(), "new"), target.string());
         }},
        {"WriteFileAtomically", true,
         [](const fs::path& target) { return os::WriteFileAtomically(target.string(), "new").ok(); }},
        {"WriteFileAtomically, synced when replacing", false,
         [](const fs::path& target) {
             return os::WriteFileAtomically(target.string(), "new", os::WriteSync::WhenReplacing).ok();
         }},
    };
    return writers;
}

// Six writers over four starting states give 24 runs, each in new folders, so no run sees what
// another left.
TEST(RenameIntoPlaceTest, ReplacesWhatStandsAtTheNameAndSyncsTheFolder) {
    // A dangling link is a case of its own because an existence check that follows links calls the
    // name free. A writer relying on one would skip the sync although it replaced something.
    enum class Before { Nothing, File, LinkToAFile, DanglingLink };
    struct Case {
        const char* label;
        Before before;
    };
    const Case cases[] = {
        {"a new name", Before::Nothing},
        {"a stored file", Before::File},
        {"a link to a file elsewhere", Before::LinkToAFile},
        {"a link to nothing", Before::DanglingLink},
    };
    for (const Writer& writer : Writers()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(writer.name) + ", over " + c.label);
            SandboxDir dir;
            // Link targets lie in a second folder, so a write that went through a link shows up
            // there.
            SandboxDir outside;
            const fs::path target = dir.path() / "stored.m4a";
            const fs::path victim = outside.path() / "victim";
            WriteFileBytes(victim, "outside");
            if (c.before == Before::File) WriteFileBytes(target, "old");
            if (c.before == Before::LinkToAFile) fs::create_symlink(victim, target);
            // "absent" is never created here, so if it exists afterwards the writer followed the
            // link.
            if (c.before == Before::DanglingLink) fs::create_symlink(outside.path() / "absent", target);

            // Recording starts after the setup, so only the writer's own syncs are counted.
            FolderSyncs syncs;
            ASSERT_TRUE(writer.write(target));
            const std::vector<std::string> folders = syncs.Take();

            // Reading the content alone would not prove the replacement, since a read follows a
            // link and would find "new" behind it too.
            EXPECT_FALSE(IsLink(target));
            EXPECT_EQ(ReadFileBytes(target), "new");
            EXPECT_EQ(ReadFileBytes(victim), "outside");
            EXPECT_FALSE(fs::exists(outside.path() / "absent"));
            // Over a new name, RenameIntoPlace expects no sync while WriteFileAtomically expects
            // one. Over a stored file both expect exactly one, of the target's folder.
            if (c.before != Before::Nothing || writer.syncsNewNames)
                EXPECT_THAT(folders, ElementsAre(dir.str()));
            else
                EXPECT_THAT(folders, IsEmpty());
        }
    }
}

// The cases share one set of files, because none of them may change anything. A case that did
// would also upset those after it.
TEST(RenameIntoPlaceTest, AFailedRenameLeavesBothNamesAsTheyWere) {
    SandboxDir dir;
    const fs::path target = dir.path() / "stored.m4a";
    WriteFileBytes(target, "old");
    fs::create_directory(dir.path() / "folder");
    WriteFileBytes(dir.path() / "folder" / "inside", "kept");
    const std::string finished = FinishedFile(dir.path(), "new");
    struct Case {
        const char* label;
        std::string from, to;
        int error;
    };
    // The source is missing in the first case. In the second a file can't take the place of a
    // directory, and in the third a rename can't cross into the file system mounted at /proc.
    const Case cases[] = {
        {"nothing to rename", (dir.path() / "missing").string(), target.string(), ENOENT},
        {"a folder at the name", finished, (dir.path() / "folder").string(), EISDIR},
        {"another file system's name", finished, "/proc/stored.m4a", EXDEV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FolderSyncs syncs;
        // Zeroed so that a value left by the previous case can't pass for this one's. It is
        // checked right after the call, before the file reads below can overwrite it.
        errno = 0;
        EXPECT_FALSE(os::RenameIntoPlace(c.from, c.to));
        EXPECT_EQ(errno, c.error);
        EXPECT_THAT(syncs.Take(), IsEmpty());
        EXPECT_EQ(ReadFileBytes(target), "old");
        EXPECT_EQ(ReadFileBytes(finished), "new");
        EXPECT_EQ(ReadFileBytes(dir.path() / "folder" / "inside"), "kept");
    }
}

// The settings file is replaced by the same writer: a link at its name is replaced, and the
// folder is synced after each save.
TEST(RenameIntoPlaceTest, SettingsFileGoesThroughTheSharedWriter) {
    SandboxDir dir;
    SandboxDir outside;
    const fs::path settings = dir.path() / "setsoft.ini";
    const fs::path victim = outside.path() / "victim.ini";
    WriteFileBytes(victim, "[S]\r\nk=outside\r\n");
    fs::create_symlink(victim, settings);
    FolderSyncs syncs;
    // The first save meets the link and puts a regular file in its place, and the second replaces
    // that file and adds j below k. One sync for each save makes two.
    ASSERT_TRUE(os::WriteProfileString(settings.string(), "S", "k", "new"));
    ASSERT_TRUE(os::WriteProfileString(settings.string(), "S", "j", "2"));
    EXPECT_THAT(syncs.Take(), ElementsAre(dir.str(), dir.str()));
    EXPECT_FALSE(IsLink(settings));
    EXPECT_EQ(ReadFileBytes(settings), "[S]\r\nk=new\r\nj=2\r\n");
    EXPECT_EQ(ReadFileBytes(victim), "[S]\r\nk=outside\r\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "no temporary file left";
}

} // namespace
} // namespace sonavo::test
