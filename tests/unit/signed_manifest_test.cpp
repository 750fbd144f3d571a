/*
 * Pins down the text form of a signed release manifest: how keys, signatures, expiry times and
 * release numbers are written and read, and which verdict a whole manifest gets. The first tests
 * take the parsers and writers singly, mostly by reading back a written value and then feeding
 * near misses. The last test joins the pieces: the helpers build a manifest text, sign it with key
 * pairs made for the run and sometimes alter it before or after signing, and CheckRelease judges
 * it against a fixed time. The tests share only constants and helpers, so their order does not
 * matter.
 */
#include "updater/contract/signed_manifest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "updater/limits.h"

namespace {

using updater::ReleaseCheck;
using updater::SystemTime;

// The digest Covered gives to Calvenor.exe; the default one of data.pak is made of zeros, so a
// case can alter one entry without hitting the other.
const std::string kDigits64(64, 'a');
const std::string kDigits128(128, 'b');

SystemTime At(long long secondsSinceEpoch) {
    return SystemTime(std::chrono::seconds(secondsSinceEpoch));
}

// A release's manifest text as the publisher writes it, before its signature.
std::string Covered(const std::string& number, const std::string& expires,
                    const std::string& version = "sha256:" + std::string(64, '0')) {
    // The text has to end in CRLF, because the signature section that SignedBy appends counts only
    // at the start of a line. Number and expiry go in unchecked, so a case can pass a bad one such
    // as `soon`. The default version value begins with `sha256:`, which leaves `data.pak=3` to be
    // found under [Size] alone.
    return "[Version]\r\ndata.pak=" + version + "\r\nCalvenor.exe=sha256:" + kDigits64 +
           "\r\n[Size]\r\ndata.pak=3\r\nCalvenor.exe=4\r\n[Release]\r\nNumber=" + number +
           "\r\nExpires=" + expires + "\r\n";
}

// Changes the first match only. When `from` is missing, the check records a failure and the
// replace that follows throws std::out_of_range, so no case goes on with an unaltered text.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// Every key signs the same covered bytes, and the section lists the signatures in the order of
// `keys`. The section itself is not part of what is signed.
std::string SignedBy(const std::vector<const platform::EcdsaKeyPair*>& keys,
                     const std::string& covered) {
    std::vector<platform::EcdsaSignature> signatures;
    for (const platform::EcdsaKeyPair* key : keys) {
        signatures.push_back(platform::SignEcdsa(*key, covered.data(), covered.size()));
    }
    return covered + updater::SignatureSection(signatures);
}

std::string Signed(const platform::EcdsaKeyPair& key, const std::string& covered) {
    return SignedBy({&key}, covered);
}

TEST(SignedManifestTest, PublicKeysReadBackAndListsTakeOnlyKeys) {
    const platform::EcdsaKeyPair key = platform::GenerateEcdsaKeyPair();
    const std::string text = updater::PublicKeyText(key.publicKey);
    // `p256:` is 5 characters, and 128 hex digits follow it, two for each of 64 bytes.
    EXPECT_EQ(text.size(), 5u + 128u);
    EXPECT_EQ(updater::ParsePublicKey(text), key.publicKey);

    struct Case {
        std::string text;
        bool key;
    } const cases[] = {
        {"p256:" + kDigits128, true},
        {"p256:" + std::string(128, 'B'), true},
        {"P256:" + kDigits128, false},
        {"p256:" + std::string(127, 'b'), false},
        {"p256:" + std::string(129, 'b'), false},
        {"p256:" + std::string(127, 'b') + "g", false},
        {" p256:" + kDigits128, false},
        {kDigits128, false},
        {"", false},
    };
    // Most refused texts miss the form by a single thing: an upper-case prefix, 127 or 129 digits,
    // a `g`, a leading blank, no prefix. The digits may be in either letter case.
    for (const Case& c : cases)
        EXPECT_EQ(updater::ParsePublicKey(c.text).has_value(), c.key) << c.text;

    const std::string one = "p256:" + kDigits128;
    // An empty list is a valid list of no keys, not a refusal: the result is present and its
    // vector has size 0.
    EXPECT_EQ(updater::ParsePublicKeyList("")->size(), 0u);
    EXPECT_EQ(updater::ParsePublicKeyList(one)->size(), 1u);
    EXPECT_EQ(updater::ParsePublicKeyList(one + "," + text)->size(), 2u);
    EXPECT_EQ(updater::ParsePublicKeyList(one + "," + text)->at(1), key.publicKey);
    // One broken item refuses the whole list; it is not skipped in favour of the good key beside
    // it.
    for (const std::string& broken : {one + ",", "," + one, one + ", " + one, one + ",,"}) {
        EXPECT_FALSE(updater::ParsePublicKeyList(broken)) << broken;
    }
}

TEST(SignedManifestTest, SplitsOnlyAManifestThatEndsInItsSignatureSection) {
    const platform::EcdsaSignature signature{1, 2, 3};
    const std::string section = updater::SignatureSection({signature});
    EXPECT_EQ(section.rfind("[Signature]\r\np256=", 0), 0u);

    const std::string covered = "[Version]\r\na=1\r\n";
    const std::string file = covered + section;
    const auto split = updater::SplitSignedManifest(file);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->covered, covered);
    EXPECT_EQ(split->signatures, std::vector<platform::EcdsaSignature>{signature});
    // The section may open the file, with nothing covered before it.
    EXPECT_TRUE(updater::SplitSignedManifest(section));

