// Which failures to open or replace a file count as "held by another program", the ones the
// download tries again for a few seconds. Each row makes the failure for real.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "platform/files.h"
#include "temp_dir.h"

namespace {

using platform::CodePagePath;
using platform::OutputFile;

struct HeldCase {
    const char* what;
    // Makes the situation in `dir` (a folder path ending in "\") and returns what keeps it.
    std::function<std::shared_ptr<void>(const TempDir& temp)> arrange;
    // The step that fails.
    std::function<void(const std::string& dir)> step;
    bool held;
};

std::shared_ptr<void> Nothing(const TempDir&) { return nullptr; }

void OpenA(const std::string& dir) {
    OutputFile(CodePagePath(dir + "a.dat"), OutputFile::Mode::HoldPlace);
}

#ifdef _WIN32
std::shared_ptr<void> HoldOpen(const TempDir& temp) {
    temp.Write("a.dat", "old");
    return std::make_shared<OutputFile>(CodePagePath(temp.Windows() + "a.dat"),
                                        OutputFile::Mode::HoldPlace);
}

// The download's last step: the new content, written beside the file, takes its place.
void ReplaceA(const std::string& dir) {
    platform::FileReplacement replacement(
        CodePagePath(dir + "a.dat"), CodePagePath(dir + "new.dat"), OutputFile::Mode::Truncate);
    replacement.Commit("Cannot create file");
}
#endif

std::vector<HeldCase> Cases() {
    return {
        {"a missing folder", Nothing,
         [](const std::string& dir) {
             OutputFile(CodePagePath(dir + "none\\a.dat"), OutputFile::Mode::HoldPlace);
         },
         false},
        {"a folder in the file's place",
         [](const TempDir& temp) {
             std::filesystem::create_directory(temp.path() / "a.dat");
             return std::shared_ptr<void>();
         },
         OpenA, false},
#ifdef _WIN32
        {"a file another opener holds without sharing", HoldOpen, OpenA, true},
        {"replacing a file another opener holds", HoldOpen, ReplaceA, true},
#endif
    };
}

TEST(HeldFileTest, OnlyAnotherOpenersHoldIsTriedAgain) {
    for (const HeldCase& c : Cases()) {
        TempDir temp;
        const std::shared_ptr<void> keep = c.arrange(temp);
        try {
            c.step(temp.Windows());
            ADD_FAILURE() << c.what << ": no failure";
        } catch (const platform::FileError& failure) {
            EXPECT_EQ(failure.HeldByAnother(), c.held) << c.what << ": " << failure.what();
        }
    }
}

}  // namespace
