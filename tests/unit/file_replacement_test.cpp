// A file's new content written beside it and renamed into its place: what each way out leaves.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/files.h"
#include "temp_dir.h"

namespace {

using platform::FilePath;
using platform::FileReplacement;
using Mode = platform::OutputFile::Mode;

class FileReplacementTest : public ::testing::Test {
  protected:
    FilePath Path(const std::string& name) const {
        return platform::CodePagePath(temp.Windows() + name);
    }
    FileReplacement Replacement(Mode mode = Mode::Truncate) const {
        return FileReplacement(Path("a.dat"), Path("a.dat.new"), mode);
    }

    TempDir temp;
};

TEST_F(FileReplacementTest, CommitPutsTheContentInPlaceAndLeavesNoTemporaryFile) {
    temp.Write("a.dat", "old");
    {
        FileReplacement replacement = Replacement();
        replacement.File().Write("new", 3);
        EXPECT_EQ(temp.Read("a.dat"), "old");
        replacement.Commit("Cannot replace file");
        EXPECT_EQ(temp.Read("a.dat"), "new");
    }
    EXPECT_EQ(temp.Read("a.dat"), "new");
    EXPECT_FALSE(temp.Exists("a.dat.new"));
}

TEST_F(FileReplacementTest, AnExceptionOnTheWayRemovesTheTemporaryFileAndKeepsTheOldOne) {
    temp.Write("a.dat", "old");
    EXPECT_THROW(
        {
            FileReplacement replacement = Replacement();
            replacement.File().Write("half", 4);
            throw std::runtime_error("the source changed");
        },
        std::runtime_error);
    EXPECT_EQ(temp.Read("a.dat"), "old");
    EXPECT_FALSE(temp.Exists("a.dat.new"));
}

// A folder in the target's place: no rename replaces it.
TEST_F(FileReplacementTest, AFailedReplacementKeepsTheTargetAndTheContentUntilItIsGivenUp) {
    std::filesystem::create_directory(temp.path() / "a.dat");
    {
        FileReplacement replacement = Replacement();
        replacement.File().Write("new", 3);
        try {
            replacement.Commit("Cannot create file");
            ADD_FAILURE() << "no failure";
        } catch (const platform::FileError& failure) {
            const std::string prefix = "Cannot create file \"" + temp.Windows() + "a.dat\". ";
            EXPECT_EQ(std::string(failure.what()).rfind(prefix, 0), 0u) << failure.what();
            EXPECT_FALSE(failure.HeldByAnother()) << failure.what();
        }
        EXPECT_TRUE(std::filesystem::is_directory(temp.path() / "a.dat"));
        EXPECT_EQ(temp.Read("a.dat.new"), "new");
    }
    EXPECT_TRUE(std::filesystem::is_directory(temp.path() / "a.dat"));
    EXPECT_FALSE(temp.Exists("a.dat.new"));
}

// As the download does while another program holds the target for a moment.
TEST_F(FileReplacementTest, AFailedReplacementCanBeTriedAgain) {
    std::filesystem::create_directory(temp.path() / "a.dat");
    FileReplacement replacement = Replacement();
    replacement.File().Write("new", 3);
    EXPECT_THROW(replacement.Commit("Cannot create file"), platform::FileError);
    std::filesystem::remove(temp.path() / "a.dat");
    replacement.Commit("Cannot create file");
    EXPECT_EQ(temp.Read("a.dat"), "new");
    EXPECT_FALSE(temp.Exists("a.dat.new"));
}

TEST_F(FileReplacementTest, ATemporaryNameInUseIsNeitherTakenOverNorRemoved) {
    temp.Write("a.dat.new", "another writer's");
    EXPECT_THROW(Replacement(Mode::CreateNew), platform::FileError);
    EXPECT_EQ(temp.Read("a.dat.new"), "another writer's");
    EXPECT_FALSE(temp.Exists("a.dat"));
}

TEST_F(FileReplacementTest, ATruncatedTemporaryFileStartsEmpty) {
    temp.Write("a.dat.new", "left by a killed run");
    FileReplacement replacement = Replacement(Mode::Truncate);
    replacement.File().Write("new", 3);
    replacement.Commit("Cannot create file");
    EXPECT_EQ(temp.Read("a.dat"), "new");
}

// A body cut on its way is kept and continued: Keep leaves the temporary file and the target as
// they are, Append writes on after what is there (or starts a missing file), and emptying it
// again starts it from its first byte.
TEST_F(FileReplacementTest, AKeptTemporaryFileIsContinuedByAppend) {
    temp.Write("a.dat", "old");
    {
        FileReplacement replacement = Replacement(Mode::Append);
        replacement.File().Write("fir", 3);
        replacement.Keep();
    }
    EXPECT_EQ(temp.Read("a.dat.new"), "fir");
    EXPECT_EQ(temp.Read("a.dat"), "old");
    {
        FileReplacement replacement = Replacement(Mode::Append);
        replacement.File().Write("st", 2);
        replacement.Keep();
    }
    EXPECT_EQ(temp.Read("a.dat.new"), "first");
    FileReplacement replacement = Replacement(Mode::Append);
    replacement.File().Truncate();
    replacement.File().Write("whole", 5);
    replacement.Commit("Cannot create file");
    EXPECT_EQ(temp.Read("a.dat"), "whole");
    EXPECT_FALSE(temp.Exists("a.dat.new"));
}

// A file built out of order: writes land at their offsets, reads see them, and offsets past
// 4 GiB (a sparse file here) do not wrap in the 32-bit program.
TEST_F(FileReplacementTest, PositionalWritesAndReadsMeetAtTheirOffsetsAlsoPastFourGiB) {
    constexpr std::uint64_t kFar = (std::uint64_t{1} << 32) + 7;
    platform::OutputFile file(Path("b.dat"), Mode::Truncate);
    file.WriteAt(4, "tail", 4);
    file.WriteAt(0, "head", 4);
    file.WriteAt(kFar, "far", 3);
    EXPECT_EQ(file.Size(), kFar + 3);
    EXPECT_EQ(platform::FileSize(Path("b.dat")), kFar + 3);
    char read[8] = {};
    ASSERT_EQ(file.ReadAt(0, read, 8), 8u);
    EXPECT_EQ(std::string(read, 8), "headtail");
    ASSERT_EQ(file.ReadAt(kFar, read, 8), 3u);
    EXPECT_EQ(std::string(read, 3), "far");
    EXPECT_EQ(file.ReadAt(kFar + 3, read, 8), 0u);
    EXPECT_EQ(platform::FileSize(Path("missing.dat")), std::nullopt);
    EXPECT_EQ(platform::FileSize(platform::CodePagePath(temp.Windows())), std::nullopt);
}

// A file cut back to its first bytes keeps them, also at a length past 4 GiB.
TEST_F(FileReplacementTest, AFileCutBackKeepsItsFirstBytesAlsoPastFourGiB) {
    constexpr std::uint64_t kFar = (std::uint64_t{1} << 32) + 7;
    platform::OutputFile file(Path("b.dat"), Mode::Truncate);
    file.WriteAt(0, "head", 4);
    file.WriteAt(kFar, "far", 3);
    file.CutTo(kFar + 1);
    EXPECT_EQ(file.Size(), kFar + 1);
    char read[8] = {};
    ASSERT_EQ(file.ReadAt(kFar, read, 8), 1u);
    EXPECT_EQ(read[0], 'f');
    file.CutTo(2);
    EXPECT_EQ(file.Size(), 2u);
    ASSERT_EQ(file.ReadAt(0, read, 8), 2u);
    EXPECT_EQ(std::string(read, 2), "he");
}

// A hard link names the same content; replacing the first name by rename (as the publisher
// replaces a file) leaves the link with the content it had. An existing name is not taken over.
TEST_F(FileReplacementTest, AHardLinkKeepsItsContentWhenTheFirstNameIsReplaced) {
    temp.Write("a.dat", "old");
    ASSERT_TRUE(platform::MakeHardLink(Path("a.dat"), Path("b.dat")));
    EXPECT_EQ(temp.Read("b.dat"), "old");
    FileReplacement replacement = Replacement();
    replacement.File().Write("new", 3);
    replacement.Commit("Cannot replace file");
    EXPECT_EQ(temp.Read("a.dat"), "new");
    EXPECT_EQ(temp.Read("b.dat"), "old");
    EXPECT_FALSE(platform::MakeHardLink(Path("a.dat"), Path("b.dat")));
    EXPECT_FALSE(platform::MakeHardLink(Path("missing.dat"), Path("c.dat")));
    EXPECT_EQ(temp.Read("b.dat"), "old");
    EXPECT_FALSE(temp.Exists("c.dat"));
}

}  // namespace
