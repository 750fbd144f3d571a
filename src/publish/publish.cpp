#include "publish/publish.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "ini/ini_file.h"
#include "platform/code_page_950.h"
#include "platform/console.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "publish/release.h"
#include "publish/release_key.h"
#include "publish/release_record.h"
#include "text/decimal.h"
#include "text/hex.h"
#include "updater/contract/chunks/chunk_index.h"
#include "updater/contract/chunks/cutter.h"
#include "updater/contract/chunks/fine_index.h"
#include "updater/contract/manifest_format.h"
#include "updater/contract/server_layout.h"
#include "updater/contract/signed_manifest.h"
#include "updater/limits.h"

namespace publish {
namespace {

using platform::FileKind;
using platform::Utf8Path;

constexpr std::size_t kBlock = 1 << 20;

struct Content {
    std::uint64_t size = 0;
    std::string digest;  // its version in the manifest: updater::ContentDigestVersion
};

// The size and digest of a file, read once from its start, with every block also handed to
// `sink` (a copy being written, say).
template <typename Sink>
Content ReadContent(const std::string& path, Sink sink) {
    platform::InputFile file(Utf8Path(path));
    platform::Sha256 digest;
    std::vector<char> buffer(kBlock);
    Content content;
    while (const std::size_t got = file.Read(buffer.data(), buffer.size())) {
        digest.Update(buffer.data(), got);
        sink(buffer.data(), got);
        content.size += got;
    }
    content.digest = updater::ContentDigestVersion(digest.Finish());
    return content;
}

Content ReadContent(const std::string& path) {
    return ReadContent(path, [](const char*, std::size_t) {});
}

// The chunk index of a large file: its bytes when it is not on the server yet, and how the
// manifest names it.
struct PlannedIndex {
    std::optional<std::string> bytes;
    updater::ChunkIndexReference reference;
    std::size_t chunks = 0;
};

struct Planned {
    ReleaseFile file;
    Content content;
    std::string sha256;  // the content's digest, 64 lowercase hexadecimal digits
    std::optional<PlannedIndex> index;
    // Its fine index (chunks: the chunks refined), when it changed since the release before.
    std::optional<PlannedIndex> fine;
};

// The release facts of a signed manifest.
struct Signing {
    // One signature each, in the order given.
    std::vector<platform::EcdsaKeyPair> keys;
    std::uint64_t number = 0;
    updater::SystemTime expires;
};

// The manifest: section "Version" (each entry's digest) and section "Size" (its size in bytes),
// in release order, the chunk indexes, and the word that every entry is at its content path
// (Publish() puts them there before the manifest); when signed, the launcher's section when there
// is one, section "Release" and the signatures, one for each key, over every byte before them.
std::string ManifestText(const std::vector<Planned>& files, const std::optional<Signing>& signing,
                         const std::optional<updater::LauncherReference>& launcher) {
    std::vector<updater::ManifestEntry> entries;
    for (const Planned& planned : files) {
        std::optional<updater::ChunkIndexReference> index;
        std::optional<updater::ChunkIndexReference> fine;
        if (planned.index) index = planned.index->reference;
        if (planned.fine) fine = planned.fine->reference;
        entries.push_back(
            {planned.file.entryName, planned.content.digest, planned.content.size, index, fine});
    }
    std::string text = updater::EntrySectionsText(entries) + updater::ContentSectionText();
    if (!signing) return text;
    if (launcher) text += updater::LauncherSectionText(*launcher);
    text += updater::ReleaseSectionText(signing->number, updater::ExpiryText(signing->expires));
    std::vector<platform::EcdsaSignature> signatures;
    for (const platform::EcdsaKeyPair& key : signing->keys) {
        signatures.push_back(platform::SignEcdsa(key, text.data(), text.size()));
    }
    return text + updater::SignatureSection(signatures);
}

// The earlier release's manifest: entry names with their first value, as the launcher reads
// them, in file order, and its release number.
struct Earlier {
    std::string source;
    std::string text;
    std::vector<std::pair<std::string, std::string>> entries;
    std::optional<std::uint64_t> number;
};

std::optional<Earlier> ReadEarlier(const Options& options, const std::string& serverManifest) {
    std::string source;
    if (options.previous) {
        source = *options.previous;
    } else if (platform::KindOf(Utf8Path(serverManifest)) == FileKind::File) {
        source = serverManifest;
    } else {
        return std::nullopt;
    }
    const std::string text = platform::ReadFile(Utf8Path(source));
    return Earlier{source, text,
                   updater::FirstOccurrences(ini::IniFile(text).Entries(updater::kManifestSection)),
                   updater::ReadReleaseFacts(text).number};
}

// The days a signed release stays installable, from the text given: a whole number from 1 to
// kLongestExpiryDays. Throws std::runtime_error for any other text.
int ExpiryDays(const std::optional<std::string>& given) {
    if (!given) return kDefaultExpiryDays;
    const std::optional<std::uint64_t> days = decimal::ReadNumber(*given, kLongestExpiryDays);
    if (!days || *days < 1) {
        throw std::runtime_error("--expires takes a whole number of days from 1 to " +
                                 std::to_string(kLongestExpiryDays) + ", not \"" + *given + "\"");
    }
    return static_cast<int>(*days);
}

// The number of releases whose content --keep-releases keeps, from the text given: a whole
// number of at least 1. Throws std::runtime_error for any other text.
std::optional<std::size_t> KeptReleases(const std::optional<std::string>& given) {
    if (!given) return std::nullopt;
    const std::optional<std::uint64_t> count = decimal::ReadNumber(*given, 1000000);
    if (!count || *count < 1) {
        throw std::runtime_error(
            "--keep-releases takes a whole number of releases from 1 to "
            "1000000, not \"" +
            *given + "\"");
    }
    return static_cast<std::size_t>(*count);
}

// The number of the release after `earlier`: one more than its number, 1 when it has none.
std::uint64_t NextReleaseNumber(const std::optional<Earlier>& earlier) {
    if (!earlier || !earlier->number) return 1;
    if (*earlier->number >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw std::runtime_error("the earlier manifest " + earlier->source +
                                 " has the highest release number there is");
    }
    return *earlier->number + 1;
}

// Where the file the launcher asks for by `requestPath` is stored below the server root.
std::string ServerFile(const std::string& serverRoot, const std::string& requestPath) {
    return serverRoot + platform::NameForCodePage950(requestPath);
}

// The folders that hold the release, outermost first: the server root, each folder of the
// server folder, and the picture folder in it.
std::vector<std::string> ServerFolders(const std::string& serverRoot) {
    const std::string serverFolder = updater::kServerFolder;
    std::vector<std::string> folders{serverRoot};
    for (std::size_t slash = serverFolder.find('/', 1); slash != std::string::npos;
         slash = serverFolder.find('/', slash + 1)) {
        folders.push_back(serverRoot + serverFolder.substr(0, slash));
    }
    folders.push_back(ServerFile(serverRoot, updater::EntryRequestPath(updater::kPictureFolder)));
    const std::string contentFolder = updater::kContentFolder;
    folders.push_back(serverRoot + contentFolder.substr(0, contentFolder.size() - 1));
    return folders;
}

// Throws when something that must be a folder, or a file, under the server root is not.
void CheckServerTree(const std::string& serverRoot, const std::vector<std::string>& targets) {
    for (const std::string& folder : ServerFolders(serverRoot)) {
        const FileKind kind = platform::KindOf(Utf8Path(folder));
        if (kind != FileKind::Missing && kind != FileKind::Folder) {
            throw std::runtime_error("\"" + folder + "\" on the server is not a folder");
        }
    }
    for (const std::string& target : targets) {
        const FileKind kind = platform::KindOf(Utf8Path(target));
        if (kind != FileKind::Missing && kind != FileKind::File) {
            throw std::runtime_error("\"" + target + "\" on the server is not a file");
        }
    }
}

// A name beside `target` that nothing has yet, for its new content.
std::string UnusedName(const std::string& target) {
    for (int n = 1;; ++n) {
        std::string name = target + ".publishing-" + std::to_string(n);
        if (platform::KindOf(Utf8Path(name)) == FileKind::Missing) return name;
    }
}

// New content for `target`, written beside it under a name that nothing has yet.
platform::FileReplacement Replacement(const std::string& target) {
    return platform::FileReplacement(Utf8Path(target), Utf8Path(UnusedName(target)),
                                     platform::OutputFile::Mode::CreateNew);
}

// How a file that cannot be put in its place on the server is reported.
constexpr const char* kReplaceFailure = "Cannot replace file";

// Copies `from` to `to` through a temporary file renamed into place; the copy's content must be
// `expected`, as it was when the release was checked.
void PlaceCopy(const std::string& from, const std::string& to, const Content& expected,
               const std::string& name) {
    platform::FileReplacement copy = Replacement(to);
    const Content copied = ReadContent(
        from, [&](const char* data, std::size_t size) { copy.File().Write(data, size); });
    if (copied.digest != expected.digest) {
        throw std::runtime_error("\"" + name + "\" changed while it was being published");
    }
    copy.Commit(kReplaceFailure);
}

void PlaceText(const std::string& text, const std::string& to) {
    platform::FileReplacement file = Replacement(to);
    file.File().Write(text.data(), text.size());
    file.Commit(kReplaceFailure);
}

bool SameContent(const std::string& path, const Content& content) {
    if (platform::KindOf(Utf8Path(path)) != FileKind::File) return false;
    const Content there = ReadContent(path);
    return there.size == content.size && there.digest == content.digest;
}

// The chunk index of the file `planned` (of at least updater::chunks::kSmallestIndexedFile
// bytes): the one already at its path on the server when the launcher would use it for a file
// of its size (its path names the content, so it stays right), else the file cut anew, which
// replaces it.
PlannedIndex PlanIndex(const std::string& serverRoot, const Planned& planned) {
    const std::string path = ServerFile(serverRoot, updater::ChunkIndexRequestPath(planned.sha256));
    PlannedIndex index;
    std::string bytes;
    std::optional<updater::chunks::ChunkIndex> there;
    if (platform::KindOf(Utf8Path(path)) == FileKind::File) {
        bytes = platform::ReadFile(Utf8Path(path));
        there = updater::chunks::JudgeChunkIndex(bytes, planned.content.size).index;
    }
    if (there) {
        index.chunks = there->chunks.size();
    } else {
        updater::chunks::Cutter cutter;
        const Content cut = ReadContent(
            planned.file.path, [&](const char* data, std::size_t size) { cutter.Add(data, size); });
        if (cut.digest != planned.content.digest) {
            throw std::runtime_error("\"" + planned.file.displayName +
                                     "\" changed while it was being published");
        }
        const updater::chunks::ChunkIndex cutIndex = cutter.Finish();
        index.chunks = cutIndex.chunks.size();
        bytes = updater::chunks::ChunkIndexBytes(cutIndex);
        index.bytes = bytes;
    }
    platform::Sha256 digest;
    digest.Update(bytes.data(), bytes.size());
    index.reference = {hex::Lower(digest.Finish()), bytes.size()};
    return index;
}

// How the content path of a file was put in place.
enum class ContentPlacing { InPlace, Linked, Copied };

// Puts the content of the file at `fixed` (the published file of `planned`) at its content path:
// a hard link to it, or a copy where the file system makes no link. A content path already
// there of the content's size is kept: its name is its digest and it never changes.
ContentPlacing PlaceContent(const std::string& serverRoot, const std::string& fixed,
                            const Planned& planned) {
    const std::string target = ServerFile(serverRoot, updater::ContentRequestPath(planned.sha256));
    if (platform::KindOf(Utf8Path(target)) == FileKind::File &&
        platform::FileSize(Utf8Path(target)) == planned.content.size) {
        return ContentPlacing::InPlace;
    }
    const std::string link = UnusedName(target);
    if (platform::MakeHardLink(Utf8Path(fixed), Utf8Path(link))) {
        if (!platform::ReplaceFileAtomically(Utf8Path(link), Utf8Path(target))) {
            const platform::FileError failure =
                platform::LastFileError(kReplaceFailure, Utf8Path(target));
            platform::RemoveFileQuietly(Utf8Path(link));
            throw failure;
        }
        return ContentPlacing::Linked;
    }
    PlaceCopy(fixed, target, planned.content, planned.file.displayName);
    return ContentPlacing::Copied;
}

// The record of the releases published to a server, for --keep-releases (release_record.h): a
// file of the content folder, which the launcher never asks for (it asks there only for digests
// and their indexes). A release of the same files as the one before adds no line.
constexpr const char* kReleaseRecordName = "releases.txt";

std::string ReleaseRecordPath(const std::string& serverRoot) {
    return serverRoot + updater::kContentFolder + kReleaseRecordName;
}

std::vector<std::string> ReadReleaseRecord(const std::string& path) {
    std::vector<std::string> lines;
    if (platform::KindOf(Utf8Path(path)) != FileKind::File) return lines;
    const std::string text = platform::ReadFile(Utf8Path(path));
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string RecordText(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The digest a name of the content folder names: a content path's ("<digest>"), a chunk
// index's ("<digest>.chunks") or a fine index's ("<digest>.fine"); none for any other name.
std::optional<std::string> DigestNamed(const std::string& name) {
    std::string digits = name;
    for (const std::string indexEnd : {".chunks", ".fine"}) {
        if (digits.size() == 64 + indexEnd.size() &&
            digits.compare(64, indexEnd.size(), indexEnd) == 0) {
            digits.resize(64);
        }
    }
    if (digits.size() != 64) return std::nullopt;
    for (const char c : digits) {
        if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) return std::nullopt;
    }
    return digits;
}

struct Pruned {
    std::size_t releases = 0;
    std::size_t contents = 0;
    std::size_t indexes = 0;
};

// Keeps the releases of the record that KeptReleases keeps at `now` and removes every content
// path and chunk index of the content folder that none of them names.
Pruned Prune(const std::string& serverRoot, const std::vector<std::string>& lines, std::size_t keep,
             updater::SystemTime now) {
    // A record read wrong would remove what a kept release names: every line must be as
    // calvenor-publish writes it, or nothing is removed.
    std::vector<RecordedRelease> record;
    for (const std::string& line : lines) {
        std::optional<RecordedRelease> release = ParseRecordLine(line);
        if (!release) {
            throw std::runtime_error("the record of releases \"" + ReleaseRecordPath(serverRoot) +
                                     "\" is not as calvenor-publish writes it");
        }
        record.push_back(std::move(*release));
    }
    record = KeptReleases(record, keep, now);
    std::set<std::string> kept;
    std::vector<std::string> keptLines;
    for (const RecordedRelease& release : record) {
        kept.insert(release.digests.begin(), release.digests.end());
        keptLines.push_back(RecordLine(release));
    }
    const std::string folder = serverRoot + updater::kContentFolder;
    PlaceText(RecordText(keptLines), ReleaseRecordPath(serverRoot));
    Pruned pruned;
    pruned.releases = record.size();
    for (const std::string& name : platform::FolderNames(Utf8Path(folder))) {
        const std::optional<std::string> digest = DigestNamed(name);
        if (!digest || kept.count(*digest) != 0) continue;
        platform::RemoveFileQuietly(Utf8Path(folder + name));
        if (platform::KindOf(Utf8Path(folder + name)) != FileKind::Missing) {
            throw std::runtime_error("cannot remove \"" + folder + name + "\"");
        }
        ++(name.size() == 64 ? pruned.contents : pruned.indexes);
    }
    return pruned;
}

std::string Bytes(std::uint64_t count) { return std::to_string(count) + " bytes"; }

std::string Files(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " file" : " files");
}

std::string Requests(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " request" : " requests");
}

// The chunk index at the server's path for the file of digest `sha256`, when there is one.
std::optional<updater::chunks::ChunkIndex> ServerIndex(const std::string& serverRoot,
                                                       const std::string& sha256) {
    const std::string path = ServerFile(serverRoot, updater::ChunkIndexRequestPath(sha256));
    if (platform::KindOf(Utf8Path(path)) != FileKind::File) return std::nullopt;
    return updater::chunks::ParseChunkIndex(platform::ReadFile(Utf8Path(path)));
}

// The chunks of an earlier release's file of digest `sha256` by `rule`, as a launcher finds them
// in its installed copy: from that file's chunk index on the server, else by cutting that file's
// content path; none when the server has neither.
std::optional<updater::chunks::ChunkIndex> EarlierChunks(const std::string& serverRoot,
                                                         const std::string& sha256,
                                                         const updater::chunks::CutRule& rule) {
    std::optional<updater::chunks::ChunkIndex> index = ServerIndex(serverRoot, sha256);
    if (index && index->rule == rule) return index;
    const std::string content = ServerFile(serverRoot, updater::ContentRequestPath(sha256));
    if (platform::KindOf(Utf8Path(content)) != FileKind::File) return std::nullopt;
    updater::chunks::Cutter cutter(rule);
    ReadContent(content, [&](const char* data, std::size_t size) { cutter.Add(data, size); });
    return cutter.Finish();
}

// The fine index of the file `planned` (which has a chunk index) for players whose installed copy
// is the earlier release's file of digest `earlierSha256`: the chunks that file does not hold,
// cut by the fine rule. None when the server has neither the earlier file's index nor its
// content, when no chunk changed, or when the fine index would take more than its share of the
// file or more than a launcher fetches.
std::optional<PlannedIndex> PlanFineIndex(const std::string& serverRoot, const Planned& planned,
                                          const std::string& earlierSha256) {
    namespace chunks = updater::chunks;
    const std::optional<chunks::ChunkIndex> index =
        planned.index->bytes ? chunks::ParseChunkIndex(*planned.index->bytes)
                             : ServerIndex(serverRoot, planned.sha256);
    const std::optional<chunks::ChunkIndex> earlier =
        EarlierChunks(serverRoot, earlierSha256, chunks::kCutRule);
    if (!index || !earlier) return std::nullopt;
    std::set<std::pair<platform::Sha256::Digest, std::uint32_t>> held;
    for (const chunks::Chunk& chunk : earlier->chunks) held.emplace(chunk.digest, chunk.length);
    std::vector<bool> changed;
    for (const chunks::Chunk& chunk : index->chunks) {
        changed.push_back(held.count({chunk.digest, chunk.length}) == 0);
    }
    if (std::find(changed.begin(), changed.end(), true) == changed.end()) return std::nullopt;
    platform::InputFile file(Utf8Path(planned.file.path));
    const chunks::FineIndex fine = chunks::CutFineIndex(
        *index, changed, [&](char* buffer, std::size_t size) { return file.Read(buffer, size); });
    PlannedIndex planning;
    planning.bytes = chunks::FineIndexBytes(fine);
    if (planning.bytes->size() > planned.content.size / chunks::kFineIndexFileShare ||
        planning.bytes->size() > updater::kFineIndexSizeLimit) {
        return std::nullopt;
    }
    planning.chunks = fine.refined.size();
    platform::Sha256 digest;
    digest.Update(planning.bytes->data(), planning.bytes->size());
    planning.reference = {hex::Lower(digest.Finish()), planning.bytes->size()};
    return planning;
}

// What a player on an earlier release moves for the files that changed since with a launcher
// built with TRANSFER_CONNECTIONS above 0 (with 0, every changed file comes whole): a changed file
// with a chunk index is built from its installed copy as the launcher builds it
// (updater/fetch/file_fetch.h), its missing chunks fetched in runs of adjacent chunks, each run one
// request; any other comes whole.
struct Moved {
    std::size_t wholeFiles = 0;  // fetched whole by a launcher with connections kept
    std::uint64_t wholeBytes = 0;
    std::size_t patchedFiles = 0;
    std::uint64_t chunkBytes = 0;
    std::size_t pieces = 0;
    std::size_t indexes = 0;
    std::uint64_t indexBytes = 0;
    std::size_t notFound = 0;   // requests for chunk indexes the server no longer has
    std::size_t uncounted = 0;  // files counted whole: the earlier copy's chunks are unknown

