/*
 * Fills one table of bcrypt.dll functions on first use and opens algorithm providers through it.
 * The handle owners in the header release through the same table, so every path goes by way of
 * BCrypt().
 */
#include "platform/win/bcrypt.h"

#include "platform/win/system_dlls.h"

namespace platform {
namespace {

template <typename Function>
Function BCryptFunction(const char* name) {
    return SystemDllFunction<Function>(L"bcrypt.dll", name);
}

}  // namespace

const BCryptFunctions& BCrypt() {
    // The static is initialised once even when threads race here; if a lookup throws, the next
    // call tries again. The order must follow the fields of BCryptFunctions: destroyHash and
    // destroyKey have the same signature, so swapping them would still compile.
    static const BCryptFunctions functions{
        BCryptFunction<decltype(&BCryptOpenAlgorithmProvider)>("BCryptOpenAlgorithmProvider"),
        BCryptFunction<decltype(&BCryptCloseAlgorithmProvider)>("BCryptCloseAlgorithmProvider"),
        BCryptFunction<decltype(&BCryptCreateHash)>("BCryptCreateHash"),
        BCryptFunction<decltype(&BCryptDestroyHash)>("BCryptDestroyHash"),
        BCryptFunction<decltype(&BCryptHashData)>("BCryptHashData"),
        BCryptFunction<decltype(&BCryptFinishHash)>("BCryptFinishHash"),
        BCryptFunction<decltype(&BCryptGenerateKeyPair)>("BCryptGenerateKeyPair"),
        BCryptFunction<decltype(&BCryptFinalizeKeyPair)>("BCryptFinalizeKeyPair"),
        BCryptFunction<decltype(&BCryptExportKey)>("BCryptExportKey"),
        BCryptFunction<decltype(&BCryptImportKeyPair)>("BCryptImportKeyPair"),
        BCryptFunction<decltype(&BCryptDestroyKey)>("BCryptDestroyKey"),
        BCryptFunction<decltype(&BCryptSignHash)>("BCryptSignHash"),
        BCryptFunction<decltype(&BCryptVerifySignature)>("BCryptVerifySignature")};
    return functions;
}

ScopedAlgorithm OpenAlgorithm(const wchar_t* algorithm) {
    BCRYPT_ALG_HANDLE handle = nullptr;
    const NTSTATUS status = BCrypt().openAlgorithmProvider(&handle, algorithm, nullptr, 0);
    // A failure becomes the null handle, which the owner treats as empty and never closes, so
    // callers test the result before using it.
    return ScopedAlgorithm(Succeeded(status) ? handle : nullptr);
}

}  // namespace platform
