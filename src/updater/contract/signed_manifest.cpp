#include "updater/contract/signed_manifest.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <utility>

#include "ini/ini_file.h"
#include "text/decimal.h"
#include "text/hex.h"
#include "updater/contract/server_layout.h"
#include "updater/limits.h"

namespace updater {
namespace {

constexpr std::string_view kKeyPrefix = "p256:";
constexpr std::string_view kSignatureName = "p256";
constexpr std::string_view kLineEnd = "\r\n";

constexpr std::size_t kSignatureDigits = 2 * std::tuple_size_v<platform::EcdsaSignature>;

std::string SignatureHeader() {
    return std::string("[") + kSignatureSection + "]" + std::string(kLineEnd);
}

std::string SignatureLine(const platform::EcdsaSignature& signature) {
    return std::string(kSignatureName) + "=" + hex::Lower(signature) + std::string(kLineEnd);
}

// The length of one signature line: the name and "=", the digits and the line end.
constexpr std::size_t kSignatureLineLength =
    kSignatureName.size() + 1 + kSignatureDigits + kLineEnd.size();

// The signature of one line as SignatureLine writes it (digits in lower case only: one text for
// each signature); none for any other text.
std::optional<platform::EcdsaSignature> ReadSignatureLine(std::string_view line) {
    const auto signature = hex::ReadBytes<std::tuple_size_v<platform::EcdsaSignature>>(
        line.substr(kSignatureName.size() + 1, kSignatureDigits));
    if (!signature || SignatureLine(*signature) != line) return std::nullopt;
    return signature;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back (the civil
// calendar algorithms that C++20 puts in <chrono>, written for C++17).
long long DaysFromCivil(long long year, unsigned month, unsigned day) {
    year -= month <= 2;
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<long long>(dayOfEra) - 719468;
}

struct Civil {
    long long year;
    unsigned month;
    unsigned day;
};

Civil CivilFromDays(long long days) {
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    const unsigned month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    return {static_cast<long long>(yearOfEra) + era * 400 + (month <= 2), month, day};
}

unsigned DaysInMonth(int year, int month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

std::string TwoDigits(long long value) {
    return std::string(1, static_cast<char>('0' + value / 10)) +
           static_cast<char>('0' + value % 10);
}

}  // namespace

std::string PublicKeyText(const platform::EcdsaPublicKey& key) {
    return std::string(kKeyPrefix) + hex::Lower(key);
}

std::optional<platform::EcdsaPublicKey> ParsePublicKey(std::string_view text) {
    if (text.substr(0, kKeyPrefix.size()) != kKeyPrefix) return std::nullopt;
    return hex::ReadBytes<std::tuple_size_v<platform::EcdsaPublicKey>>(
        text.substr(kKeyPrefix.size()));
}

std::optional<std::vector<platform::EcdsaPublicKey>> ParsePublicKeyList(std::string_view text) {
    std::vector<platform::EcdsaPublicKey> keys;
    if (text.empty()) return keys;
    for (;;) {
        const std::size_t comma = text.find(',');
        const auto key = ParsePublicKey(text.substr(0, comma));
        if (!key) return std::nullopt;
        keys.push_back(*key);
        if (comma == std::string_view::npos) return keys;
        text.remove_prefix(comma + 1);
    }
}

std::string SignatureSection(const std::vector<platform::EcdsaSignature>& signatures) {
    std::string section = SignatureHeader();
    for (const platform::EcdsaSignature& signature : signatures)
        section += SignatureLine(signature);
    return section;
}

std::optional<SignedBytes> SplitSignedManifest(std::string_view file) {
    // The lines of the section all have one length: they are taken from the end of the file,
    // up to the most a manifest may carry, and the section's header must stand before them.
    std::vector<platform::EcdsaSignature> signatures;
    std::size_t end = file.size();
    while (signatures.size() < kMostSignatures && end >= kSignatureLineLength) {
        const auto signature =
            ReadSignatureLine(file.substr(end - kSignatureLineLength, kSignatureLineLength));
        if (!signature) break;
        signatures.insert(signatures.begin(), *signature);
        end -= kSignatureLineLength;
    }
    const std::string header = SignatureHeader();
    if (signatures.empty() || end < header.size() ||
        file.substr(end - header.size(), header.size()) != header) {
        return std::nullopt;
    }
    const std::string_view covered = file.substr(0, end - header.size());
    // The section stands at the start of a line, so that every reader sees its header.
    if (!covered.empty() && covered.back() != '\n') return std::nullopt;
    return SignedBytes{covered, std::move(signatures)};
}

std::string ExpiryText(SystemTime time) {
    const long long seconds = time.time_since_epoch().count();
    long long days = seconds / 86400;
    long long ofDay = seconds % 86400;
    if (ofDay < 0) {
        ofDay += 86400;
        --days;
    }
    const Civil date = CivilFromDays(days);
    return std::to_string(date.year) + "-" + TwoDigits(date.month) + "-" + TwoDigits(date.day) +
           "T" + TwoDigits(ofDay / 3600) + ":" + TwoDigits(ofDay / 60 % 60) + ":" +
           TwoDigits(ofDay % 60) + "Z";
}

std::optional<SystemTime> ParseExpiry(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SSZ
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    const std::string_view fields[] = {text.substr(0, 4),  text.substr(5, 2),  text.substr(8, 2),
                                       text.substr(11, 2), text.substr(14, 2), text.substr(17, 2)};
    int values[std::size(fields)] = {};
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        // At most four digits: the value fits in `int`.
        const std::optional<std::uint64_t> value = decimal::ReadNumber(fields[i]);
        if (!value) return std::nullopt;
        values[i] = static_cast<int>(*value);
    }
    const auto [year, month, day, hour, minute, second] = values;
    if (year < 1970 || month < 1 || month > 12 || day < 1 ||
        static_cast<unsigned>(day) > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 59) {
        return std::nullopt;
    }
    const long long days =
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    return SystemTime(std::chrono::seconds(days * 86400 + hour * 3600 + minute * 60 + second));
}

ReleaseFacts ReadReleaseFacts(std::string_view file) {
    const ini::IniFile manifest{std::string(file)};
    return {ParseReleaseNumber(manifest.Value(kReleaseSection, kReleaseNumberName, "")),
            ParseExpiry(manifest.Value(kReleaseSection, kReleaseExpiresName, ""))};
}

bool SignedByAnyOf(const SignedBytes& file, const std::vector<platform::EcdsaPublicKey>& keys) {
    const auto verifies = [&](const platform::EcdsaSignature& signature) {
        return std::any_of(keys.begin(), keys.end(), [&](const platform::EcdsaPublicKey& key) {
            return platform::VerifyEcdsa(key, file.covered.data(), file.covered.size(), signature);
        });
    };
    return std::any_of(file.signatures.begin(), file.signatures.end(), verifies);
}

ReleaseCheck CheckRelease(std::string_view file, const std::vector<platform::EcdsaPublicKey>& keys,
                          std::uint64_t installedNumber, SystemTime now) {
    if (file.size() > kManifestSizeLimit) return ReleaseCheck::TooLong;
    const std::optional<SignedBytes> signedBytes = SplitSignedManifest(file);
    if (!signedBytes) return ReleaseCheck::NotSigned;
    if (!SignedByAnyOf(*signedBytes, keys)) return ReleaseCheck::BadSignature;
    // Everything from here is read from the bytes the signature covers.
    const ReleaseFacts facts = ReadReleaseFacts(signedBytes->covered);
    if (!facts.number) return ReleaseCheck::NoNumber;
    if (*facts.number < installedNumber) return ReleaseCheck::Older;
    if (!facts.expires) return ReleaseCheck::NoExpiry;
    if (*facts.expires <= now) return ReleaseCheck::Expired;
    const ini::IniFile manifest{std::string(signedBytes->covered)};
    // Each entry's size, as the launcher finds it by name.
    std::unordered_map<std::string, std::optional<std::uint64_t>> sizes;
    for (const auto& [name, size] : FirstOccurrences(manifest.Entries(kSizeSection))) {
        sizes.emplace(ini::ProfileNameKey(name), ParseWholeNumber(size));
    }
    for (const auto& [name, version] : manifest.Entries(kManifestSection)) {
        if (!ContentDigestOf(version)) return ReleaseCheck::EntryWithoutDigest;
        const auto size = sizes.find(ini::ProfileNameKey(name));
        if (size == sizes.end() || !size->second) return ReleaseCheck::EntryWithoutSize;
    }
    return ReleaseCheck::Accepted;
}

const char* Describe(ReleaseCheck check) {
    switch (check) {
        case ReleaseCheck::Accepted:
            return "the manifest is signed by a release key and may be installed";
        case ReleaseCheck::TooLong:
            return "the manifest is longer than the launcher takes one";
        case ReleaseCheck::NotSigned:
            return "the manifest does not end in its signature section";
        case ReleaseCheck::BadSignature:
            return "no signature of the manifest verifies against the release key";
        case ReleaseCheck::NoNumber:
            return "the signed manifest has no release number";
        case ReleaseCheck::Older:
            return "the manifest's release number is lower than the installed one's";
        case ReleaseCheck::NoExpiry:
            return "the signed manifest has no expiry time";
        case ReleaseCheck::Expired:
            return "the manifest has expired";
        case ReleaseCheck::EntryWithoutDigest:
            return "an entry of the signed manifest has no sha256: digest";
        case ReleaseCheck::EntryWithoutSize:
            return "an entry of the signed manifest has no size in section Size";
    }
    return "unknown";
}

}  // namespace updater
