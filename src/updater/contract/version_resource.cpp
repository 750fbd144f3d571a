#include "updater/contract/version_resource.h"

#include "text/decimal.h"

namespace updater {
namespace {

// Little-endian numbers at checked offsets of the image.
class Bytes {
  public:
    explicit Bytes(const ImageBytes& image) : image_(image), size_(image.Size()) {}

    bool Has(std::uint64_t offset, std::uint64_t size) const {
        return offset <= size_ && size <= size_ - offset;
    }
    std::optional<std::uint16_t> U16(std::uint64_t offset) const {
        unsigned char b[2];
        if (!Read(offset, b, sizeof b)) return std::nullopt;
        return static_cast<std::uint16_t>(b[0] | b[1] << 8);
    }
    std::optional<std::uint32_t> U32(std::uint64_t offset) const {
        unsigned char b[4];
        if (!Read(offset, b, sizeof b)) return std::nullopt;
        return static_cast<std::uint32_t>(b[0] | b[1] << 8 | b[2] << 16 |
                                          static_cast<std::uint32_t>(b[3]) << 24);
    }

  private:
    bool Read(std::uint64_t offset, unsigned char* out, std::size_t size) const {
        if (!Has(offset, size)) return false;
        image_.ReadAt(offset, out, size);
        return true;
    }

    const ImageBytes& image_;
    std::uint64_t size_;
};

// Bytes in memory as an image.
class MemoryImage final : public ImageBytes {
  public:
    explicit MemoryImage(std::string_view bytes) : bytes_(bytes) {}

    std::uint64_t Size() const override { return bytes_.size(); }
    void ReadAt(std::uint64_t offset, unsigned char* out, std::size_t size) const override {
        bytes_.copy(reinterpret_cast<char*>(out), size, static_cast<std::size_t>(offset));
    }

  private:
    std::string_view bytes_;
};

constexpr std::uint16_t kDosSignature = 0x5A4D;     // "MZ"
constexpr std::uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr std::uint16_t kPe32 = 0x10B;
constexpr std::uint16_t kPe32Plus = 0x20B;
constexpr std::uint32_t kResourceDirectory = 2;
constexpr std::uint32_t kVersionType = 16;  // RT_VERSION
constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
constexpr std::uint32_t kSubdirectory = 0x80000000;
// "VS_VERSION_INFO" in UTF-16 and its terminating NUL.
constexpr std::size_t kVersionKeyBytes = 16 * 2;

// Where the section holding `rva` keeps its bytes in the file; none when no section's raw data
// holds it.
struct Sections {
    const Bytes& image;
    std::uint64_t table;
    std::uint16_t count;

    std::optional<std::uint64_t> FileOffset(std::uint32_t rva) const {
        for (std::uint16_t i = 0; i < count; ++i) {
            const std::uint64_t header = table + 40ull * i;
            const auto address = image.U32(header + 12);
            const auto rawSize = image.U32(header + 16);
            const auto rawOffset = image.U32(header + 20);
            if (!address || !rawSize || !rawOffset) return std::nullopt;
            if (rva >= *address && rva - *address < *rawSize) {
                return std::uint64_t{*rawOffset} + (rva - *address);
            }
        }
        return std::nullopt;
    }
};

// The entry of the resource directory at `directory` (a file offset) with the id `id`, or its
// first entry when `id` is none: the offset to its data, relative to the resource section, with
// the subdirectory bit as it stands.
std::optional<std::uint32_t> DirectoryEntry(const Bytes& image, std::uint64_t directory,
                                            std::optional<std::uint32_t> id) {
    const auto named = image.U16(directory + 12);
    const auto numbered = image.U16(directory + 14);
    if (!named || !numbered) return std::nullopt;
    const std::uint32_t entries = std::uint32_t{*named} + *numbered;
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::uint64_t entry = directory + 16 + 8ull * i;
        const auto name = image.U32(entry);
        const auto offset = image.U32(entry + 4);
        if (!name || !offset) return std::nullopt;
        if (!id || *name == *id) return offset;
    }
    return std::nullopt;
}

}  // namespace

std::string VersionText(const ProgramVersion& version) {
    return std::to_string(version.parts[0]) + "." + std::to_string(version.parts[1]) + "." +
           std::to_string(version.parts[2]) + "." + std::to_string(version.parts[3]);
}

