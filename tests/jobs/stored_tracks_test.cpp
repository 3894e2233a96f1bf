// The record of stored tracks: what it keeps, what a later job may skip, and that a damaged
// record never stops a job.
#include "jobs/stored_tracks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "support/test_fixtures.h"
#include "text/encoding.h"

namespace sonavo::test {
namespace {

using namespace text::literals;

class StoredTracksTest : public ::testing::Test {
  protected:
    std::string Run() const { return text::FromUtf8(dir_.str()); }
    std::string Full(const std::string& utf8Relative) const {
        return Run() + "/" + text::FromUtf8(utf8Relative);
    }
    void MakeFile(const std::string& utf8Relative, std::size_t size) const {
        WriteFileBytes(dir_.path() / utf8Relative, std::string(size, 'a'));
    }
    void WriteRecord(const std::string& bytes) const {
        std::filesystem::create_directories(dir_.path() / "data");
        WriteFileBytes(dir_.path() / "data/stored_tracks.txt", bytes);
    }

    SandboxDir dir_;
};

TEST_F(StoredTracksTest, ARecordedTrackCountsAsStoredOnlyWhileItsFileStandsAtItsSize) {
    std::filesystem::create_directories(dir_.path() / "晚风");
    MakeFile("晚风/1.标题.m4a", 1000);
    {
        jobs::StoredTracks record = jobs::StoredTracks::Load(Run());
        ASSERT_TRUE(record.Record("392140083", Full("晚风/1.标题.m4a"), 1000).ok());
        EXPECT_EQ(record.StoredFile("392140083"), Full("晚风/1.标题.m4a"));
    }
    // The line is in GBK with the path relative to the run directory.
    EXPECT_EQ(ReadFileBytes(dir_.path() / "data/stored_tracks.txt"),
              "392140083\t"_gbk + "晚风/1.标题.m4a\t1000\n"_gbk);

    const jobs::StoredTracks reread = jobs::StoredTracks::Load(Run());
    EXPECT_EQ(reread.StoredFile("392140083"), Full("晚风/1.标题.m4a"));
    EXPECT_EQ(reread.StoredFile("392140084"), std::nullopt);

    MakeFile("晚风/1.标题.m4a", 999); // cut short by someone else
    EXPECT_EQ(jobs::StoredTracks::Load(Run()).StoredFile("392140083"), std::nullopt);
    std::filesystem::remove(dir_.path() / "晚风/1.标题.m4a");
    EXPECT_EQ(jobs::StoredTracks::Load(Run()).StoredFile("392140083"), std::nullopt);
    std::filesystem::create_directory(dir_.path() / "晚风/1.标题.m4a"); // a folder of that name
    EXPECT_EQ(jobs::StoredTracks::Load(Run()).StoredFile("392140083"), std::nullopt);
}

TEST_F(StoredTracksTest, DamagedLinesArePassedOverAndTheLastLineOfAnIdWins) {
    std::filesystem::create_directories(dir_.path() / "a");
    MakeFile("a/good.m4a", 10);
    MakeFile("a/new.m4a", 20);
    MakeFile("a/crlf.m4a", 30);
    WriteRecord("1\ta/good.m4a\t10\n"
                "garbage without tabs\n"
                "2\ta/good.m4a\n"         // no size
                "x3\ta/good.m4a\t10\n"    // not an id
                "4\t../outside.m4a\t10\n" // leaves the run directory
                "5\t/etc/passwd\t10\n"    // absolute
                "6\ta/good.m4a\t-10\n"    // no size
                "7\ta/good.m4a\t0\n"      // nothing was ever stored empty
                "\n"
                "8\ta/good.m4a\t10\n"
                "8\ta/new.m4a\t20\n"    // stored again under another name
                "9\ta/crlf.m4a\t30\r\n" // edited on another system
                "10\ta/good.m4a\t1");   // cut by a crash
    const jobs::StoredTracks record = jobs::StoredTracks::Load(Run());
    EXPECT_EQ(record.StoredFile("1"), Full("a/good.m4a"));
    for (const char* id : {"2", "3", "x3", "4", "5", "6", "7", "10"})
        EXPECT_EQ(record.StoredFile(id), std::nullopt) << id;
    EXPECT_EQ(record.StoredFile("8"), Full("a/new.m4a"));
    EXPECT_EQ(record.StoredFile("9"), Full("a/crlf.m4a"));
}

TEST_F(StoredTracksTest, AnAppendAfterALineCutByACrashStartsOnAFreshLine) {
    std::filesystem::create_directories(dir_.path() / "a");
    MakeFile("a/one.m4a", 5);
    WriteRecord("10\ta/one.m4a\t1"); // the rest never reached the disk
    jobs::StoredTracks record = jobs::StoredTracks::Load(Run());
    ASSERT_TRUE(record.Record("11", Full("a/one.m4a"), 5).ok());
    EXPECT_EQ(jobs::StoredTracks::Load(Run()).StoredFile("11"), Full("a/one.m4a"));
}

TEST_F(StoredTracksTest, WhatNoLineCanHoldIsNotRecorded) {
    jobs::StoredTracks record = jobs::StoredTracks::Load(Run());
    const struct {
        const char* id;
        std::string path;
        std::int64_t size;
    } cases[] = {
        {"12", "/elsewhere/a.m4a", 5},         // outside the run directory
        {"12", Full("a/tab\there.m4a"), 5},    // a tab would split the line
        {"12", Full("a/line\nbreak.m4a"), 5},  // a line break would end it
        {"12", Full("a/../../escape.m4a"), 5}, // leaves the run directory
        {"1 2", Full("a/x.m4a"), 5},           // not an id
        {"12", Full("a/x.m4a"), 0},            // nothing stored
    };
    for (const auto& c : cases)
        EXPECT_FALSE(record.Record(c.id, c.path, c.size).ok()) << c.id << " " << c.path;
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data/stored_tracks.txt"));
}

// Only a regular file of the data folder is the record: whatever else is planted at its name
// never receives a line, and nothing outside the run directory changes.
TEST_F(StoredTracksTest, NoLineIsWrittenThroughALinkOrIntoAnotherKindOfFile) {
    SandboxDir outside;
    const std::filesystem::path victim = outside.path() / "victim.txt";
    const std::filesystem::path record = dir_.path() / "data/stored_tracks.txt";
    // A sound line of its own, for a track whose file stands in the run directory.
    const std::string victimBytes = "1\ta/one.m4a\t5\n";
    struct Case {
        const char* name;
        std::function<void()> plant;
        bool written; // the record is a regular file with the new line afterwards
    };
    const Case cases[] = {
        {"link to a file outside", [&] { std::filesystem::create_symlink(victim, record); }, true},
        {"dangling link", [&] { std::filesystem::create_symlink(outside.path() / "new.txt", record); }, true},
        {"pipe", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0644), 0); }, true},
        {"second name of a file outside", [&] { std::filesystem::create_hard_link(victim, record); }, true},
        {"folder", [&] { std::filesystem::create_directory(record); }, false},
        {"data folder a link to one outside",
         [&] {
             std::filesystem::remove(dir_.path() / "data");
             std::filesystem::create_directory_symlink(outside.path(), dir_.path() / "data");
         },
         false},
    };
    std::filesystem::create_directories(dir_.path() / "a");
    MakeFile("a/one.m4a", 5);
    MakeFile("a/two.m4a", 6);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_.path() / "data");
        std::filesystem::create_directories(dir_.path() / "data");
        WriteFileBytes(victim, victimBytes);
        c.plant();

        jobs::StoredTracks stored = jobs::StoredTracks::Load(Run());
        EXPECT_EQ(stored.Record("2", Full("a/two.m4a"), 6).ok(), c.written);

        EXPECT_EQ(ReadFileBytes(victim), victimBytes);
        EXPECT_FALSE(std::filesystem::exists(outside.path() / "new.txt"));
        EXPECT_FALSE(std::filesystem::exists(outside.path() / "stored_tracks.txt"));
        if (c.written) {
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(record)));
            EXPECT_EQ(jobs::StoredTracks::Load(Run()).StoredFile("2"), Full("a/two.m4a"));
        }
    }
}

} // namespace
} // namespace sonavo::test
