// A Windows program's version as its version resource gives it: the four numbers of
// VS_FIXEDFILEINFO's file version, "a.b.c.d". calvenor-publish reads a launcher's version this
// way to name it in the manifest, and the launcher reads a fetched launcher's to see that it is
// the version the manifest names. The program's bytes are outside input: the reader follows no
// offset it has not checked against them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

struct ProgramVersion {
    std::array<std::uint16_t, 4> parts{};

    bool operator==(const ProgramVersion& other) const { return parts == other.parts; }
    bool operator!=(const ProgramVersion& other) const { return parts != other.parts; }
    bool operator<(const ProgramVersion& other) const { return parts < other.parts; }
};

// "a.b.c.d", each a decimal number without leading zeros.
std::string VersionText(const ProgramVersion& version);
// The version of such a text: four whole numbers of 0 to 65535, separated by dots, each
// without a sign or a leading zero; none for any other text.
std::optional<ProgramVersion> ParseVersionText(std::string_view text);

// A program's bytes, read at offsets: a file through its open handle, or bytes in memory. The
// reader asks for a few small pieces only, never the whole.
class ImageBytes {
  public:
    // The image's length in bytes.
    virtual std::uint64_t Size() const = 0;
    // Reads the `size` bytes at `offset`, which lie within Size(), into `out`. Throws what the
    // source throws when they cannot be read.
    virtual void ReadAt(std::uint64_t offset, unsigned char* out, std::size_t size) const = 0;

  protected:
    ~ImageBytes() = default;
};

// The file version in the version resource of the program `image` (a PE file, 32- or 64-bit,
// whole); none when the bytes are not such a program or it has no version resource (the first
// of type RT_VERSION, in its first language) with a VS_FIXEDFILEINFO.
std::optional<ProgramVersion> ReadVersionResource(const ImageBytes& image);
// The same of bytes in memory.
std::optional<ProgramVersion> ReadVersionResource(std::string_view image);

}  // namespace updater
