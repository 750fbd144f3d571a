// The publisher's release key file: the private half of an ECDSA P-256 key pair, with its public
// half, as calvenor-publish --new-release-key writes it and --release-key reads it. Three lines of
// text:
//
//   calvenor release key
//   private=<64 lowercase hexadecimal digits: the scalar d>
//   public=p256:<128 lowercase hexadecimal digits: X then Y, as updater::PublicKeyText writes>
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/ecdsa.h"

namespace publish {

// A key file that cannot be read, or whose text is not such a key.
class KeyFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The key file's text for `key`.
std::string ReleaseKeyText(const platform::EcdsaKeyPair& key);

// The key pair of a key file's text (its line ends LF or CRLF, its digits in any case). Throws
// KeyFileError when the text is not in that form, or its private half does not belong to its
// public half (a signature made with the pair must verify against the public half).
platform::EcdsaKeyPair ParseReleaseKey(std::string_view text);

// Reads and parses the key file at `path` (UTF-8). Throws KeyFileError.
platform::EcdsaKeyPair ReadReleaseKey(const std::string& path);

// Makes a new key pair, writes it to a new file at `path` that only its owner can read, and
// returns it. Throws platform::FileError when the file exists already or cannot be written (a
// file left half written is removed), platform::CryptoError when no key can be made.
platform::EcdsaKeyPair WriteNewReleaseKey(const std::string& path);

}  // namespace publish