    std::string upper = section;
    // The last two characters are CR and LF, so size() - 3 is the last digit and size() - 4 the
    // one before it.
    upper[upper.size() - 3] = 'A';
    upper[upper.size() - 4] = 'B';
    // The section must be the file's last bytes, start a line and be spelled just as
    // SignatureSection writes it. The 11 characters dropped in one case are `[Signature]`, which
    // that case puts back in lower case.
    const std::string refused[] = {
        covered,                                          // not signed
        covered + section + "\r\n",                       // a blank line after it
        covered + section + "[Version]\r\nb=2\r\n",       // a section after it
        "[Version]\r\na=1" + section,                     // not at the start of a line
        covered + section.substr(0, section.size() - 2),  // no line end
        covered + section.substr(0, section.size() - 2) + "\n",
        covered + upper,  // digits in another case than the section is written
        covered + "[signature]" + section.substr(11),
        "",
    };
    for (const std::string& file : refused)
        EXPECT_FALSE(updater::SplitSignedManifest(file)) << file;
}

// A release signed with several keys carries one line for each, in the order written, up to
// the most a manifest may hold; a line that is not a signature ends the section's reading.
TEST(SignedManifestTest, SplitsOneToTheMostSignaturesInTheirOrder) {
    const std::string covered = "[Version]\r\na=1\r\n";
    std::vector<platform::EcdsaSignature> signatures;
    // Each turn adds one signature, so the loop covers 1 up to kMostSignatures and then one more,
    // the only turn in which the split must fail.
    for (std::uint8_t i = 1; i <= updater::kMostSignatures + 1; ++i) {
        signatures.push_back(platform::EcdsaSignature{i});
        const std::string file = covered + updater::SignatureSection(signatures);
        const auto split = updater::SplitSignedManifest(file);
        if (signatures.size() > updater::kMostSignatures) {
            EXPECT_FALSE(split) << "more signatures than a manifest may carry";
            continue;
        }
        ASSERT_TRUE(split) << signatures.size();
        EXPECT_EQ(split->covered, covered);
        EXPECT_EQ(split->signatures, signatures);
    }
    const std::string two = updater::SignatureSection({{1}, {2}});
    // A signature line is 135 characters: 5 for `p256=`, 128 digits, 2 for CR LF. Taking that many
    // from the end of a section of two gives its second line. The 13 used below is the heading
    // with its line end.
    const std::string line = two.substr(two.size() - 135);
    // In turn: a heading without signatures, a line too short before a good one, a blank line
    // between two good ones, and a signature line without a heading.
    for (const std::string& file :
         {covered + "[Signature]\r\n", covered + two.substr(0, 13) + "p256=1\r\n" + line,
          covered + two.substr(0, two.size() - 135) + "\r\n" + line, covered + line}) {
        EXPECT_FALSE(updater::SplitSignedManifest(file)) << file;
    }
}

