// Unpacking real zip archives (written with minizip) into a folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mp3/zip_extract.h"
#include "support/encoder_archive.h"
#include "support/test_fixtures.h"

namespace sonavo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Lists what lies below the folder as relative paths, directories marked with a trailing slash, so
// a single comparison covers files and folders. The folder must exist, since the iterator throws
// otherwise.
std::vector<std::string> FilesBelow(const fs::path& folder) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        files.push_back(entry.path().lexically_relative(folder).string() + (entry.is_directory() ? "/" : ""));
    // Directory iteration has no fixed order, so the ElementsAre lists below depend on this sort.
    std::sort(files.begin(), files.end());
    return files;
}

// lstat describes a link itself, not what it points to. A failed call gives 0, so a missing file
// fails the mode comparisons instead of going unnoticed.
unsigned ModeOf(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? (status.st_mode & 0777) : 0;
}

// SafeEntryPath is expected to treat backslashes as separators, to drop "." and empty parts, and
// to refuse an entry for a single ".." anywhere in it. An entry that has nothing left, such as
// "./", is refused too, while "..." is an ordinary name.
TEST(SafeEntryPathTest, KeepsRelativePathsAndRefusesEscapes) {
    struct Case {
        const char* entry;
        std::optional<std::string> relative;
    };
    const Case cases[] = {
        {"ffmpeg", "ffmpeg"},
        {"doc/readme.txt", "doc/readme.txt"},
        {"./doc//readme.txt", "doc/readme.txt"},
        {"doc\\sub\\x.txt", "doc/sub/x.txt"},
        {"doc/", "doc"},
        {"..", std::nullopt},
        {"../x", std::nullopt},
        {"..\\x", std::nullopt},
        {"a/../../x", std::nullopt},
        {"a/../b", std::nullopt}, // stays inside, but no archive of ours needs it
        {"/etc/passwd", std::nullopt},
        {"\\x", std::nullopt},
        {"", std::nullopt},
        {"./", std::nullopt},
        {"...", "..."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mp3::SafeEntryPath(c.entry), c.relative) << c.entry;
}

class ZipExtractTest : public ::testing::Test {
  protected:
    // Some tests plant links or files in Target() before extracting, and fs::is_empty throws on a
    // missing folder, so it is created up front.
    ZipExtractTest() { fs::create_directories(Target()); }
    fs::path Archive() const { return dir_.path() / "a.zip"; }
    // Lies two levels below Root(), so an entry that climbs one or two levels would still land
    // inside the sandbox, where a listing of Root() shows it.
    fs::path Target() const { return dir_.path() / "data" / "bin"; }
    mp3::ExtractOutcome Extract() { return mp3::ExtractZip(Archive().string(), Target().string()); }
    const fs::path& Root() const { return dir_.path(); }

  private:
    SandboxDir dir_;
};

TEST_F(ZipExtractTest, WritesEntriesWithTheirPathsAndModes) {
    WriteZip(Archive(), {{"ffmpeg", "program", 0755},
                         {"doc/", "", 0755},
                         {"doc/readme.txt", "readme", 0644},
                         {"lib/sub/data.bin", std::string(100000, '\x01'), 0600}});
    const mp3::ExtractOutcome outcome = Extract();
    EXPECT_TRUE(outcome.opened);
    // The explicit folder entry "doc/" counts as written. The folders lib/ and lib/sub/ are made
    // on the way to data.bin and are not counted.
    EXPECT_EQ(outcome.written, 4);
    EXPECT_EQ(outcome.refused, 0);
    EXPECT_THAT(FilesBelow(Target()),
                ElementsAre("doc/", "doc/readme.txt", "ffmpeg", "lib/", "lib/sub/", "lib/sub/data.bin"));
    EXPECT_EQ(ReadFileBytes(Target() / "ffmpeg"), "program");
    EXPECT_EQ(ModeOf(Target() / "ffmpeg"), 0755u);
    EXPECT_EQ(ModeOf(Target() / "doc" / "readme.txt"), 0644u);
    EXPECT_EQ(ModeOf(Target() / "lib" / "sub" / "data.bin"), 0644u) << "only execute rights are taken over";
    EXPECT_EQ(ReadFileBytes(Target() / "lib" / "sub" / "data.bin"), std::string(100000, '\x01'));

    // Unpacking again replaces the files in place.
    WriteZip(Archive(), {{"ffmpeg", "newer program", 0755}});
    // The count belongs to this one call and does not add to the four entries from before.
    EXPECT_EQ(Extract().written, 1);
    EXPECT_EQ(ReadFileBytes(Target() / "ffmpeg"), "newer program");
}

TEST_F(ZipExtractTest, NothingIsWrittenOutsideTheTarget) {
    // An absolute path inside the sandbox: if it were honoured, the listing of Root() would show
    // the file.
    const std::string absolute = (Root() / "absolute.txt").string();
    WriteZip(Archive(), {{"../up.txt", "x"},
                         {"../../far.txt", "x"},
                         {"doc/../../../deep.txt", "x"},
                         {"..\\back.txt", "x"},
                         {absolute, "x"},
                         {"link", "/etc", 0777, true},
                         {"ok.txt", "ok"}});
    const mp3::ExtractOutcome outcome = Extract();
    EXPECT_EQ(outcome.written, 1);
    // The five escaping paths plus the symbolic link. ok.txt comes last, so a refusal must not end
    // the extraction.
    EXPECT_EQ(outcome.refused, 6);
    EXPECT_THAT(FilesBelow(Root()), ElementsAre("a.zip", "data/", "data/bin/", "data/bin/ok.txt"));
}

TEST_F(ZipExtractTest, LinkPlantedInTheTargetIsNotFollowed) {
    const fs::path outside = Root() / "outside";
    fs::create_directory(outside);
    fs::create_directory_symlink(outside, Target() / "doc");
    WriteZip(Archive(), {{"doc/readme.txt", "readme"}, {"doc/", ""}});
    const mp3::ExtractOutcome outcome = Extract();
    EXPECT_EQ(outcome.written, 0);
    EXPECT_EQ(outcome.refused, 2);
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(ZipExtractTest, DamagedEntryNeverReplacesAFile) {
    const std::string marker = "ENCODER-BYTES-0123456789-ENCODER-BYTES";
    WriteZip(Archive(), {{"ffmpeg", marker, 0755, false, true}, {"good.txt", "good"}});
    std::string bytes = ReadFileBytes(Archive());
    const std::size_t at = bytes.find(marker);
    // The marker can be found only if the entry's bytes stand uncompressed in the archive. Without
    // this check a miss would make the next line write out of range.
    ASSERT_NE(at, std::string::npos);
    // One byte is swapped for another, turning "ENCODER" into "ENCXDER", so sizes and offsets in
    // the archive still hold and the damage shows only once the data has been read.
    bytes[at + 3] = 'X'; // the checksum no longer matches
    WriteFileBytes(Archive(), bytes);
    WriteFileBytes(Target() / "ffmpeg", "earlier program");

    const mp3::ExtractOutcome outcome = Extract();
    EXPECT_EQ(outcome.written, 1);
    EXPECT_EQ(outcome.refused, 1);
    // The mismatch is known only after the entry's bytes have been read, so this fails if they are
    // unpacked straight over the existing file.
    EXPECT_EQ(ReadFileBytes(Target() / "ffmpeg"), "earlier program");
    EXPECT_EQ(ReadFileBytes(Target() / "good.txt"), "good");
    EXPECT_THAT(FilesBelow(Target()), ElementsAre("ffmpeg", "good.txt")) << "no temporary file left";
}

// An unusable archive is reported through opened, not through refused entries: an empty file, the
// start of a zip header with nothing behind it, plain text, and a path where no file exists.
TEST_F(ZipExtractTest, NonArchivesAreNotOpened) {
    for (const std::string content : {"", "PK\x03\x04 cut short", "plain text, not a zip"}) {
        WriteFileBytes(Archive(), content);
        const mp3::ExtractOutcome outcome = Extract();
        EXPECT_FALSE(outcome.opened) << content;
        EXPECT_EQ(outcome.written, 0);
    }
    EXPECT_FALSE(mp3::ExtractZip((Root() / "missing.zip").string(), Target().string()).opened);
    EXPECT_TRUE(fs::is_empty(Target()));
}

} // namespace
} // namespace sonavo::test
