// The C boundary: each exported function only takes the lock, applies an
// injected failure if one is set, turns every exception into a status and
// records the call when tracing is on.
// Nothing thrown, and no crash of the C++ side, crosses into the caller.
#include "env_options.h"
#include "handles.h"
#include "ops.h"
#include "skf_error.h"

#include <new>
#include <utility>

// Gives each wrapper C linkage and default visibility, so the exported names stay unmangled and
// visible whatever default visibility the rest of the library is built with.
#define SOFTSKF_EXPORT extern "C" __attribute__((visibility("default")))

namespace softskf {
namespace {

// The injected failure is looked up before the lock is taken, so a forced status returns without
// touching the handle table or the store. The lock then covers the whole body, so each call runs
// alone against the shared table. The handlers map a store I/O error to SAR_FILEERR and any other
// store error to SAR_FAIL, allocation failure to SAR_MEMORYERR, and anything else to SAR_FAIL. The
// lock_guard is released during unwinding, before a handler runs.
template <typename F>
ULONG Run(const char* name, F&& body) noexcept {
    try {
        if (const auto injected = env::InjectedFailure(name)) {
            return *injected;
        }
        // Recursive, so a thread that already holds this lock can take it again without
        // deadlocking.
        std::lock_guard<std::recursive_mutex> lock(HandleTable::Instance().Mutex());
        return body();
    } catch (const SkfError& e) {
        return e.status();
    } catch (const StoreError& e) {
        return e.code() == StoreError::Code::Io ? SAR_FILEERR : SAR_FAIL;
    } catch (const std::bad_alloc&) {
        return SAR_MEMORYERR;
    } catch (...) {
        return SAR_FAIL;
    }
}

// Traces after Run has returned, so the recorded status is exactly what the caller gets, including
// injected failures and statuses from caught exceptions. The lock is already released when the
// line is written.
template <typename F>
ULONG Guard(const char* name, F&& body) noexcept {
    const ULONG status = Run(name, std::forward<F>(body));
    env::TraceCall(name, status);
    return status;
}

}  // namespace
}  // namespace softskf

using softskf::Guard;
namespace ops = softskf::ops;

