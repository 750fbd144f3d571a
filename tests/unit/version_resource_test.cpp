// A program's version read from its version resource, as the publisher and the launcher read a
// launcher's: programs made here byte by byte, in both PE forms, and broken ones.
#include "updater/contract/version_resource.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using updater::ProgramVersion;

// Stores the low byte first, the order PE fields use. The string is not grown, so both bytes must
// already lie inside the image.
void Put16(std::string& image, std::size_t at, std::uint16_t value) {
    image[at] = static_cast<char>(value & 0xFF);
    image[at + 1] = static_cast<char>(value >> 8);
}

// The low half goes first: 0x00004550 becomes the bytes 'P', 'E', 0, 0.
void Put32(std::string& image, std::size_t at, std::uint32_t value) {
    Put16(image, at, static_cast<std::uint16_t>(value & 0xFFFF));
    Put16(image, at + 2, static_cast<std::uint16_t>(value >> 16));
}

// Where the parts of a made program stand, for the tests that break them.
constexpr std::size_t kPe = 0x40;
// Skips the 4-byte signature and the 20-byte file header.
constexpr std::size_t kOptional = kPe + 24;
constexpr std::size_t kRawData = 0x200;
constexpr std::uint32_t kSectionRva = 0x1000;
// Three directories of 0x18 bytes each, a 16-byte header and one 8-byte entry, end at 0x48. The
// 16-byte leaf then ends at 0x58, where the version information starts.
constexpr std::size_t kLeaf = kRawData + 0x48;
constexpr std::size_t kVersionInfo = kRawData + 0x58;
// Three 16-bit fields take 6 bytes and the key with its terminator 32; the 38 are padded to 40 to
// keep the fixed information on a 4-byte boundary.
constexpr std::size_t kFixedInfo = kVersionInfo + 40;

// A program with one section, .rsrc, holding a resource tree of one version resource
// (RT_VERSION, name 1, language 0x409) whose file version is `version`; PE32+ when `plus`.
std::string Program(ProgramVersion version, bool plus) {
    // Zero filling supplies every field not written below, including terminators and padding.
    std::string image(kFixedInfo + 52, '\0');
    image[0] = 'M';
    image[1] = 'Z';
    Put32(image, 0x3C, kPe);
    Put32(image, kPe, 0x00004550);
    Put16(image, kPe + 4, plus ? 0x8664 : 0x14C);
    Put16(image, kPe + 6, 1);
    const std::size_t directories = kOptional + (plus ? 112 : 96);
    // Sixteen directories of 8 bytes follow the fixed part, giving 224 bytes for PE32 and 240 for
    // PE32+. The section header starts right after them, so this size must agree with the layout.
    const std::size_t optionalSize = directories - kOptional + 16 * 8;
    Put16(image, kPe + 20, static_cast<std::uint16_t>(optionalSize));
    Put16(image, kOptional, plus ? 0x20B : 0x10B);
    Put32(image, directories - 4, 16);
    const std::uint32_t rawSize = static_cast<std::uint32_t>(image.size() - kRawData);
    // The resource directory has index 2, hence 16 bytes into the table.
    Put32(image, directories + 16, kSectionRva);
    Put32(image, directories + 20, rawSize);
    const std::size_t section = kOptional + optionalSize;
    image.replace(section, 5, ".rsrc");
    Put32(image, section + 8, rawSize);
    Put32(image, section + 12, kSectionRva);
    Put32(image, section + 16, rawSize);
    // Maps addresses to file offsets: 0x1058 in memory is 0x1058 - 0x1000 + 0x200 = 0x258 in the
    // file.
    Put32(image, section + 20, kRawData);
    // The three directories, one entry each, then the leaf.
    const std::uint32_t entries[][2] = {{16, 0x80000018}, {1, 0x80000030}, {0x409, 0x48}};
    for (std::size_t level = 0; level < 3; ++level) {
        const std::size_t directory = kRawData + 0x18 * level;
        Put16(image, directory + 14, 1);
        Put32(image, directory + 16, entries[level][0]);
        Put32(image, directory + 20, entries[level][1]);
    }
    // Unlike the directory entries, the leaf holds an address relative to the image, not to the
    // resources.
    Put32(image, kLeaf, kSectionRva + 0x58);
    Put32(image, kLeaf + 4, static_cast<std::uint32_t>(image.size() - kVersionInfo));
    Put16(image, kVersionInfo, static_cast<std::uint16_t>(image.size() - kVersionInfo));
    Put16(image, kVersionInfo + 2, 52);
    const std::string key = "VS_VERSION_INFO";
    // The key is UTF-16, so each character fills the low byte of a pair and the high byte stays
    // zero.
    for (std::size_t i = 0; i < key.size(); ++i) image[kVersionInfo + 6 + 2 * i] = key[i];
    Put32(image, kFixedInfo, 0xFEEF04BD);
    // Each word packs two parts, the earlier in the high half: 2 and 65535 give 0x0002FFFF.
    Put32(image, kFixedInfo + 8,
          static_cast<std::uint32_t>(version.parts[0]) << 16 | version.parts[1]);
    Put32(image, kFixedInfo + 12,
          static_cast<std::uint32_t>(version.parts[2]) << 16 | version.parts[3]);
    return image;
}

