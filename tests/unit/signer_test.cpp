/*
 * Checks by a table of cases how a trusted setting is matched against a signer's common name and
 * thumbprint: text in thumbprint form is compared as a thumbprint only, other text must equal the
 * name exactly.
 */
#include "updater/contract/signer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SignerMatchesTest, ComparesCommonNameExactlyOrThumbprintInAnyCase) {
    // The signer's thumbprint is the same in each case, 64 digits beginning `3f`. A setting
    // beginning `3e` is thus one digit off, while a colon or upper-case digits make no difference.
    const std::string thumb = "3f" + std::string(62, 'a');
    struct Case {
        std::string trusted;
        std::string commonName;
        bool matches;
    };
    for (const Case& c : {Case{"Calvenor Software Ltd", "Calvenor Software Ltd", true},
                          Case{"Calvenor Software Ltd", "calvenor software ltd", false},
                          Case{"Calvenor Software Ltd", "Calvenor Software Ltd ", false},
                          Case{"Calvenor", "Calvenor Software Ltd", false},
                          Case{"3F" + std::string(62, 'A'), "anyone", true},
                          Case{"3f:" + std::string(62, 'a'), "anyone", true},
                          Case{"3e" + std::string(62, 'a'), "anyone", false},
                          // A thumbprint that names another certificate does not fall back to
                          // the name, even when the name happens to be the same text.
                          Case{"3e" + std::string(62, 'a'), "3e" + std::string(62, 'a'), false},
                          Case{"", "", false}}) {
        EXPECT_EQ(updater::SignerMatches(c.trusted, c.commonName, thumb), c.matches)
            << c.trusted << " / " << c.commonName;
    }
}

}  // namespace