TEST(SignedManifestTest, ExpiryTimesAreUtcInOneStrictForm) {
    // The range runs from the first second of 1970 to the last one of 9999, after which four
    // digits no longer hold the year. 2000 was a leap year; 2100, in the table below, is not.
    EXPECT_EQ(updater::ExpiryText(At(0)), "1970-01-01T00:00:00Z");
    EXPECT_EQ(updater::ExpiryText(At(951782400)), "2000-02-29T00:00:00Z");
    EXPECT_EQ(updater::ExpiryText(At(253402300799)), "9999-12-31T23:59:59Z");

    struct Case {
        const char* text;
        long long seconds;  // -1: refused
    } const cases[] = {
        {"1970-01-01T00:00:00Z", 0},          {"2000-02-29T00:00:00Z", 951782400},
        {"2026-12-15T18:01:16Z", 1797357676}, {"9999-12-31T23:59:59Z", 253402300799},
        {"1969-12-31T23:59:59Z", -1},         {"2100-02-29T00:00:00Z", -1},
        {"2026-02-30T00:00:00Z", -1},         {"2026-13-01T00:00:00Z", -1},
        {"2026-00-01T00:00:00Z", -1},         {"2026-01-01T24:00:00Z", -1},
        {"2026-01-01T23:60:00Z", -1},         {"2026-01-01T23:59:60Z", -1},
        {"2026-01-01T00:00:00", -1},          {"2026-01-01 00:00:00Z", -1},
        {"2026-1-01T00:00:00Z", -1},          {"2026-01-01T00:00:00+00:00", -1},
        {"+026-01-01T00:00:00Z", -1},         {"", -1},
    };
    for (const Case& c : cases) {
        const auto time = updater::ParseExpiry(c.text);
        // -1 can mark a refusal because no accepted time lies before 1970: the text for the last
        // second of 1969 is itself refused.
        if (c.seconds < 0) {
            EXPECT_FALSE(time) << c.text;
        } else {
            ASSERT_TRUE(time) << c.text;
            EXPECT_EQ(time->time_since_epoch().count(), c.seconds) << c.text;
            EXPECT_EQ(updater::ExpiryText(*time), c.text);
        }
    }
}

TEST(SignedManifestTest, ReleaseNumbersAreWholeNumbers) {
    EXPECT_EQ(updater::ParseReleaseNumber("0"), 0u);
    EXPECT_EQ(updater::ParseReleaseNumber("17"), 17u);
    // The largest number taken is 2^63 - 1, although the results are compared as unsigned. One
    // more is refused, and so are twenty nines, which would overflow even an unsigned 64-bit
    // number.
    EXPECT_EQ(updater::ParseReleaseNumber("9223372036854775807"), 9223372036854775807u);
    for (const char* refused : {"", "-1", "+1", " 1", "1 ", "1.0", "0x10", "9223372036854775808",
                                "99999999999999999999"}) {
        EXPECT_FALSE(updater::ParseReleaseNumber(refused)) << refused;
    }
}

TEST(SignedManifestTest, ReadsReleaseFactsByTheProfileRules) {
    // Section and key names match in any letter case, and blanks around a key or value are
    // dropped.
    const auto facts =
        updater::ReadReleaseFacts("[release]\r\n number = 12 \r\nEXPIRES=2030-01-01T00:00:00Z\r\n");
    EXPECT_EQ(facts.number, 12u);
    EXPECT_EQ(facts.expires, updater::ParseExpiry("2030-01-01T00:00:00Z"));
    // A Number under another section is not the release's: the fact stays empty and does not
    // become 0 or 3.
    const auto none = updater::ReadReleaseFacts("[Version]\r\nNumber=3\r\n");
    EXPECT_FALSE(none.number);
    EXPECT_FALSE(none.expires);
}