std::optional<ProgramVersion> ParseVersionText(std::string_view text) {
    ProgramVersion version;
    for (std::size_t i = 0; i < version.parts.size(); ++i) {
        const bool last = i + 1 == version.parts.size();
        const std::size_t end = last ? text.size() : text.find('.');
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view digits = text.substr(0, end);
        if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
        const std::optional<std::uint64_t> part = decimal::ReadNumber(digits, 65535);
        if (!part) return std::nullopt;
        version.parts[i] = static_cast<std::uint16_t>(*part);
        if (!last) text.remove_prefix(end + 1);
    }
    return version;
}

std::optional<ProgramVersion> ReadVersionResource(std::string_view image) {
    return ReadVersionResource(MemoryImage(image));
}

std::optional<ProgramVersion> ReadVersionResource(const ImageBytes& bytes) {
    const Bytes image(bytes);
    if (image.U16(0) != kDosSignature) return std::nullopt;
    const auto pe = image.U32(0x3C);
    if (!pe || image.U32(*pe) != kPeSignature) return std::nullopt;
    const std::uint64_t coff = std::uint64_t{*pe} + 4;
    const auto sectionCount = image.U16(coff + 2);
    const auto optionalSize = image.U16(coff + 16);
    const std::uint64_t optional = coff + 20;
    const auto magic = image.U16(optional);
    if (!sectionCount || !optionalSize || !magic) return std::nullopt;
    if (*magic != kPe32 && *magic != kPe32Plus) return std::nullopt;
    // The count of data directories and where they start differ between PE32 and PE32+.
    const std::uint64_t directories = optional + (*magic == kPe32 ? 96 : 112);
    const auto directoryCount = image.U32(directories - 4);
    if (!directoryCount || *directoryCount <= kResourceDirectory) return std::nullopt;
    const auto resourceRva = image.U32(directories + 8ull * kResourceDirectory);
    if (!resourceRva || *resourceRva == 0) return std::nullopt;
    const Sections sections{image, optional + *optionalSize, *sectionCount};
    const auto resources = sections.FileOffset(*resourceRva);
    if (!resources) return std::nullopt;

    // Three levels: the type (RT_VERSION), the name (the first), the language (the first).
    std::uint64_t directory = *resources;
    std::optional<std::uint32_t> leaf;
    for (int level = 0; level < 3; ++level) {
        const auto entry = DirectoryEntry(image, directory,
                                          level == 0 ? std::optional(kVersionType) : std::nullopt);
        if (!entry) return std::nullopt;
        const bool subdirectory = (*entry & kSubdirectory) != 0;
        if (subdirectory != (level < 2)) return std::nullopt;
        if (level < 2) {
            directory = *resources + (*entry & ~kSubdirectory);
        } else {
            leaf = *entry;
        }
    }
    const auto dataRva = image.U32(*resources + *leaf);
    const auto dataSize = image.U32(*resources + *leaf + 4);
    if (!dataRva || !dataSize) return std::nullopt;
    const auto data = sections.FileOffset(*dataRva);
    if (!data || !image.Has(*data, *dataSize)) return std::nullopt;

    // VS_VERSIONINFO: its length, the value's length, its type and key, then VS_FIXEDFILEINFO on
    // the next 32-bit boundary.
    const auto valueLength = image.U16(*data + 2);
    const std::uint64_t fixed = (*data + 6 + kVersionKeyBytes + 3) & ~std::uint64_t{3};
    if (!valueLength || *valueLength < 52 || fixed + 52 > *data + *dataSize) return std::nullopt;
    const auto signature = image.U32(fixed);
    const auto high = image.U32(fixed + 8);
    const auto low = image.U32(fixed + 12);
    if (!signature || *signature != kFixedFileInfoSignature || !high || !low) return std::nullopt;
    return ProgramVersion{
        {static_cast<std::uint16_t>(*high >> 16), static_cast<std::uint16_t>(*high & 0xFFFF),
         static_cast<std::uint16_t>(*low >> 16), static_cast<std::uint16_t>(*low & 0xFFFF)}};
}

}  // namespace updater
