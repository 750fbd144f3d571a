#include "publish/check.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "ini/ini_file.h"
#include "platform/code_page_950.h"
#include "platform/console.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "publish/release.h"
#include "publish/release_key.h"
#include "text/hex.h"
#include "updater/contract/chunks/chunk_index.h"
#include "updater/contract/chunks/fine_index.h"
#include "updater/contract/entry_name.h"
#include "updater/contract/manifest_format.h"
#include "updater/contract/server_layout.h"
#include "updater/contract/signed_manifest.h"
#include "updater/http/client.h"
#include "updater/http/size_limit_sink.h"
#include "updater/http/url.h"
#include "updater/limits.h"

namespace publish {
namespace {

namespace http = updater::http;

// A body kept in memory: the manifest.
class TextSink final : public http::BodySink {
  public:
    void Write(const char* data, std::size_t size) override { text.append(data, size); }
    void Reset() override { text.clear(); }

    std::string text;
};

// The first bytes of an entry's body, kept from its fixed path, that its content path is
// compared with: one range of them stands for the whole body there (see Check()).
constexpr std::uint64_t kProbeBytes = 64 * 1024;

// A body counted and digested as it streams, and then dropped but for its first `keep` bytes:
// an entry's file.
class CountingDigestSink final : public http::BodySink {
  public:
    explicit CountingDigestSink(std::uint64_t keep = 0) : keep_(keep) {}

    void Write(const char* data, std::size_t size) override {
        digest.Update(data, size);
        count += size;
        if (kept.size() < keep_)
            kept.append(data, std::min<std::uint64_t>(size, keep_ - kept.size()));
    }
    void Reset() override {
        digest = platform::Sha256();
        count = 0;
        kept.clear();
    }

    platform::Sha256 digest;
    std::uint64_t count = 0;
    std::string kept;

  private:
    std::uint64_t keep_;
};

// The reply to a request for the first bytes of a file: that piece in memory or, once the
// server brings the whole file instead (Reset()), the whole body counted and digested.
class PieceOrWholeSink final : public http::BodySink {
  public:
    void Write(const char* data, std::size_t size) override {
        if (whole) {
            body.Write(data, size);
        } else {
            piece.append(data, size);
        }
    }
    void Reset() override {
        whole = true;
        piece.clear();
        body.Reset();
    }

    bool whole = false;
    std::string piece;
    CountingDigestSink body;
};

// Counts the bytes that reach a sink, what travelled for the check.
class TravelledSink final : public http::BodySink {
  public:
    TravelledSink(http::BodySink& sink, std::uint64_t& bytes) : sink_(sink), bytes_(bytes) {}
    void Write(const char* data, std::size_t size) override {
        bytes_ += size;
        sink_.Write(data, size);
    }
    void Reset() override { sink_.Reset(); }

  private:
    http::BodySink& sink_;
    std::uint64_t& bytes_;
};

// One download as the launcher makes it, remembering the head of the last reply, and counting
// the downloads and the bytes of their bodies.
class Fetcher {
  public:
    explicit Fetcher(std::string host) : host_(std::move(host)) {
        options_.replyHead = [this](const http::ReplyHead& head) { last_ = head; };
    }

    // Fetches the entry `name` into `sink`; the failure's text, or "" when the body arrived.
    std::string Fetch(const std::string& name, http::BodySink& sink) {
        return FetchPath(updater::EntryRequestPath(name), sink);
    }

    // Fetches the server's file at `path` into `sink`, the same way.
    std::string FetchPath(const std::string& path, http::BodySink& sink) {
        last_.reset();
        ++downloads;
        TravelledSink counted(sink, bytes);
        try {
            http::Get("http://" + host_ + path, counted, options_);
            return {};
        } catch (const http::TransferError& failure) {
            return failure.what();
        }
    }