TEST(VersionResourceTest, ReadsTheFileVersionOfBothProgramForms) {
    // Four different parts, with both 16-bit limits among them, expose swapped halves or a lost
    // high bit.
    const ProgramVersion version{{2, 65535, 0, 17}};
    for (const bool plus : {false, true}) {
        EXPECT_EQ(updater::ReadVersionResource(Program(version, plus)), version) << plus;
    }
}

TEST(VersionResourceTest, ABrokenProgramHasNoVersion) {
    const std::string good = Program({{1, 2, 3, 4}}, false);
    struct Case {
        const char* what;
        std::size_t at;
        std::uint32_t value;
        bool sixteenBits = false;
    } const cases[] = {
        {"no PE signature", kPe, 0x00004551},
        {"the header beyond the end", 0x3C, 0xFFFFFFF0},
        {"another optional header", kOptional, 0x107},
        {"no resource directory", kOptional + 92, 2},
        {"no section holds the resources", kOptional + 96 + 16, 0x5000},
        {"another resource type only", kRawData + 16, 3},
        {"the type is a leaf", kRawData + 20, 0x18},
        {"the language is a directory", kRawData + 0x30 + 20, 0x80000048},
        {"the data beyond the section", kLeaf + 4, 0x10000},
        {"no fixed information's signature", kFixedInfo, 0xFEEF04BC},
        {"a value too short for it", kVersionInfo + 2, 51, true},
    };
    // Each case changes one field in a fresh copy, so a failure belongs to that field alone.
    for (const Case& c : cases) {
        std::string image = good;
        if (c.sixteenBits) {
            Put16(image, c.at, static_cast<std::uint16_t>(c.value));
        } else {
            Put32(image, c.at, c.value);
        }
        EXPECT_FALSE(updater::ReadVersionResource(image)) << c.what;
    }
    // The cuts fall before any byte, after "MZ", just before the PE signature, where the section's
    // data begins, and one byte short of the end.
    for (std::size_t size : {0u, 2u, 0x40u, 0x200u, static_cast<unsigned>(good.size() - 1)}) {
        EXPECT_FALSE(updater::ReadVersionResource(good.substr(0, size))) << size;
    }
}

TEST(VersionResourceTest, VersionTextsReadBackAndOrderByTheirParts) {
    const auto version = updater::ParseVersionText("1.20.300.65535");
    ASSERT_TRUE(version);
    EXPECT_EQ(updater::VersionText(*version), "1.20.300.65535");
    // Parts compare as numbers; as text, "1.9" would sort after "1.10".
    EXPECT_LT(*updater::ParseVersionText("1.9.0.0"), *updater::ParseVersionText("1.10.0.0"));
    EXPECT_LT(*updater::ParseVersionText("1.0.0.9"), *updater::ParseVersionText("1.0.1.0"));
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "1.2.3.65536", "01.2.3.4", "1.2.3.4 ",
                            "1..3.4", "1.2.3.", "+1.2.3.4", "1.2.3.-4", "a.b.c.d"}) {
        EXPECT_FALSE(updater::ParseVersionText(bad)) << bad;
    }
}

}  // namespace