TEST(SignedManifestTest, ChecksSignatureNumberExpiryAndDigests) {
    const platform::EcdsaKeyPair key = platform::GenerateEcdsaKeyPair();
    const platform::EcdsaKeyPair other = platform::GenerateEcdsaKeyPair();
    const std::vector<platform::EcdsaPublicKey> keys{key.publicKey};
    // A fixed time lets the expiry cases lie one second before it and exactly on it.
    const SystemTime now = *updater::ParseExpiry("2026-12-15T12:00:00Z");
    const std::string later = "2027-03-15T12:00:00Z";
    const std::string honest = Signed(key, Covered("5", later));

    std::string tampered = honest;
    // `data.pak=sha256:` is 16 characters long, so this turns the first digit of the digest from 0
    // into 1.
    tampered[tampered.find("data.pak=sha256:") + 16] = '1';
    std::string flippedSignature = honest;
    // Another digit in place of one of s's: still a signature section, no longer the signature.
    char& digit = flippedSignature[flippedSignature.size() - 3];
    digit = digit == '0' ? '1' : '0';

    // `installed` is the number of the release already in place: release 5 is accepted over 4 and
    // over 5, and is older than 6. One signature by one of `keys` is enough, whatever place either
    // has in its list.
    struct Case {
        const char* what;
        std::string file;
        std::vector<platform::EcdsaPublicKey> keys;
        std::uint64_t installed;
        ReleaseCheck expected;
    } const cases[] = {
        {"honest", honest, keys, 4, ReleaseCheck::Accepted},
        {"same number as installed", honest, keys, 5, ReleaseCheck::Accepted},
        {"the second of two keys",
         honest,
         {other.publicKey, key.publicKey},
         0,
         ReleaseCheck::Accepted},
        {"older than installed", honest, keys, 6, ReleaseCheck::Older},
        {"a digest rewritten", tampered, keys, 0, ReleaseCheck::BadSignature},
        {"signature changed", flippedSignature, keys, 0, ReleaseCheck::BadSignature},
        {"another key", Signed(other, Covered("5", later)), keys, 0, ReleaseCheck::BadSignature},
        {"signed with the old and the new key: the old key's launcher",
         SignedBy({&other, &key}, Covered("5", later)), keys, 0, ReleaseCheck::Accepted},
        {"signed with the old and the new key: the new key's launcher",
         SignedBy({&other, &key}, Covered("5", later)),
         {other.publicKey},
         0,
         ReleaseCheck::Accepted},
        {"a second signature of another release's bytes does not stand in",
         Replaced(SignedBy({&other, &key}, Covered("5", later)), "Number=5", "Number=6"), keys, 0,
         ReleaseCheck::BadSignature},
        {"signature removed", Covered("5", later), keys, 0, ReleaseCheck::NotSigned},
        {"something after it", honest + "[Version]\r\nx=1\r\n", keys, 0, ReleaseCheck::NotSigned},
        {"no number", Signed(key, Covered("", later)), keys, 0, ReleaseCheck::NoNumber},
        {"no expiry", Signed(key, Covered("5", "soon")), keys, 0, ReleaseCheck::NoExpiry},
        {"expired", Signed(key, Covered("5", "2026-12-15T11:59:59Z")), keys, 0,
         ReleaseCheck::Expired},
        {"expires this second", Signed(key, Covered("5", "2026-12-15T12:00:00Z")), keys, 0,
         ReleaseCheck::Expired},
        {"an entry without digest", Signed(key, Covered("5", later, "17")), keys, 0,
         ReleaseCheck::EntryWithoutDigest},
        {"an entry without size", Signed(key, Replaced(Covered("5", later), "data.pak=3\r\n", "")),
         keys, 0, ReleaseCheck::EntryWithoutSize},
        {"a size that is no whole number",
         Signed(key, Replaced(Covered("5", later), "data.pak=3", "data.pak=-3")), keys, 0,
         ReleaseCheck::EntryWithoutSize},
        {"a size under another section only",
         Signed(key, Replaced(Covered("5", later), "[Size]\r\ndata.pak=3",
                              "[Sizes]\r\ndata.pak=3\r\n[Size]")),
         keys, 0, ReleaseCheck::EntryWithoutSize},
        {"a size named in another letter case and with blanks",
         Signed(key, Replaced(Covered("5", later), "data.pak=3", " DATA.PAK =3")), keys, 0,
         ReleaseCheck::Accepted},
    };
    // Cases aimed at a later rule alter the text first and sign it afterwards, so the signature
    // holds and the verdict comes from the rule they name. Altering after signing gives
    // BadSignature, as with Number=6. An expiry equal to `now` has already passed.
    for (const Case& c : cases) {
        EXPECT_EQ(updater::CheckRelease(c.file, c.keys, c.installed, now), c.expected) << c.what;
    }
}

}  // namespace
