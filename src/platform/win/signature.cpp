#include "platform/win/signature.h"

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include "text/hex.h"
#include "platform/files.h"
#include "platform/win/files.h"
#include "platform/win/handles.h"
#include "platform/win/system_dlls.h"
#include "platform/win/system_error.h"
#include "platform/win/text.h"

namespace platform {
namespace {

// The functions of wintrust.dll and crypt32.dll that the check calls, loaded from the system
// folder the first time a signature is checked (see system_dlls.h for why they are not imported).
struct TrustFunctions {
    decltype(&WinVerifyTrust) winVerifyTrust;
    decltype(&WTHelperProvDataFromStateData) providerData;
    decltype(&WTHelperGetProvSignerFromChain) providerSigner;
    decltype(&CertGetNameStringW) certificateName;
    decltype(&CryptHashCertificate) hashCertificate;
};

const TrustFunctions& Trust() {
    static const TrustFunctions functions{
        SystemDllFunction<decltype(&WinVerifyTrust)>(L"wintrust.dll", "WinVerifyTrust"),
        SystemDllFunction<decltype(&WTHelperProvDataFromStateData)>(
            L"wintrust.dll", "WTHelperProvDataFromStateData"),
        SystemDllFunction<decltype(&WTHelperGetProvSignerFromChain)>(
            L"wintrust.dll", "WTHelperGetProvSignerFromChain"),
        SystemDllFunction<decltype(&CertGetNameStringW)>(L"crypt32.dll", "CertGetNameStringW"),
        SystemDllFunction<decltype(&CryptHashCertificate)>(L"crypt32.dll", "CryptHashCertificate")};
    return functions;
}

// One Authenticode verification of an open file; its state is released when it ends.
class TrustVerification {
  public:
    TrustVerification(const std::wstring& path, HANDLE file) : path_(path) {
        file_.cbStruct = sizeof(file_);
        file_.pcwszFilePath = path_.c_str();
        file_.hFile = file;
        data_.cbStruct = sizeof(data_);
        data_.dwUIChoice = WTD_UI_NONE;
        // Revocation is not checked: that would ask the certificate authority's revocation list
        // or responder over the network on every start, on the user-interface thread, and a
        // player whose network cannot reach them (offline, behind a filtering proxy) could not
        // start the main application at all. The signer is pinned instead (trustedPublisher):
        // a publisher whose key is compromised ships a launcher that trusts its new one.
        data_.fdwRevocationChecks = WTD_REVOKE_NONE;
        data_.dwUnionChoice = WTD_CHOICE_FILE;
        data_.pFile = &file_;
        data_.dwStateAction = WTD_STATEACTION_VERIFY;
        status_ = Trust().winVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
    }
    ~TrustVerification() {
        data_.dwStateAction = WTD_STATEACTION_CLOSE;
        Trust().winVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
    }
    TrustVerification(const TrustVerification&) = delete;
    TrustVerification& operator=(const TrustVerification&) = delete;

    bool trusted() const { return status_ == ERROR_SUCCESS; }
    LONG status() const { return status_; }

    // The certificate that signed the file, from this same verification.
    PCCERT_CONTEXT SignerCertificate() const {
        CRYPT_PROVIDER_DATA* provider = Trust().providerData(data_.hWVTStateData);
        if (provider == nullptr) return nullptr;
        CRYPT_PROVIDER_SGNR* signer = Trust().providerSigner(provider, 0, FALSE, 0);
        if (signer == nullptr || signer->csCertChain == 0) return nullptr;
        return signer->pasCertChain[0].pCert;
    }

  private:
    std::wstring path_;
    GUID action_ = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    WINTRUST_FILE_INFO file_{};
    WINTRUST_DATA data_{};
    LONG status_;
};

std::string CommonName(PCCERT_CONTEXT certificate) {
    wchar_t name[512] = {};
    Trust().certificateName(certificate, CERT_NAME_ATTR_TYPE, 0,
                            const_cast<char*>(szOID_COMMON_NAME), name, 512);
    return FromWide(name, CP_UTF8);
}

std::string Sha256Thumbprint(PCCERT_CONTEXT certificate) {
    BYTE hash[32];
    DWORD size = sizeof(hash);
    if (!Trust().hashCertificate(0, CALG_SHA_256, 0, certificate->pbCertEncoded,
                                 certificate->cbCertEncoded, hash, &size)) {
        return {};
    }
    return hex::Lower(hash, size);
}

// Why WinVerifyTrust refused a file, in words.
std::string Refusal(LONG status) {
    switch (static_cast<HRESULT>(status)) {
        case TRUST_E_NOSIGNATURE:
        case TRUST_E_SUBJECT_FORM_UNKNOWN:
            return "it is not signed";
        case TRUST_E_BAD_DIGEST:
            return "it was changed after it was signed (its digest does not match its signature)";
        default:
            return "its signature does not hold on this system (0x" +
                   hex::Upper(static_cast<DWORD>(status), 8) + ": " +
                   SystemErrorText(static_cast<DWORD>(status)) + ")";
    }
}

}  // namespace

Signer VerifiedSigner(const std::wstring& path, HANDLE file) {
    const TrustVerification verification(path, file);
    if (!verification.trusted()) throw SignatureError(Refusal(verification.status()));
    const PCCERT_CONTEXT signer = verification.SignerCertificate();
    if (signer == nullptr) throw SignatureError("its signature names no signer certificate");
    return {CommonName(signer), Sha256Thumbprint(signer)};
}

Signer VerifiedSigner(const std::string& path) {
    const FilePath filePath = Utf8Path(path);
    const ScopedFile file = OpenFileHandle(filePath, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL);
    if (!file) throw LastFileError("Cannot open file", filePath);
    return VerifiedSigner(WidePath(filePath), AsHandle(file.get()));
}

}  // namespace platform
