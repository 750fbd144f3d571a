/*
 * Names the signer of a signed file, once osslsigncode has accepted its signature. VerifiedSigner
 * runs that program twice: first to extract the signature into a temporary folder, then to verify
 * the file against the trusted roots. Only when both succeed does it read the signer's certificate
 * from the extracted PEM with OpenSSL. The two runs share one output file, which each run
 * truncates and which is read back into memory before the next begins. Refusals are thrown as
 * SignatureError, with texts that begin in lower case so as to continue a sentence.
 */
#include "platform/signature.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "text/hex.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/scoped_handle.h"

extern char** environ;

namespace platform {
namespace {

// A private folder for osslsigncode's output, removed with what it holds.
class WorkFolder {
  public:
    WorkFolder() {
        const char* base = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset.
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                              "/calvenor-signature-XXXXXX";
        // mkdtemp puts the chosen name over the X's in the string itself, and makes the folder
        // accessible to its owner alone.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw FileError("Cannot create a temporary folder in \"" + pattern + "\". " +
                            std::strerror(errno));
        }
        path_ = pattern;
    }
    ~WorkFolder() {
        // rmdir removes an empty folder only, so a new file kept in this folder has to be added to
        // this list. A name that was not created is passed over.
        for (const char* name : {"/output.txt", "/signature.pem"}) {
            ::unlink((path_ + name).c_str());
        }
        ::rmdir(path_.c_str());
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    std::string File(const char* name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

struct Run {
    // -1 when the program did not exit by itself, as when a signal killed it; callers treat that
    // as a failure like any other nonzero code.
    int exitCode;
    std::string output;  // standard output and standard error together
};

// Runs osslsigncode with `arguments`, its output to `outputFile`.
Run Osslsigncode(const std::vector<std::string>& arguments, const std::string& outputFile) {
    // The pointers lead into the strings of `arguments`, which outlive the spawn call. No shell is
    // involved, so spaces and quotes in a path reach the program unchanged.
    std::vector<char*> argv{const_cast<char*>("osslsigncode")};
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // Has to come after descriptor 1 is opened, as the actions run in order. Sharing one open
    // file, both streams also share its offset and do not overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t child = 0;
    const int failed =
        posix_spawnp(&child, "osslsigncode", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number instead of setting errno.
    if (failed != 0) {
        throw SignatureError(std::string("cannot run osslsigncode, which checks signatures on "
                                         "Linux (Debian package osslsigncode): ") +
                             std::strerror(failed));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        // A signal caught by this process may interrupt the wait, which is then taken up again.
        if (errno != EINTR) throw SignatureError("cannot wait for osslsigncode");
    }
    // Read after the child has ended, when its output is complete.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(Utf8Path(outputFile))};
}

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// The line of osslsigncode's output that says why a verification failed.
std::string FailureLine(const std::string& output) {
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        const std::size_t error = line.find("Error: ");
        // Skips the 7 characters of "Error: " and whatever stands before them: "x Error: no file"
        // gives "no file". The first such line wins.
        if (error != std::string::npos) return line.substr(error + 7);
        start = end + 1;
    }
    return "osslsigncode verify failed";
}

// SSL_CERT_FILE, if set and not empty, replaces the certificate file built into OpenSSL as its
// default.
std::string TrustedRoots() {
    const char* file = std::getenv("SSL_CERT_FILE");
    return file != nullptr && *file != '\0' ? file : X509_get_default_cert_file();
}

// An object of OpenSSL's, released by `Free`.
template <typename T, void (*Free)(T*)>
struct OpenSslKind {
    using Handle = T*;
    static Handle None() { return nullptr; }
    static void Release(Handle object) { Free(object); }
};
using Bio = Scoped<OpenSslKind<BIO, BIO_free_all>>;
using Pkcs7 = Scoped<OpenSslKind<PKCS7, PKCS7_free>>;

// Frees the stack but not its certificates, which still belong to the PKCS7 object.
void FreeCertificateStack(STACK_OF(X509) * stack) { sk_X509_free(stack); }
using Certificates = Scoped<OpenSslKind<STACK_OF(X509), FreeCertificateStack>>;

void FreeUtf8(unsigned char* text) { OPENSSL_free(text); }
using Utf8 = Scoped<OpenSslKind<unsigned char, FreeUtf8>>;

std::string CommonName(X509* certificate) {
    X509_NAME* subject = X509_get_subject_name(certificate);
    // -1 starts the search before the first entry, so the first common name is taken. A subject
    // without one gives an empty string, not an error.
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) return {};
    unsigned char* text = nullptr;
    const int length =
        ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    // Owned before the length is looked at, so the text is freed on every way out.
    const Utf8 owned(text);
    return length < 0 ? std::string() : std::string(reinterpret_cast<char*>(text), length);
}

std::string Sha256Thumbprint(X509* certificate) {
    Sha256::Digest digest{};
    unsigned int length = 0;
    // A digest that fails or has an unexpected length gives an empty thumbprint.
    if (X509_digest(certificate, EVP_sha256(), digest.data(), &length) != 1 ||
        length != digest.size()) {
        return {};
    }
    return hex::Lower(digest);
}

// The signer of the primary signature in a PEM file of osslsigncode's extract-signature.
Signer SignerOf(const std::string& signatureFile) {
    const Bio input(BIO_new_file(signatureFile.c_str(), "r"));
    const Pkcs7 signature(input ? PEM_read_bio_PKCS7(input.get(), nullptr, nullptr, nullptr)
                                : nullptr);
    if (!signature) throw SignatureError("its signature cannot be read");
    // The stack points at certificates inside `signature`; declared after it, the stack is
    // destroyed first.
    const Certificates signers(PKCS7_get0_signers(signature.get(), nullptr, 0));
    if (!signers || sk_X509_num(signers.get()) < 1) {
        throw SignatureError("its signature names no signer certificate");
    }
    // Further signers are ignored.
    X509* certificate = sk_X509_value(signers.get(), 0);
    return {CommonName(certificate), Sha256Thumbprint(certificate)};
}

}  // namespace

Signer VerifiedSigner(const std::string& path) {
    // Checked first, so that a missing file is reported as such and not as unsigned.
    if (KindOf(Utf8Path(path)) != FileKind::File) {
        throw FileError("Cannot open file \"" + path + "\". No such file");
    }
    const WorkFolder work;
    const std::string output = work.File("output.txt");
    const std::string signature = work.File("signature.pem");
    // Any failure to extract, whatever its cause, is reported as a missing signature.
    if (Osslsigncode({"extract-signature", "-pem", "-in", path, "-out", signature}, output)
            .exitCode != 0) {
        throw SignatureError("it is not signed");
    }
    const Run verify = Osslsigncode({"verify", "-CAfile", TrustedRoots(), "-in", path}, output);
    if (verify.exitCode != 0) {
        // A changed file gets its own message; other failures name the roots used and the
        // program's own reason.
        if (Contains(verify.output, "MISMATCH")) {
            throw SignatureError(
                "it was changed after it was signed (its digest does not match "
                "its signature)");
        }
        throw SignatureError("its signature does not verify against the trusted roots (" +
                             TrustedRoots() + "): " + FailureLine(verify.output));
    }
    // Reached after verification has passed, so a signer is not returned for a refused file.
    return SignerOf(signature);
}

}  // namespace platform