    void Whole(std::uint64_t size) {
        ++wholeFiles;
        wholeBytes += size;
    }
    std::uint64_t Bytes() const { return wholeBytes + chunkBytes + indexBytes; }
    std::size_t Requests() const { return wholeFiles + pieces + indexes + notFound; }
};

// A changed file `planned` on a launcher with connections kept, for a player whose installed copy
// is the earlier release's file of `earlierSha256`, whose chunk index that release names as
// `earlierIndex` (the launcher then fetches it first).
void AddChangedFile(const std::string& serverRoot, const Planned& planned,
                    const std::optional<std::string>& earlierSha256,
                    const std::optional<updater::ChunkIndexReference>& earlierIndex, Moved& moved) {
    namespace chunks = updater::chunks;
    if (!planned.index || !earlierSha256 ||
        planned.index->reference.size > updater::kChunkIndexSizeLimit) {
        moved.Whole(planned.content.size);
        return;
    }
    const std::optional<chunks::ChunkIndex> index =
        planned.index->bytes ? chunks::ParseChunkIndex(*planned.index->bytes)
                             : ServerIndex(serverRoot, planned.sha256);
    ++moved.indexes;
    moved.indexBytes += planned.index->reference.size;
    if (!index || !(index->rule == chunks::kCutRule)) {
        moved.Whole(planned.content.size);
        return;
    }
    // The earlier release's index is asked for when that release names one; a server that no
    // longer has it answers 404.
    if (earlierIndex && earlierIndex->size <= updater::kChunkIndexSizeLimit) {
        if (ServerIndex(serverRoot, *earlierSha256)) {
            ++moved.indexes;
            moved.indexBytes += earlierIndex->size;
        } else {
            ++moved.notFound;
        }
    }
    const std::optional<chunks::ChunkIndex> earlier =
        EarlierChunks(serverRoot, *earlierSha256, index->rule);
    if (!earlier) {
        ++moved.uncounted;
        moved.Whole(planned.content.size);
        return;
    }
    std::set<std::pair<platform::Sha256::Digest, std::uint32_t>> held;
    for (const chunks::Chunk& chunk : earlier->chunks) held.emplace(chunk.digest, chunk.length);
    ++moved.patchedFiles;
    bool inPiece = false;
    for (const chunks::Chunk& chunk : index->chunks) {
        const bool missing = held.count({chunk.digest, chunk.length}) == 0;
        if (missing) moved.chunkBytes += chunk.length;
        if (missing && !inPiece) ++moved.pieces;
        inPiece = missing;
    }
}

std::string Comparison(const std::string& serverRoot, const Earlier& earlier,
                       const std::vector<Planned>& files, std::size_t manifestSize) {
    std::map<std::string, std::string> before;
    for (const auto& [name, value] : earlier.entries) {
        before.emplace(ini::ProfileNameKey(name), value);
    }
    std::map<std::string, updater::ChunkIndexReference> earlierIndexes;
    for (const auto& [name, value] :
         updater::FirstOccurrences(ini::IniFile(earlier.text).Entries(updater::kChunksSection))) {
        if (auto reference = updater::ParseChunkIndexReference(value)) {
            earlierIndexes.emplace(ini::ProfileNameKey(name), std::move(*reference));
        }
    }
    std::string report = "Compared with the earlier manifest " + earlier.source + ":\n";
    std::size_t fetched = 0;
    std::uint64_t fetchedBytes = 0;
    Moved moved;
    std::set<std::string> current;
    for (const Planned& planned : files) {
        const std::string key = ini::ProfileNameKey(planned.file.entryName);
        current.insert(key);
        const auto found = before.find(key);
        if (found != before.end() && found->second == planned.content.digest) continue;
        report += std::string(found == before.end() ? "  new      " : "  changed  ") +
                  planned.file.displayName + " (" + Bytes(planned.content.size) + ")\n";
        ++fetched;
        fetchedBytes += planned.content.size;
        if (found == before.end()) {
            moved.Whole(planned.content.size);
        } else {
            const auto index = earlierIndexes.find(key);
            AddChangedFile(serverRoot, planned, updater::ContentDigestOf(found->second),
                           index == earlierIndexes.end()
                               ? std::nullopt
                               : std::optional<updater::ChunkIndexReference>(index->second),
                           moved);
        }
    }
    for (const auto& [name, value] : earlier.entries) {
        if (current.count(ini::ProfileNameKey(name)) == 0) {
            report += "  removed  " + platform::CodePage950ToUtf8(name) +
                      " (its file stays on the server)\n";
        }
    }
    report += "A player on that release fetches the manifest (" + Bytes(manifestSize) +
              ") and, with a launcher built with\n  TRANSFER_CONNECTIONS 0: " + Files(fetched) +
              " whole, " + Bytes(fetchedBytes) + " in " + Requests(fetched) +
              "\n  TRANSFER_CONNECTIONS 1 to 8: " + Bytes(moved.Bytes()) + " in " +
              Requests(moved.Requests()) + ": " + Files(moved.wholeFiles) + " whole (" +
              Bytes(moved.wholeBytes) + "), the changed chunks of " + Files(moved.patchedFiles) +
              " (" + Bytes(moved.chunkBytes) + " in " + std::to_string(moved.pieces) +
              (moved.pieces == 1 ? " piece" : " pieces") + "), " + std::to_string(moved.indexes) +
              (moved.indexes == 1 ? " chunk index" : " chunk indexes") + " (" +
              Bytes(moved.indexBytes) + ")\n";
    if (moved.uncounted > 0) {
        report += "  (" + Files(moved.uncounted) +
                  " counted whole there: the server has neither the chunk index nor the content "
                  "of the earlier copy, which the launcher cuts itself)\n";
    }
    return report;
}

void Refuse(const std::vector<Refusal>& refusals) {
    std::string text;
    for (const Refusal& refusal : refusals) {
        text += "calvenor-publish: refused: " + refusal.name + ": " + refusal.reason + "\n";
    }
    platform::WriteError(text + "calvenor-publish: nothing was published.\n");
}

}  // namespace