    // Asks for bytes `first` to `last` of the file of `complete` bytes at `path`, as a patch
    // asks for a piece (http::Transfers::StartPiece), and for the whole file after a reply that
    // is not that piece; the failure's text, or "".
    std::string FetchPiece(const std::string& path, http::BodySink& sink, std::uint64_t first,
                           std::uint64_t last, std::uint64_t complete) {
        last_.reset();
        ++downloads;
        TravelledSink counted(sink, bytes);
        try {
            http::Transfers transfers(false, options_.limits);
            transfers.StartPiece("http://" + host_ + path, counted, first, last, complete);
            for (;;) {
                const std::vector<http::Transfers::Ended> ended = transfers.Step();
                if (ended.empty()) continue;
                if (ended.front().failure) std::rethrow_exception(ended.front().failure);
                return {};
            }
        } catch (const http::UnusableRange&) {
            // A reply that is not the piece: a launcher goes on from the chunks complete from the
            // first byte, none here, so it asks for the whole file.
            sink.Reset();
            return FetchPath(path, sink);
        } catch (const http::TransferError& failure) {
            return failure.what();
        }
    }

    std::uint64_t downloads = 0;
    std::uint64_t bytes = 0;

    // What the server answered last, for the report: "; the server answered 200 OK,
    // Content-Encoding: gzip", or "" when no reply came.
    std::string Answer() const {
        if (!last_) return {};
        std::string text =
            "; the server answered " + std::to_string(last_->status) + " " + last_->reason;
        for (const char* header : {"Content-Encoding", "Location"}) {
            if (const auto value = last_->Header(header)) {
                text += ", " + std::string(header) + ": " + *value;
            }
        }
        return text;
    }

