#pragma once
// The "code" member of every reply, by name (their meanings per command are
// in docs/protocol.md, "Result codes"). Pages compare these numbers, so they
// never change; the page client names the same values (ResultCode in
// clients/js/src/envelope.js) and a test holds the two lists equal.
//
// Besides these, token commands pass the token's own status (SKF SAR_ and
// PKCS#11 CKR_ values) through unchanged.

#include <string>

// One list, expanded twice: into the values the handlers return and into the
// name table the test reads.
#define VAULTLINE_RESULT_CODES(X)                    \
    X(kOk, "OK", 0)                                  \
    X(kCertInfoOk, "CERT_INFO_OK", 1)                \
    X(kError, "ERROR", -1)                           \
    X(kBadCommand, "BAD_COMMAND", -2)                \
    X(kOriginNotAllowed, "ORIGIN_NOT_ALLOWED", -3)   \
    X(kLibraryUnusable, "LIBRARY_UNUSABLE", 2)       \
    X(kVerifyFailed, "VERIFY_FAILED", 3)             \
    X(kEncryptUnsupported, "ENCRYPT_UNSUPPORTED", 4) \
    X(kDecryptUnsupported, "DECRYPT_UNSUPPORTED", 5) \
    X(kProviderAlreadyOpen, "PROVIDER_ALREADY_OPEN", 6)

// Plain ints on purpose: the handlers return int, and token statuses share
// the same member.
namespace ResultCode {
#define VAULTLINE_RESULT_CODE_VALUE(name, text, value) name = value,
enum : int { VAULTLINE_RESULT_CODES(VAULTLINE_RESULT_CODE_VALUE) };
#undef VAULTLINE_RESULT_CODE_VALUE

struct Named {
    const char* name;
    int value;
};

#define VAULTLINE_RESULT_CODE_NAME(name, text, value) {text, value},
inline constexpr Named kNames[] = {VAULTLINE_RESULT_CODES(VAULTLINE_RESULT_CODE_NAME)};
#undef VAULTLINE_RESULT_CODE_NAME

// A result with nothing but its code, as JSON text.
inline std::string Only(int code) {
    return "{\"code\":" + std::to_string(code) + "}";
}
}  // namespace ResultCode