int Publish(const Options& options) {
    if (!platform::SystemCodePageIs950()) {
        platform::WriteError(
            "calvenor-publish: this system does not use code page 950, the system code page of "
            "the players' Windows, so it cannot check names as the launcher reads them there. "
            "Run it on a system set to Traditional Chinese for programs that do not use "
            "Unicode, or on Linux.\n");
        return 1;
    }
    const std::string manifestPath =
        ServerFile(options.serverRoot, updater::EntryRequestPath(updater::kNewManifestName));
    std::vector<Planned> files;
    std::string manifest;
    std::optional<Earlier> earlier;
    std::optional<Signing> signing;
    std::optional<std::size_t> keptReleases;
    std::optional<updater::LauncherReference> launcher;
    try {
        keptReleases = KeptReleases(options.keepReleases);
        if (!options.releaseKeys.empty()) {
            const int days = ExpiryDays(options.expiresDays);
            signing =
                Signing{{},
                        0,
                        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                            std::chrono::hours(24) * days};
            for (const std::string& keyFile : options.releaseKeys) {
                signing->keys.push_back(ReadReleaseKey(keyFile));
            }
        }
        if (platform::KindOf(Utf8Path(options.releaseFolder)) != FileKind::Folder) {
            throw std::runtime_error("the release folder \"" + options.releaseFolder +
                                     "\" is not a folder");
        }
        Release release = ReadRelease(options.releaseFolder, options.publisher);
        if (!release.refusals.empty()) {
            Refuse(release.refusals);
            return 1;
        }
        std::vector<std::string> targets{manifestPath};
        for (ReleaseFile& file : release.files) {
            Content content = ReadContent(file.path);
            targets.push_back(ServerFile(options.serverRoot, file.requestPath));
            std::string sha256 = *updater::ContentDigestOf(content.digest);
            targets.push_back(ServerFile(options.serverRoot, updater::ContentRequestPath(sha256)));
            files.push_back({std::move(file), std::move(content), std::move(sha256), std::nullopt,
                             std::nullopt});
        }
        if (options.launcher) {
            const updater::ProgramVersion version =
                ReadLauncherVersion(*options.launcher, options.publisher);
            const Content content = ReadContent(*options.launcher);
            launcher = updater::LauncherReference{
                version, *updater::ContentDigestOf(content.digest), content.size};
            targets.push_back(
                ServerFile(options.serverRoot, updater::ContentRequestPath(launcher->sha256)));
        }
        targets.push_back(ReleaseRecordPath(options.serverRoot));
        for (Planned& planned : files) {
            if (planned.content.size < updater::chunks::kSmallestIndexedFile) continue;
            targets.push_back(
                ServerFile(options.serverRoot, updater::ChunkIndexRequestPath(planned.sha256)));
            planned.index = PlanIndex(options.serverRoot, planned);
        }
        earlier = ReadEarlier(options, manifestPath);
        if (earlier) {
            std::map<std::string, std::string> before;
            for (const auto& [name, value] : earlier->entries) {
                before.emplace(ini::ProfileNameKey(name), value);
            }
            for (Planned& planned : files) {
                if (!planned.index) continue;
                const auto found = before.find(ini::ProfileNameKey(planned.file.entryName));
                if (found == before.end() || found->second == planned.content.digest) continue;
                const std::optional<std::string> earlierSha256 =
                    updater::ContentDigestOf(found->second);
                if (!earlierSha256) continue;
                targets.push_back(
                    ServerFile(options.serverRoot, updater::FineIndexRequestPath(planned.sha256)));
                planned.fine = PlanFineIndex(options.serverRoot, planned, *earlierSha256);
            }
        }
        if (signing) signing->number = NextReleaseNumber(earlier);
        manifest = ManifestText(files, signing, launcher);
        if (manifest.size() > updater::kManifestSizeLimit) {
            throw std::runtime_error("the manifest would be " + Bytes(manifest.size()) +
                                     ", more than the " + Bytes(updater::kManifestSizeLimit) +
                                     " the launcher takes: publish fewer files, or shorter names");
        }
        CheckServerTree(options.serverRoot, targets);
    } catch (const std::exception& failure) {
        platform::WriteError(std::string("calvenor-publish: ") + failure.what() +
                             "\ncalvenor-publish: nothing was published.\n");
        return 1;
    }

    std::uint64_t total = 0;
    for (const Planned& planned : files) total += planned.content.size;
    std::string report = "Release: " + Files(files.size()) + ", " + Bytes(total) + "\n";
    if (earlier) {
        report += Comparison(options.serverRoot, *earlier, files, manifest.size());
    } else {
        report += "No earlier manifest: every player fetches all " + Files(files.size()) + ", " +
                  Bytes(total) + ", and the manifest (" + Bytes(manifest.size()) + ").\n";
    }
    if (signing) {
        report += "Signed: release number " + std::to_string(signing->number) + ", expires " +
                  updater::ExpiryText(signing->expires) + ".\n";
    }

    std::size_t written = 0;
    std::string manifestState = "unchanged";
    std::size_t placings[3] = {};
    std::string contentReport;
    std::size_t indexesWritten = 0;
    std::vector<std::string> record;
    const updater::SystemTime now =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    try {
        for (const std::string& folder : ServerFolders(options.serverRoot)) {
            platform::CreateFolder(Utf8Path(folder));
        }
        // Each content path and index is in place before the manifest that names it.
        for (const Planned& planned : files) {
            if (!planned.index || !planned.index->bytes) continue;
            const std::string path = updater::ChunkIndexRequestPath(planned.sha256);
            PlaceText(*planned.index->bytes, ServerFile(options.serverRoot, path));
            contentReport += "  chunk index  " + planned.file.displayName + ": " + path + " (" +
                             std::to_string(planned.index->chunks) + " chunks, " +
                             Bytes(planned.index->reference.size) + ")\n";
            ++indexesWritten;
        }
        for (const Planned& planned : files) {
            if (!planned.fine) continue;
            const std::string path = updater::FineIndexRequestPath(planned.sha256);
            PlaceText(*planned.fine->bytes, ServerFile(options.serverRoot, path));
            contentReport += "  fine index   " + planned.file.displayName + ": " + path + " (" +
                             std::to_string(planned.fine->chunks) + " chunks refined, " +
                             Bytes(planned.fine->reference.size) + ")\n";
        }
        for (const Planned& planned : files) {
            const std::string target = ServerFile(options.serverRoot, planned.file.requestPath);
            if (!SameContent(target, planned.content)) {
                PlaceCopy(planned.file.path, target, planned.content, planned.file.displayName);
                ++written;
            }
            ++placings[static_cast<int>(PlaceContent(options.serverRoot, target, planned))];
        }
        if (launcher) {
            const std::string path = updater::ContentRequestPath(launcher->sha256);
            const std::string target = ServerFile(options.serverRoot, path);
            const Content content{launcher->size,
                                  std::string(updater::kContentDigestPrefix) + launcher->sha256};
            if (!SameContent(target, content)) {
                PlaceCopy(*options.launcher, target, content, *options.launcher);
            }
            contentReport += "Launcher " + updater::VersionText(launcher->version) + ": " + path +
                             " (" + Bytes(launcher->size) + ")\n";
        }
        record = ReadReleaseRecord(ReleaseRecordPath(options.serverRoot));
        RecordedRelease published{now, {}};
        for (const Planned& planned : files) published.digests.push_back(planned.sha256);
        if (launcher) published.digests.push_back(launcher->sha256);
        const std::optional<RecordedRelease> last =
            record.empty() ? std::nullopt : ParseRecordLine(record.back());
        if (!last || last->digests != published.digests) {
            record.push_back(RecordLine(published));
            PlaceText(RecordText(record), ReleaseRecordPath(options.serverRoot));
        }
        if (platform::KindOf(Utf8Path(manifestPath)) != FileKind::File ||
            platform::ReadFile(Utf8Path(manifestPath)) != manifest) {
            PlaceText(manifest, manifestPath);
            manifestState = "written";
        }
        contentReport += std::string("Content paths in ") + updater::kContentFolder + ": " +
                         std::to_string(placings[1]) + " linked, " + std::to_string(placings[2]) +
                         " copied, " + std::to_string(placings[0]) + " in place; " +
                         std::to_string(indexesWritten) + " chunk " +
                         (indexesWritten == 1 ? "index" : "indexes") + " written.\n";
    } catch (const std::exception& failure) {
        platform::WriteOutput(report);
        platform::WriteError(std::string("calvenor-publish: ") + failure.what() +
                             "\ncalvenor-publish: the manifest on the server was not changed: "
                             "players still get the earlier release.\n");
        return 1;
    }
    report += "Published to " + options.serverRoot + updater::kServerFolder + ": " +
              std::to_string(written) + " written, " + std::to_string(files.size() - written) +
              " unchanged; the manifest " + updater::kNewManifestName + " " + manifestState +
              ".\n" + contentReport;
    if (keptReleases) {
        try {
            const Pruned pruned = Prune(options.serverRoot, record, *keptReleases, now);
            report += "Kept the content of " + std::to_string(pruned.releases) +
                      (pruned.releases == 1 ? " release" : " releases") + ": the last " +
                      std::to_string(*keptReleases) + " published and those replaced less than " +
                      std::to_string(kReplacedReleaseKept.count() / 24) + " days ago; removed " +
                      std::to_string(pruned.contents) + " content paths and " +
                      std::to_string(pruned.indexes) + " chunk indexes.\n";
        } catch (const std::exception& failure) {
            platform::WriteOutput(report);
            platform::WriteError(std::string("calvenor-publish: ") + failure.what() +
                                 "\ncalvenor-publish: the release is published; older content "
                                 "was not all removed.\n");
            return 1;
        }
    }
    platform::WriteOutput(report);
    return 0;
}

}  // namespace publish
