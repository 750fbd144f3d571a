/*
 * Checks platform::Sha256 against known digests, written out through hex::Lower, with the same
 * text fed in pieces of several sizes and with empty pieces in between.
 */
#include "platform/digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "text/hex.h"

namespace {

// The last piece is shortened to what is left. An empty text skips the loop, so Finish runs with
// no Update before it. A piece of 0 would loop forever.
std::string Sha256Hex(const std::string& text, std::size_t piece) {
    platform::Sha256 digest;
    for (std::size_t at = 0; at < text.size(); at += piece) {
        digest.Update(text.data() + at, std::min(piece, text.size() - at));
    }
    return hex::Lower(digest.Finish());
}

// Known answers from FIPS 180-2, fed whole and in uneven pieces: the digest of a stream must not
// depend on how its bytes were cut.
TEST(Sha256Test, KnownAnswersWhateverThePieces) {
    const std::string million(1000000, 'a');
    const struct {
        std::string text;
        const char* hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        // 1 << 30 takes each text in one piece; 63 is one short of SHA-256's 64-byte block, so
        // pieces straddle blocks; 65537 cuts the million into 15 pieces and a rest of 16945.
        for (const std::size_t piece :
             {std::size_t{1} << 30, std::size_t{1}, std::size_t{63}, std::size_t{65537}}) {
            EXPECT_EQ(Sha256Hex(c.text, piece), c.hex) << c.text.size() << " bytes by " << piece;
        }
    }
}

TEST(Sha256Test, NothingAddedIsTheEmptyDigestAndEmptyPiecesChangeNothing) {
    platform::Sha256 digest;
    digest.Update("", 0);
    digest.Update("abc", 3);
    digest.Update(nullptr, 0);
    EXPECT_EQ(hex::Lower(digest.Finish()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