  private:
    std::string host_;
    http::Options options_;
    std::optional<http::ReplyHead> last_;
};

// The release's public key from the options, if any. Throws std::runtime_error.
std::optional<platform::EcdsaPublicKey> CheckKey(const CheckOptions& options) {
    if (options.releaseKey) return ReadReleaseKey(*options.releaseKey).publicKey;
    if (!options.publicKey) return std::nullopt;
    const auto key = updater::ParsePublicKey(*options.publicKey);
    if (!key) {
        throw std::runtime_error("\"" + *options.publicKey +
                                 "\" is not a public key as --new-release-key prints it");
    }
    return key;
}

// The first value of each entry of `section`, by the profile service's key for its name, and
// the names in file order, one of each, as the launcher reads them.
struct Section {
    std::vector<std::pair<std::string, std::string>> entries;
    std::unordered_map<std::string, std::string> byKey;
};

Section ReadSection(const ini::IniFile& file, const std::string& name) {
    Section section{updater::FirstOccurrences(file.Entries(name)), {}};
    for (const auto& [entry, value] : section.entries) {
        section.byKey.emplace(ini::ProfileNameKey(entry), value);
    }
    return section;
}

// A line of the report. The name and the addresses in the failures are code page 950 text, as the
// launcher sends them; the server's words are read the same way.
std::string Problem(const std::string& name, const std::string& what) {
    return "  cannot install  " + platform::CodePage950ToUtf8(name + ": " + what) + "\n";
}

// Why `body`, fetched from `path`, is not the file with the digest `sha256` and `size` bytes
// (when the manifest gives it), or "".
std::string WholeBodyProblem(const std::string& path, CountingDigestSink& body,
                             const std::string& sha256, std::optional<std::uint64_t> size) {
    if (size && body.count != *size) {
        return path + " (" + std::to_string(body.count) + " bytes) is not of its size " +
               std::to_string(*size);
    }
    if (hex::Lower(body.digest.Finish()) != sha256) return path + " does not match its digest";
    return {};
}

// Why `path` does not serve the file with the digest `sha256` and `size` bytes (not 0) whose
// first bytes are `first` (up to kProbeBytes of them), or "". Those bytes are asked for, as a
// patch asks for a piece: the server must answer with exactly them of a file of that size, or
// with the whole file, which is then checked whole.
std::string ProbeProblem(Fetcher& fetcher, const std::string& path, const std::string& sha256,
                         std::uint64_t size, const std::string& first, const std::string& whose) {
    PieceOrWholeSink reply;
    if (const std::string failure = fetcher.FetchPiece(path, reply, 0, first.size() - 1, size);
        !failure.empty()) {
        return path + ": " + failure;
    }
    if (reply.whole) return WholeBodyProblem(path, reply.body, sha256, size);
    if (reply.piece != first) {
        return path + ": its first " + std::to_string(first.size()) + " bytes are not those of " +
               whose;
    }
    return {};
}

// The first bytes (up to kProbeBytes) of the content with the digest `sha256` that the publisher
// wrote under `serverRoot`, when its file there, named by that digest, has `size` bytes (not 0).
// Trusted by its name and size: the publisher checked it when it wrote it.
std::optional<std::string> LocalFirstBytes(const std::string& serverRoot, const std::string& sha256,
                                           std::uint64_t size) {
    const platform::FilePath path =
        platform::Utf8Path(serverRoot + updater::ContentRequestPath(sha256));
    if (size == 0 || platform::FileSize(path) != size) return std::nullopt;
    std::string first(static_cast<std::size_t>(std::min(size, kProbeBytes)), '\0');
    platform::InputFile file(path);
    for (std::size_t got = 0; got < first.size();) {
        const std::size_t read = file.Read(first.data() + got, first.size() - got);
        if (read == 0) return std::nullopt;
        got += read;
    }
    return first;
}

// Why the entry `name` with `version` cannot be installed as published from its fixed path, or
// "". Its body goes through `body`, which keeps its first bytes for the content path. Where the
// content that the publisher wrote under `serverRoot` is there with the entry's size, the fixed
// path is probed for its first bytes instead of fetched whole (ProbeProblem), and `probed`
// counts it.
std::string CheckEntry(Fetcher& fetcher, const std::string& name, const std::string& version,
                       const Section& sizes, const std::optional<std::string>& serverRoot,
                       CountingDigestSink& body, std::size_t& probed) {
    if (!updater::IsUsableEntryName(name, kLongestDataDirectory)) {
        return "the launcher skips this name (for some players at least)";
    }
    const std::optional<std::string> digest = updater::ContentDigestOf(version);
    if (!digest) {
        return "its version \"" + version +
               "\" is not a sha256: digest, so what players get cannot be checked";
    }
    const auto size = sizes.byKey.find(ini::ProfileNameKey(name));
    std::optional<std::uint64_t> expected;
    if (size != sizes.byKey.end()) {
        expected = updater::ParseWholeNumber(size->second);
        if (!expected) return "its size \"" + size->second + "\" in section Size is not a number";
    }
    if (serverRoot && expected) {
        if (std::optional<std::string> first = LocalFirstBytes(*serverRoot, *digest, *expected)) {
            ++probed;
            body.kept = std::move(*first);
            return ProbeProblem(fetcher, updater::EntryRequestPath(name), *digest, *expected,
                                body.kept, "the file published under " + *serverRoot);
        }
    }
    if (const std::string failure = fetcher.Fetch(name, body); !failure.empty()) {
        return failure + fetcher.Answer();
    }
    if (expected && *expected != body.count) {
        return "its body has " + std::to_string(body.count) + " bytes, its size is " +
               size->second + fetcher.Answer();
    }
    if (hex::Lower(body.digest.Finish()) != *digest) {
        return "its body (" + std::to_string(body.count) + " bytes) does not match its digest" +
               fetcher.Answer();
    }
    return {};
}

// Why the chunk index that section Chunks names for the entry `name` with `reference` does not
// serve players, or "". The launcher falls back to the whole file for such an entry: it is a
// problem of the release all the same.
// A usable index is handed to `usable`.
std::string CheckChunkIndex(Fetcher& fetcher, const std::string& name, const std::string& reference,
                            const Section& versions, const Section& sizes,
                            std::optional<updater::chunks::ChunkIndex>& usable) {
    const std::optional<updater::ChunkIndexReference> index =
        updater::ParseChunkIndexReference(reference);
    if (!index) {
        return "its chunk index \"" + reference + "\" in section Chunks is not sha256:DIGEST,SIZE";
    }
    const std::string key = ini::ProfileNameKey(name);
    const auto version = versions.byKey.find(key);
    const std::optional<std::string> digest =
        version == versions.byKey.end() ? std::nullopt : updater::ContentDigestOf(version->second);
    const auto size = sizes.byKey.find(key);
    const std::optional<std::uint64_t> fileSize =
        size == sizes.byKey.end() ? std::nullopt : updater::ParseWholeNumber(size->second);
    if (!digest || !fileSize) {
        return "it has a chunk index in section Chunks but no sha256: digest or no size";
    }
    const std::string path = updater::ChunkIndexRequestPath(*digest);
    TextSink body;
    http::SizeLimitSink bounded(body, index->size);
    if (const std::string failure = fetcher.FetchPath(path, bounded); !failure.empty()) {
        return "its chunk index " + path + ": " + failure + fetcher.Answer();
    }
    const std::string answer = fetcher.Answer();
    updater::chunks::IndexCheck check =
        updater::chunks::JudgeChunkIndex(body.text, *fileSize, index->sha256, index->size);
    switch (check.verdict) {
        case updater::chunks::IndexVerdict::Usable:
            usable = std::move(check.index);
            return {};
        case updater::chunks::IndexVerdict::NotTheNamedBytes:
            return "its chunk index " + path + " (" + std::to_string(body.text.size()) +
                   " bytes) does not match its digest and size in section Chunks" + answer;
        case updater::chunks::IndexVerdict::NotAnIndex:
            return "its chunk index " + path +
                   " is not a chunk index whose chunks keep its rule's lengths";
        case updater::chunks::IndexVerdict::OtherRule:
            return "its chunk index " + path + " is cut by another rule than the launcher's";
        case updater::chunks::IndexVerdict::OtherSize:
            return "its chunk index " + path + " is of a file of " +
                   std::to_string(updater::chunks::ParseChunkIndex(body.text)->fileSize) +
                   " bytes, its size is " + std::to_string(*fileSize);
    }
    return {};
}

// Why the fine index that section FineChunks names for the entry `name` with `reference` does not
// serve players, or "": `index` is the entry's chunk index when it is usable. The launcher then
// patches the entry by its chunk index alone.
std::string CheckFineIndex(Fetcher& fetcher, const std::string& name, const std::string& reference,
                           const Section& versions,
                           const std::optional<updater::chunks::ChunkIndex>& index) {
    const std::optional<updater::ChunkIndexReference> fine =
        updater::ParseChunkIndexReference(reference);
    if (!fine) {
        return "its fine index \"" + reference +
               "\" in section FineChunks is not sha256:DIGEST,SIZE";
    }
    const auto version = versions.byKey.find(ini::ProfileNameKey(name));
    const std::optional<std::string> digest =
        version == versions.byKey.end() ? std::nullopt : updater::ContentDigestOf(version->second);
    if (!digest || !index) {
        return "it has a fine index in section FineChunks but no sha256: digest or no usable "
               "chunk index";
    }
    if (fine->size > updater::kFineIndexSizeLimit) {
        return "its fine index is larger than the " + std::to_string(updater::kFineIndexSizeLimit) +
               " bytes a launcher fetches";
    }
    const std::string path = updater::FineIndexRequestPath(*digest);
    TextSink body;
    http::SizeLimitSink bounded(body, fine->size);
    if (const std::string failure = fetcher.FetchPath(path, bounded); !failure.empty()) {
        return "its fine index " + path + ": " + failure + fetcher.Answer();
    }
    const std::string answer = fetcher.Answer();
    switch (updater::chunks::JudgeFineIndex(body.text, *index, fine->sha256, fine->size).verdict) {
        case updater::chunks::FineVerdict::Usable:
            return {};
        case updater::chunks::FineVerdict::NotTheNamedBytes:
            return "its fine index " + path + " (" + std::to_string(body.text.size()) +
                   " bytes) does not match its digest and size in section FineChunks" + answer;
        case updater::chunks::FineVerdict::NotAnIndex:
            return "its fine index " + path + " is not a fine index whose chunks keep its rule";
        case updater::chunks::FineVerdict::OtherRule:
            return "its fine index " + path + " is cut by another rule than the launcher's";
        case updater::chunks::FineVerdict::OtherIndex:
            return "its fine index " + path + " does not refine its chunk index";
    }
    return {};
}

// Why the content path of the file with the digest `sha256` and `size` bytes (when the manifest
// gives it) does not serve what launchers with kept connections fetch there, or "". With
// `fixed`, the entry whose fixed path served as published, the content path is probed for the
// first bytes that one was checked by (ProbeProblem). Without, the whole body is fetched and
// checked against the digest and the size.
std::string CheckContentPath(Fetcher& fetcher, const std::string& sha256,
                             std::optional<std::uint64_t> size, const CountingDigestSink* fixed) {
    const std::string path = updater::ContentRequestPath(sha256);
    if (fixed && size && *size > 0) {
        return ProbeProblem(fetcher, path, sha256, *size, fixed->kept, "its fixed path");
    }
    CountingDigestSink body;
    if (const std::string failure = fetcher.FetchPath(path, body); !failure.empty()) {
        return path + ": " + failure + fetcher.Answer();
    }
    const std::string problem = WholeBodyProblem(path, body, sha256, size);
    return problem.empty() ? problem : problem + fetcher.Answer();
}

// Why the launcher that section Launcher names does not reach the launchers built with
// SELF_UPDATE as published, or "": its content path must serve exactly its size and digest.
std::string CheckLauncher(Fetcher& fetcher, const updater::LauncherReference& launcher) {
    const std::string path = updater::ContentRequestPath(launcher.sha256);
    CountingDigestSink body;
    http::SizeLimitSink bounded(body, launcher.size);
    if (const std::string failure = fetcher.FetchPath(path, bounded); !failure.empty()) {
        return path + ": " + failure + fetcher.Answer();
    }
    if (body.count != launcher.size || hex::Lower(body.digest.Finish()) != launcher.sha256) {
        return path + " (" + std::to_string(body.count) +
               " bytes) does not match its digest and size in section Launcher" + fetcher.Answer();
    }
    return {};
}

}  // namespace

int Check(const CheckOptions& options) {
    std::optional<platform::EcdsaPublicKey> key;
    std::string host;
    try {
        key = CheckKey(options);
        const http::Address address = http::ParseAddress(options.url);
        if (address.path != updater::kServerFolder) {
            throw std::runtime_error(std::string("the address must be the server's release "
                                                 "folder, http://HOST[:PORT]") +
                                     updater::kServerFolder + ", not " + options.url);
        }
        host = address.host;
    } catch (const std::exception& failure) {
        platform::WriteError(std::string("calvenor-publish: ") + failure.what() + "\n");
        return 1;
    }

    Fetcher fetcher(host);
    std::string report = "Checking " + options.url + " as each kind of launcher fetches it:\n";
    TextSink manifest;
    // The launcher takes no more of a manifest than this, and neither does the check.
    http::SizeLimitSink bounded(manifest, updater::kManifestSizeLimit);
    if (const std::string failure = fetcher.Fetch(updater::kNewManifestName, bounded);
        !failure.empty()) {
        platform::WriteOutput(report +
                              Problem(updater::kNewManifestName, failure + fetcher.Answer()) +
                              "No player can install this release.\n");
        return 1;
    }
    const std::string manifestAnswer = fetcher.Answer();
    std::size_t problems = 0;
    if (key) {
        const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        const updater::ReleaseCheck verdict = updater::CheckRelease(manifest.text, {*key}, 0, now);
        if (verdict == updater::ReleaseCheck::Accepted) {
            const updater::ReleaseFacts facts = updater::ReadReleaseFacts(manifest.text);
            report += "  The manifest's signature verifies: release number " +
                      std::to_string(*facts.number) + ", expires " +
                      updater::ExpiryText(*facts.expires) + ".\n";
        } else {
            report +=
                Problem(updater::kNewManifestName, std::string("the launcher refuses it: ") +
                                                       updater::Describe(verdict) + manifestAnswer);
            ++problems;
        }
    }
    const ini::IniFile file(manifest.text);
    const Section versions = ReadSection(file, updater::kManifestSection);
    const Section sizes = ReadSection(file, updater::kSizeSection);
    if (versions.entries.empty()) {
        report +=
            Problem(updater::kNewManifestName, std::string("it has no entries in section ") +
                                                   updater::kManifestSection + manifestAnswer);
        ++problems;
    }
    // Launchers with kept connections ask for content paths only where the manifest says the
    // server has them; each distinct content is then checked at its content path once.
    const bool contentPaths = updater::ServerHasContentPaths(manifest.text);
    std::set<std::string> contents;
    std::size_t probed = 0;
    for (const auto& [name, version] : versions.entries) {
        CountingDigestSink body(kProbeBytes);
        const std::string problem =
            CheckEntry(fetcher, name, version, sizes, options.serverRoot, body, probed);
        if (!problem.empty()) {
            report += Problem(name, problem);
            ++problems;
        }
        // Launchers with kept connections ask for an entry with a digest at its content path.
        const std::optional<std::string> digest = updater::ContentDigestOf(version);
        if (!contentPaths || !digest || !updater::IsUsableEntryName(name, kLongestDataDirectory) ||
            !contents.insert(*digest).second) {
            continue;
        }
        const auto size = sizes.byKey.find(ini::ProfileNameKey(name));
        const std::string contentProblem = CheckContentPath(
            fetcher, *digest,
            size == sizes.byKey.end() ? std::nullopt : updater::ParseWholeNumber(size->second),
            problem.empty() ? &body : nullptr);
        if (contentProblem.empty()) continue;
        report += "  content path    " + platform::CodePage950ToUtf8(name + ": " + contentProblem) +
                  " (launchers with kept connections fetch it there)\n";
        ++problems;
    }
    const Section chunks = ReadSection(file, updater::kChunksSection);
    std::map<std::string, updater::chunks::ChunkIndex> usableIndexes;
    for (const auto& [name, reference] : chunks.entries) {
        std::optional<updater::chunks::ChunkIndex> usable;
        const std::string problem =
            CheckChunkIndex(fetcher, name, reference, versions, sizes, usable);
        if (usable) usableIndexes.emplace(ini::ProfileNameKey(name), std::move(*usable));
        if (problem.empty()) continue;
        report += "  fetched whole   " + platform::CodePage950ToUtf8(name + ": " + problem) + "\n";
        ++problems;
    }
    const Section fines = ReadSection(file, updater::kFineChunksSection);
    for (const auto& [name, reference] : fines.entries) {
        const auto index = usableIndexes.find(ini::ProfileNameKey(name));
        const std::string problem = CheckFineIndex(
            fetcher, name, reference, versions,
            index == usableIndexes.end()
                ? std::nullopt
                : std::optional<updater::chunks::ChunkIndex>(std::move(index->second)));
        if (problem.empty()) continue;
        report += "  patched coarse  " + platform::CodePage950ToUtf8(name + ": " + problem) + "\n";
        ++problems;
    }
    std::string launcherReport;
    std::string launcherChecked;
    if (const auto launcher = updater::ReadLauncherReference(manifest.text)) {
        const std::string name = "launcher " + updater::VersionText(launcher->version);
        launcherChecked = "; the " + name + " fetched whole, as launchers with SELF_UPDATE do";
        if (const std::string problem = CheckLauncher(fetcher, *launcher); !problem.empty()) {
            report += Problem(name, problem);
            ++problems;
        } else {
            launcherReport = ", and the " + name;
        }
    } else if (!file.Entries(updater::kLauncherSection).empty()) {
        report += Problem(updater::kLauncherSection,
                          "section Launcher does not name a launcher as Version, File and Size");
        ++problems;
    }
    const std::string local =
        options.serverRoot ? " against the files published under " + *options.serverRoot : "";
    report +=
        "Fixed paths, as launchers with TRANSFER_CONNECTIONS 0 fetch them: " +
        std::to_string(versions.entries.size() - probed) + " fetched whole, " +
        std::to_string(probed) + " asked for their first " + std::to_string(kProbeBytes / 1024) +
        " KiB" + local + ".\n" +
        (contentPaths ? "Content paths, as launchers above 0 fetch them: " +
                            std::to_string(contents.size()) + " asked for their first " +
                            std::to_string(kProbeBytes / 1024) +
                            " KiB against their fixed paths' (fetched whole where a fixed path "
                            "failed); "
                      : std::string("Content paths: none, the manifest does not say the server "
                                    "has them, so launchers above 0 fetch the fixed paths too; ")) +
        std::to_string(chunks.entries.size()) + " chunk " +
        (chunks.entries.size() == 1 ? "index" : "indexes") + " fetched whole" +
        (fines.entries.empty()
             ? std::string()
             : ", " + std::to_string(fines.entries.size()) + " fine " +
                   (fines.entries.size() == 1 ? "index" : "indexes") + " fetched whole") +
        launcherChecked + ".\n" + std::to_string(fetcher.downloads) + " requests, " +
        std::to_string(fetcher.bytes) + " bytes of bodies.\n";
    if (problems == 0) {
        report +=
            "A player installs exactly this release: " + std::to_string(versions.entries.size()) +
            " entries, each as published" +
            (chunks.entries.empty() ? std::string()
                                    : ", and " + std::to_string(chunks.entries.size()) + " chunk " +
                                          (chunks.entries.size() == 1 ? "index" : "indexes")) +
            launcherReport + ".\n";
    } else {
        report += std::to_string(problems) + (problems == 1 ? " problem" : " problems") +
                  ": players do not get this release as published.\n";
    }
    platform::WriteOutput(report);
    return problems == 0 ? 0 : 1;
}

}  // namespace publish
