// A fresh folder for one test, removed with everything in it when the test ends. Its name holds
// the test's name and a random part, so that runs of the same tests side by side (two builds,
// two engineers) never share a folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

class TempDir {
  public:
    explicit TempDir(const std::string& role = "data") {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("calvenor-") + info->test_suite_name() + "-" + info->name() +
                           "-" + role + "-" + std::to_string(std::random_device()());
        for (char& c : name) {
            if (c == '/') c = '-';
        }
        path_ = std::filesystem::temp_directory_path() / name;
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The folder as the launcher names folders: 8-bit text ending in a backslash.
    std::string Windows() const {
        std::string text = path_.string();
        for (char& c : text) {
            if (c == '/') c = '\\';
        }
        return text + "\\";
    }
    const std::filesystem::path& path() const { return path_; }

    // Writes `content` as the file `name` (8-bit text, "\" or "/" between folders).
    void Write(const std::string& name, const std::string& content) const {
        const std::filesystem::path file = Native(name);
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(Native(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool Exists(const std::string& name) const { return std::filesystem::exists(Native(name)); }

  private:
    std::string Native(std::string name) const {
        for (char& c : name) {
            if (c == '\\') c = '/';
        }
        return path_.string() + "/" + name;
    }

    std::filesystem::path path_;
};
