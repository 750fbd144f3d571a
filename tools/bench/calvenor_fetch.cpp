// calvenor_fetch [--sha256 HEX] OUTDIR ADDRESS...
// Downloads each address with the launcher's HTTP client, one new connection per file, into
// OUTDIR\<last path segment of the address>. With --sha256, each body's SHA-256 is computed while
// it streams, as the launcher does for a digest in the manifest, and must be HEX (64 lowercase
// digits). Prints nothing on success; on the first failure it removes that file, prints the
// error on stderr and exits with 1. Used by the download benchmark and by the tests against a
// real web server.
#include <exception>
#include <iostream>
#include <string>

#include "platform/files.h"
#include "updater/http/client.h"
#include "updater/http/digest_sink.h"
#include "updater/http/file_sink.h"
#include "updater/http/transfer_error.h"
#include "updater/http/url.h"

namespace {

// The name the body of `address` is stored under: the last segment of its path.
std::string FileNameOf(const std::string& address) {
    const std::string path = updater::http::ParseAddress(address).path;
    const std::string name = path.substr(path.find_last_of('/') + 1);
    if (name.empty() || name == "." || name == "..") {
        throw updater::http::TransferError("no file name at the end of " + address);
    }
    return name;
}

void Fetch(const std::string& directory, const std::string& address, const std::string& sha256) {
    const platform::FilePath path = platform::CodePagePath(directory + "\\" + FileNameOf(address));
    platform::OutputFile file(path, platform::OutputFile::Mode::Truncate);
    try {
        updater::http::FileSink sink(file);
        if (sha256.empty()) {
            updater::http::Get(address, sink);
        } else {
            updater::http::DigestSink digest(sink, sha256);
            updater::http::Get(address, digest);
            digest.Check();
        }
        file.Close();
    } catch (...) {
        file.Close();
        platform::RemoveFileQuietly(path);
        throw;
    }
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    std::string sha256;
    if (argc > 2 && std::string(argv[1]) == "--sha256") {
        sha256 = argv[2];
        first = 3;
    }
    if (argc <= first) {
        std::cerr << "usage: calvenor_fetch [--sha256 HEX] OUTDIR ADDRESS...\n";
        return 2;
    }
    const std::string directory = argv[first];
    for (int i = first + 1; i < argc; ++i) {
        try {
            Fetch(directory, argv[i], sha256);
        } catch (const std::exception& error) {
            std::cerr << "calvenor_fetch: " << argv[i] << ": " << error.what() << "\n";
            return 1;
        }
    }
    return 0;
}
