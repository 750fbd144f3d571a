#include "platform/program.h"

#include <windows.h>
// After windows.h:
#include <shellapi.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdio>
#include <optional>

#include "platform/signer.h"
#include "platform/win/text.h"

namespace platform {
namespace {

// The executable held open for reading, with only reading shared, for as long as it lives.
class HeldFile {
  public:
    explicit HeldFile(const std::string& path)
        : handle_(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~HeldFile() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

// One Authenticode verification of an open file; its state is released when it ends.
class TrustVerification {
  public:
    TrustVerification(const std::wstring& path, HANDLE file) : path_(path) {
        file_.cbStruct = sizeof(file_);
        file_.pcwszFilePath = path_.c_str();
        file_.hFile = file;
        data_.cbStruct = sizeof(data_);
        data_.dwUIChoice = WTD_UI_NONE;
        data_.fdwRevocationChecks = WTD_REVOKE_NONE;
        data_.dwUnionChoice = WTD_CHOICE_FILE;
        data_.pFile = &file_;
        data_.dwStateAction = WTD_STATEACTION_VERIFY;
        status_ = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
    }
    ~TrustVerification() {
        data_.dwStateAction = WTD_STATEACTION_CLOSE;
        WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
    }
    TrustVerification(const TrustVerification&) = delete;
    TrustVerification& operator=(const TrustVerification&) = delete;

    bool trusted() const { return status_ == ERROR_SUCCESS; }

    // The certificate that signed the file, from this same verification.
    PCCERT_CONTEXT SignerCertificate() const {
        CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data_.hWVTStateData);
        if (provider == nullptr) return nullptr;
        CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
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
    CertGetNameStringW(certificate, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME),
                       name, 512);
    return FromWide(name, CP_UTF8);
}

std::string Sha256Thumbprint(PCCERT_CONTEXT certificate) {
    BYTE hash[32];
    DWORD size = sizeof(hash);
    if (!CryptHashCertificate(0, CALG_SHA_256, 0, certificate->pbCertEncoded,
                              certificate->cbCertEncoded, hash, &size)) {
        return {};
    }
    std::string hex;
    for (DWORD i = 0; i < size; ++i) {
        char digits[3];
        std::snprintf(digits, sizeof(digits), "%02x", hash[i]);
        hex += digits;
    }
    return hex;
}

}  // namespace

bool StartVerifiedProgram(const std::string& path, const std::string& arguments,
                          const std::string& trustedPublisher, const Form& owner) {
    const HeldFile file(path);
    if (file.get() == INVALID_HANDLE_VALUE) return false;
    {
        const TrustVerification verification(ToWide(path, CP_ACP), file.get());
        if (!verification.trusted()) return false;
        const PCCERT_CONTEXT signer = verification.SignerCertificate();
        if (signer == nullptr ||
            !SignerMatches(trustedPublisher, CommonName(signer), Sha256Thumbprint(signer))) {
            return false;
        }
    }
    ShellExecuteA(static_cast<HWND>(owner.NativeHandle()), "open", path.c_str(), arguments.c_str(),
                  nullptr, SW_SHOWNORMAL);
    return true;
}

}  // namespace platform