// __func__ is the exported name, for example "SKF_EnumDev". It is both the key that SOFTSKF_FAIL
// entries are matched against and the name written to the trace. The lambda captures the arguments
// by reference and is called at most once, inside Run.
SOFTSKF_EXPORT ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
    return Guard(__func__, [&] { return ops::EnumDev(bPresent, szNameList, pulSize); });
}
// The wrapper checks nothing itself: null or invalid arguments are passed unchanged to ops, which
// judges them under the lock.
SOFTSKF_EXPORT ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
    return Guard(__func__, [&] { return ops::ConnectDev(szName, phDev); });
}
// An injected failure for SKF_DisConnectDev returns before ops runs, so the device handle stays
// open.
SOFTSKF_EXPORT ULONG SKF_DisConnectDev(DEVHANDLE hDev) {
    return Guard(__func__, [&] { return ops::DisConnectDev(hDev); });
}
SOFTSKF_EXPORT ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
    return Guard(__func__, [&] { return ops::GetDevInfo(hDev, pDevInfo); });
}
// ulRandomLen is forwarded as given; ops decides whether zero or a large length is acceptable.
SOFTSKF_EXPORT ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
    return Guard(__func__, [&] { return ops::GenRandom(hDev, pbRandom, ulRandomLen); });
}
// pulRetryCount can only be written by ops. An injected failure skips ops and leaves it as the
// caller set it.
SOFTSKF_EXPORT ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                                   ULONG* pulRetryCount) {
    return Guard(__func__, [&] { return ops::ChangePIN(hApplication, ulPINType, szOldPin, szNewPin, pulRetryCount); });
}
SOFTSKF_EXPORT ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                                    ULONG* pulRemainRetryCount, BOOL* pbDefaultPin) {
    return Guard(__func__, [&] {
        return ops::GetPINInfo(hApplication, ulPINType, pulMaxRetryCount, pulRemainRetryCount, pbDefaultPin);
    });
}
// A refusal that ops throws as SkfError returns with its own status rather than a generic failure.
SOFTSKF_EXPORT ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount) {
    return Guard(__func__, [&] { return ops::VerifyPIN(hApplication, ulPINType, szPIN, pulRetryCount); });
}
// The retry counts and rights keep their DWORD types on the way to ops.
SOFTSKF_EXPORT ULONG SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                           DWORD dwAdminPinRetryCount, LPSTR szUserPin, DWORD dwUserPinRetryCount,
                                           DWORD dwCreateFileRights, HAPPLICATION* phApplication) {
    return Guard(__func__, [&] {
        return ops::CreateApplication(hDev, szAppName, szAdminPin, dwAdminPinRetryCount, szUserPin, dwUserPinRetryCount,
                                      dwCreateFileRights, phApplication);
    });
}
SOFTSKF_EXPORT ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
    return Guard(__func__, [&] { return ops::EnumApplication(hDev, szAppName, pulSize); });
}
SOFTSKF_EXPORT ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
    return Guard(__func__, [&] { return ops::DeleteApplication(hDev, szAppName); });
}
SOFTSKF_EXPORT ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication) {
    return Guard(__func__, [&] { return ops::OpenApplication(hDev, szAppName, phApplication); });
}
// Runs under the same lock as every other call, so it cannot interleave with another thread's use
// of the handle table.
SOFTSKF_EXPORT ULONG SKF_CloseApplication(HAPPLICATION hApplication) {
    return Guard(__func__, [&] { return ops::CloseApplication(hApplication); });
}
SOFTSKF_EXPORT ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
    return Guard(__func__, [&] { return ops::CreateContainer(hApplication, szContainerName, phContainer); });
}
SOFTSKF_EXPORT ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
    return Guard(__func__, [&] { return ops::DeleteContainer(hApplication, szContainerName); });
}
SOFTSKF_EXPORT ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
    return Guard(__func__, [&] { return ops::OpenContainer(hApplication, szContainerName, phContainer); });
}
SOFTSKF_EXPORT ULONG SKF_CloseContainer(HCONTAINER hContainer) {
    return Guard(__func__, [&] { return ops::CloseContainer(hContainer); });
}
SOFTSKF_EXPORT ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize) {
    return Guard(__func__, [&] { return ops::EnumContainer(hApplication, szContainerName, pulSize); });
}
SOFTSKF_EXPORT ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
    return Guard(__func__, [&] { return ops::GetContainerType(hContainer, pulContainerType); });
}
// The caller's buffer and length are forwarded as given; ops copies the bytes before it touches
// the store.
SOFTSKF_EXPORT ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen) {
    return Guard(__func__, [&] { return ops::ImportCertificate(hContainer, bSignFlag, pbCert, ulCertLen); });
}
SOFTSKF_EXPORT ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen) {
    return Guard(__func__, [&] { return ops::ExportCertificate(hContainer, bSignFlag, pbCert, pulCertLen); });
}
// Key generation inside ops runs while this wrapper holds the table lock, so every other SKF call
// in the process waits for it.
SOFTSKF_EXPORT ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) {
    return Guard(__func__, [&] { return ops::GenRSAKeyPair(hContainer, ulBitsLen, pBlob); });
}
SOFTSKF_EXPORT ULONG SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,
                                          ULONG ulWrappedKeyLen, BYTE* pbEncryptedData, ULONG ulEncryptedDataLen) {
    return Guard(__func__, [&] {
        return ops::ImportRSAKeyPair(hContainer, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData,
                                     ulEncryptedDataLen);
    });
}
SOFTSKF_EXPORT ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                                     ULONG* pulSignLen) {
    return Guard(__func__, [&] { return ops::RSASignData(hContainer, pbData, ulDataLen, pbSignature, pulSignLen); });
}
SOFTSKF_EXPORT ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
    return Guard(__func__, [&] { return ops::GenECCKeyPair(hContainer, ulAlgId, pBlob); });
}
// The envelope pointer is forwarded as given; all reading of its fields happens in ops, inside
// Run's try block.
SOFTSKF_EXPORT ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob) {
    return Guard(__func__, [&] { return ops::ImportECCKeyPair(hContainer, pEnvelopedKeyBlob); });
}
SOFTSKF_EXPORT ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                     PECCSIGNATUREBLOB pSignature) {
    return Guard(__func__, [&] { return ops::ECCSignData(hContainer, pbData, ulDataLen, pSignature); });
}
SOFTSKF_EXPORT ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen) {
    return Guard(__func__, [&] { return ops::ExportPublicKey(hContainer, bSignFlag, pbBlob, pulBlobLen); });
}
SOFTSKF_EXPORT ULONG SKF_ECCSignHash(HCONTAINER hContainer, BOOL bSignFlag, HANDLE hHash,
                                     PECCSIGNATUREBLOB pSignature) {
    return Guard(__func__, [&] { return ops::ECCSignHash(hContainer, bSignFlag, hHash, pSignature); });
}
// pulSignLen is a DWORD* here, unlike the ULONG* of SKF_RSASignData, and it is passed to ops with
// that type.
SOFTSKF_EXPORT ULONG SKF_RSASignHash(HCONTAINER hContainer, BOOL bSignFlag, HANDLE hHash, BYTE* pbSignature,
                                     DWORD* pulSignLen) {
    return Guard(__func__, [&] { return ops::RSASignHash(hContainer, bSignFlag, hHash, pbSignature, pulSignLen); });
}
// pPubKey and pucID are forwarded as given, including when null.
SOFTSKF_EXPORT ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID,
                                    ULONG ulIDLen, HANDLE* phHash) {
    return Guard(__func__, [&] { return ops::DigestInit(hDev, ulAlgID, pPubKey, pucID, ulIDLen, phHash); });
}
SOFTSKF_EXPORT ULONG SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen) {
    return Guard(__func__, [&] { return ops::Digest(hHash, pbData, ulDataLen, pbHashData, pulHashLen); });
}
SOFTSKF_EXPORT ULONG SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
    return Guard(__func__, [&] { return ops::DigestUpdate(hHash, pbData, ulDataLen); });
}
SOFTSKF_EXPORT ULONG SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
    return Guard(__func__, [&] { return ops::DigestFinal(hHash, pHashData, pulHashLen); });
}
// A handle of any kind reaches ops here; ops decides which kinds it accepts.
SOFTSKF_EXPORT ULONG SKF_CloseHandle(HANDLE hHandle) {
    return Guard(__func__, [&] { return ops::CloseHandle(hHandle); });
}
