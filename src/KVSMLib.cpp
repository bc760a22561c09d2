/*
 * Turns JSON commands from a page into calls on providers and certificates, and turns each result
 * back into JSON. invoke parses the input and restores this object's code page. It then runs the
 * provider handler picked by "pcode" and, in the same call, the certificate handler picked by
 * "ccode". Shared state ties the commands together: m_pl numbers the opened providers (the "pid"),
 * and m_listings keeps each pid's last certificate listing, which selectCert and expCert resolve
 * "certid" against. m_selcert holds the certificate that the certificate commands act on. A page
 * therefore calls getProvider first, then getCertList and selectCert, and only then sign, verify,
 * encrypt or decrypt.
 */
#include "KVSMLib.h"

#include "ResultCode.h"
#include "SMCertificate.h"
#include "SMProvider.h"
#include "SMProviderManager.h"
#include "Utils.h"
#include "core/CodePage.h"
#include "core/base64.h"
#include "struct.h"

// Command tables, indexed by "pcode" and "ccode".
const KVSMLib::Handler KVSMLib::s_providerHandlers[kProviderCommands] = {
    &KVSMLib::getProvider,  // 0
    &KVSMLib::genCSR,       // 1
    &KVSMLib::impCert,      // 2
    &KVSMLib::expCert,      // 3
    &KVSMLib::deleteCert,   // 4
    &KVSMLib::getCertList,  // 5
    &KVSMLib::selectCert,   // 6
    &KVSMLib::getKeyCount,  // 7
    &KVSMLib::selectKey,    // 8
};

// invoke checks "ccode" against kCertificateCommands before indexing, so a code outside this table
// leaves the result at kBadCommand.
const KVSMLib::Handler KVSMLib::s_certificateHandlers[kCertificateCommands] = {
    &KVSMLib::getCertInfo,  // 0
    &KVSMLib::sign,         // 1
    &KVSMLib::verify,       // 2
    &KVSMLib::encrypt,      // 3
    &KVSMLib::decrypt,      // 4
    &KVSMLib::setPin,       // 5
};

// The code page stays kDefault until a provider command brings a nonzero "codepage".
KVSMLib::KVSMLib() : m_codePage(CodePage::kDefault) {}

// The return value is the last handler's code. When both "pcode" and "ccode" are ints, the
// provider handler runs first, and the certificate handler's code and output replace its own. For
// example, {"pcode":6,"ccode":1,...} selects a certificate and then signs, and the caller sees
// only the signing result.
int KVSMLib::invoke(const std::string& input, std::string& output) {
    // Another page's code page must not change what this page signs or how
    // its names are listed.
    CodePage::Set(m_codePage);
    // Stays kBadCommand for empty input, invalid JSON, or codes that name no handler.
    int code = ResultCode::kBadCommand;
    int pcode = -1;
    int ccode = -1;
    // Cleared so the fallback below can tell whether any handler wrote a result.
    output.clear();

    Json::Value parsed;
    if (!input.empty() && JsonParseStrict(input, parsed)) {
        const Json::Value& command = parsed;
        // Members of the wrong JSON type raise here on purpose; the envelope
        // turns that into an error result.
        const Json::Value& p = command["pcode"];
        if (p.isInt()) {
            pcode = p.asInt();
            // A missing "codepage" reads as 0 and keeps the current page. A nonzero one is stored,
            // so the next invoke re-applies it before anything else.
            const int codePage = command["codepage"].asInt();
            if (codePage != 0) {
                setCodePage(codePage);
            }
            // The handler is taken out of its table before the call: GCC 12's
            // bounds check at -O1 reads the call through the table element as
            // an index far outside it (a false report; pcode is in range).
            const Handler handler = pcode >= 0 && pcode < kProviderCommands ? s_providerHandlers[pcode] : nullptr;
            if (handler) {
                code = (this->*handler)(command, output);
            }
        }
        const Json::Value& c = command["ccode"];
        if (c.isInt()) {
            ccode = c.asInt();
            const Handler handler = ccode >= 0 && ccode < kCertificateCommands ? s_certificateHandlers[ccode] : nullptr;
            if (handler) {
                code = (this->*handler)(command, output);
            }
        }
    }

    // Fallback when no handler wrote anything, e.g. {"pcode":42}. This gives "code" kBadCommand
    // and the provider code under "pid", plus "ccode" when one was given.
    if (output.empty()) {
        Json::Value result(Json::objectValue);
        result["code"] = code;
        if (pcode != -1) {
            result["pid"] = pcode;
        }
        if (ccode != -1) {
            result["ccode"] = ccode;
        }
        output = JsonWriteCompact(result);
    }
    return code;
}

// Null until getCertList has run for this pid. The pointer aims at the map's entry, which a later
// getCertList for the same pid overwrites in place.
const std::vector<std::shared_ptr<SMCertificate>>* KVSMLib::ListingOf(int pid) const {
    const auto it = m_listings.find(pid);
    return it == m_listings.end() ? nullptr : &it->second;
}

// Non-owning lookup; null for an index never added.
SMProvider* KVSMLib::getProviderByID(int index) const {
    const auto it = m_pl.find(index);
    return it == m_pl.end() ? nullptr : it->second;
}

// emplace keeps an existing entry. getProvider always asks for index m_pl.size(), and only this
// method inserts, so the keys stay 0..n-1 without gaps.
void KVSMLib::addProvider(int index, SMProvider* provider) {
    m_pl.emplace(index, provider);
}

// Stored as well as applied, so invoke can restore it on this object's next command.
void KVSMLib::setCodePage(int codePage) {
    m_codePage = codePage;
    CodePage::Set(codePage);
}

// getKeyCount and selectKey always return kError without writing output, so invoke's fallback
// envelope reports them.
int KVSMLib::getKeyCount(Json::Value /*command*/, std::string& /*output*/) {
    return ResultCode::kError;
}

int KVSMLib::selectKey(Json::Value /*command*/, std::string& /*output*/) {
    return ResultCode::kError;
}

// ---- provider, list and selection commands ----

namespace {

// A member read only when present with the right JSON type.
bool IsInt(const Json::Value& v, const char* name) {
    // The isObject test comes first because JsonCpp's const operator[] with a name raises on
    // arrays and scalars.
    return v.isObject() && v[name].isInt();
}

bool IsString(const Json::Value& v, const char* name) {
    return v.isObject() && v[name].isString();
}

bool IsObject(const Json::Value& v, const char* name) {
    return v.isObject() && v[name].isObject();
}

// Copies a member of the command into the result: absent gives null.
Json::Value Copied(const Json::Value& command, const char* name) {
    return command.isObject() ? command[name] : Json::Value();
}

// The members every provider command reports: its code and the command's
// "pcode" and "pid" as they came.
Json::Value ProviderResult(const Json::Value& command, int code) {
    // Absent "pcode" or "pid" members come back as JSON null, not as missing members.
    Json::Value result(Json::objectValue);
    result["code"] = code;
    result["pcode"] = Copied(command, "pcode");
    result["pid"] = Copied(command, "pid");
    return result;
}

// The same for certificate commands, with "ccode".
Json::Value CertificateResult(const Json::Value& command, int code) {
    Json::Value result(Json::objectValue);
    result["ccode"] = Copied(command, "ccode");
    result["code"] = code;
    result["pid"] = Copied(command, "pid");
    return result;
}

// A certificate summary as certificate results show it.
Json::Value SummaryObject(const certificate_info_t& info) {
    // Empty members when the info was never filled, e.g. after a failed getCertInfo.
    Json::Value summary(Json::objectValue);
    summary["subject"] = info.subject;
    summary["sn"] = info.sn;
    summary["cn"] = info.CN;
    summary["c"] = info.C;
    summary["e"] = info.E;
    summary["o"] = info.O;
    summary["ou"] = info.OU;
    summary["pub"] = info.PUB;
    return summary;
}

// Only strings are taken, and any other type leaves the target as it was. Callers pass objects
// already checked with IsObject.
void CopyIfString(const Json::Value& from, const char* name, std::string& to) {
    if (from[name].isString()) {
        to = from[name].asString();
    }
}

}  // namespace

// Pids are handed out as 0, 1, 2… in the order this session first sees each provider. On failure
// the result's "pid" is -1.
int KVSMLib::getProvider(Json::Value command, std::string& output) {
    int code = ResultCode::kBadCommand;
    int index = -1;
    if (IsString(command, "name") && IsInt(command, "type")) {
        std::string name = command["name"].asString();
        SMProvider* provider = nullptr;
        code = SMProviderManager::shareInstance()->obtainProvider(name, command["type"].asInt(), &provider);
        if (code == ResultCode::kOk && provider) {
            index = static_cast<int>(m_pl.size());
            addProvider(index, provider);
        } else if (code == ResultCode::kProviderAlreadyOpen && provider) {
            for (int i = 0; i < static_cast<int>(m_pl.size()); ++i) {
                if (getProviderByID(i) == provider) {
                    index = i;
                    break;
                }
            }
            if (index >= 0) {
                provider->reset();
            } else {
                // Another session opened it first: this session numbers it anew.
                index = static_cast<int>(m_pl.size());
                addProvider(index, provider);
                code = ResultCode::kOk;
            }
        }
    }
    Json::Value result(Json::objectValue);
    result["code"] = code;
    result["pcode"] = Copied(command, "pcode");
    result["pid"] = index;
    output = JsonWriteCompact(result);
    return code;
}

// Every query member is optional and copied only when it is a string (nkeys only when an int).
// "certid" in the result is the position in the returned name list, which selectCert and expCert
// resolve through the stored listing.
int KVSMLib::getCertList(Json::Value command, std::string& output) {
    int code = ResultCode::kBadCommand;
    certlist names;
    certificate_info_t info;
    SMProvider* provider = IsInt(command, "pid") ? getProviderByID(command["pid"].asInt()) : nullptr;
    if (provider && IsObject(command, "query")) {
        const Json::Value& q = command["query"];
        // Upper-case members come second so they replace their lower-case twins.
        CopyIfString(q, "subject", info.subject);
        CopyIfString(q, "sn", info.sn);
        CopyIfString(q, "cn", info.CN);
        CopyIfString(q, "c", info.C);
        CopyIfString(q, "e", info.E);
        CopyIfString(q, "o", info.O);
        CopyIfString(q, "ou", info.OU);
        if (q["nkeys"].isInt()) {
            info.nKeys = q["nkeys"].asInt();
        }
        CopyIfString(q, "pub", info.PUB);
        CopyIfString(q, "SN", info.sn);
        CopyIfString(q, "CN", info.CN);
        CopyIfString(q, "C", info.C);
        CopyIfString(q, "E", info.E);
        CopyIfString(q, "O", info.O);
        CopyIfString(q, "OU", info.OU);
        CopyIfString(q, "PUB", info.PUB);
        code = provider->enumerateCerts(info, names);
        // Stores whatever enumerateCerts left in m_certvec, whatever its code, so later certids
        // index this listing.
        m_listings[command["pid"].asInt()] = provider->m_certvec;
    }
    Json::Value result = ProviderResult(command, code);
    result["certnumber"] = static_cast<int>(names.size());
    if (!names.empty()) {
        Json::Value list(Json::arrayValue);
        int i = 0;
        for (const std::string& name : names) {
            Json::Value entry(Json::objectValue);
            entry["certid"] = i;
            entry["name"] = name;
            // "pub" comes from my_publist by the same position, and is empty when that list is
            // shorter, e.g. after a sign command cleared it.
            entry["pub"] =
                static_cast<size_t>(i) < my_publist.size() ? my_publist[static_cast<size_t>(i)] : std::string();
            list.append(entry);
            ++i;
        }
        result["certlist"] = list;
    }
    output = JsonWriteCompact(result);
    return code;
}

// A missing "certid" is passed as -1.
int KVSMLib::selectCert(Json::Value command, std::string& output) {
    int code = ResultCode::kBadCommand;
    if (IsInt(command, "pid") && IsInt(command, "type")) {
        const int certid = IsInt(command, "certid") ? command["certid"].asInt() : -1;
        SMProvider* provider = getProviderByID(command["pid"].asInt());
        if (provider) {
            // The old selection is released before the provider picks anew. m_selsmcert then
            // mirrors whatever m_selcert holds, null included.
            m_selcert.reset();
            code = provider->selectCert(command["type"].asInt(), certid, &m_selcert, ListingOf(command["pid"].asInt()));
            m_selsmcert = m_selcert.get();
        }
    }
    Json::Value result = ProviderResult(command, code);
    result["certid"] = Copied(command, "certid");
    output = JsonWriteCompact(result);
    return code;
}

// ---- certificate commands ----

int KVSMLib::getCertInfo(Json::Value command, std::string& output) {
    // "pid" only has to be an int here; it is not looked up.
    int code = ResultCode::kBadCommand;
    certificate_info_t info;
    SMCertificate* selected = SelectedCertificate();
    if (IsInt(command, "pid") && selected) {
        code = selected->getCertInfo(info);
    }
    Json::Value result = CertificateResult(command, code);
    result["certinfo"] = SummaryObject(info);
    output = JsonWriteCompact(result);
    return code;
}

// "sign" carries base64 data, which is decoded before signing. The signature returns
// base64-encoded under "signed".
int KVSMLib::sign(Json::Value command, std::string& output) {
    int code = ResultCode::kBadCommand;
    std::string signature;
    if (IsInt(command, "pid") && IsString(command, "sign") && IsInt(command, "flags")) {
        std::string data = Base64::decode64(command["sign"].asString());
        SMCertificate* selected = SelectedCertificate();
        // Unlike the other certificate commands, signing also requires "pid" to name a known
        // provider.
        if (getProviderByID(command["pid"].asInt()) && selected) {
            code = selected->sign(data, command["flags"].asInt(), signature);
        }
    }
    // Cleared after every sign command, whatever its outcome.
    my_publist.clear();
    Json::Value result = CertificateResult(command, code);
    result["signed"] = Base64::encode64(signature);
    output = JsonWriteCompact(result);
    return code;
}

int KVSMLib::verify(Json::Value command, std::string& output) {
    int code = ResultCode::kBadCommand;
    certificate_info_t signer;
    bool bySelected = false;
    // "msg" is optional and passed as an empty string when absent or not a string.
    if (IsInt(command, "pid") && IsString(command, "signed") && IsInt(command, "flags")) {
        const std::string message =
            IsString(command, "msg") ? Base64::decode64(command["msg"].asString()) : std::string();
        SMCertificate* selected = SelectedCertificate();
        if (selected) {
            std::string signature = Base64::decode64(command["signed"].asString());
            code = selected->verify(signature, command["flags"].asInt(), message, signer, bySelected);
        }
    }
    Json::Value result = CertificateResult(command, code);
    // "verify" is 1 only when the certificate's verify returned kOk.
    result["verify"] = code == ResultCode::kOk ? 1 : 0;
    // A signed-data message carries its signer's certificate, so "verify"
    // alone holds for anyone's signature; these say whose it was.
    result["selected"] = code == ResultCode::kOk && bySelected ? 1 : 0;
    result["signer"] = SummaryObject(signer);
    output = JsonWriteCompact(result);
    return code;
}

// "plain" is used as received, with no base64 decoding, while the cipher text goes out
// base64-encoded.
int KVSMLib::encrypt(Json::Value command, std::string& output) {
    int code = ResultCode::kBadCommand;
    std::string cipher;
    SMCertificate* selected = SelectedCertificate();
    if (IsInt(command, "pid") && IsString(command, "plain") && IsInt(command, "type") && selected) {
        std::string plain = command["plain"].asString();
        code = selected->encrypt(plain, cipher, command["type"].asInt());
    }
    Json::Value result = CertificateResult(command, code);
    result["cipher"] = Base64::encode64(cipher);
    output = JsonWriteCompact(result);
    return code;
}

// The inverse of encrypt: the cipher text comes in base64, and the plain text goes out as raw
// bytes in a JSON string.
int KVSMLib::decrypt(Json::Value command, std::string& output) {
    int code = ResultCode::kBadCommand;
    std::string plain;
    SMCertificate* selected = SelectedCertificate();
    if (IsInt(command, "pid") && IsString(command, "cipher") && IsInt(command, "type") && selected) {
        std::string cipher = Base64::decode64(command["cipher"].asString());
        code = selected->decrypt(cipher, plain, command["type"].asInt());
    }
    Json::Value result = CertificateResult(command, code);
    result["plain"] = plain;
    output = JsonWriteCompact(result);
    return code;
}

// Rejects every request, whatever its members, with kBadCommand.
int KVSMLib::setPin(Json::Value command, std::string& output) {
    Json::Value result = CertificateResult(command, ResultCode::kBadCommand);
    output = JsonWriteCompact(result);
    return ResultCode::kBadCommand;
}

// ---- enrolment and export commands ----

int KVSMLib::genCSR(Json::Value command, std::string& output) {
    // Besides the hash default below, keySerial defaults to 0, and other fields keep csr_t's own
    // defaults unless present with the right type.
    int code = ResultCode::kBadCommand;
    std::string request;
    SMProvider* provider =
        IsInt(command, "pid") && IsObject(command, "csrinfo") ? getProviderByID(command["pid"].asInt()) : nullptr;
    if (provider) {
        const Json::Value& in = command["csrinfo"];
        csr_t csr;
        csr.hash = HASH_MD5;
        csr.keySerial = 0;
        CopyIfString(in, "keyLabel", csr.keyLabel);
        if (in["bExportable"].isInt()) {
            csr.bExportable = in["bExportable"].asInt() != 0;
        }
        if (in["keySize"].isInt()) {
            csr.keySize = in["keySize"].asInt();
        }
        if (in["keySerial"].isInt()) {
            csr.keySerial = in["keySerial"].asInt();
        }
        if (in["notAfter"].isInt()) {
            csr.notAfter = in["notAfter"].asInt();
        }
        CopyIfString(in, "CN", csr.CN);
        CopyIfString(in, "O", csr.O);
        CopyIfString(in, "OU", csr.OU);
        CopyIfString(in, "C", csr.C);
        CopyIfString(in, "E", csr.E);
        // Any int is cast to hash_algo_t as given; no range check happens here.
        if (in["hash"].isInt()) {
            csr.hash = static_cast<hash_algo_t>(in["hash"].asInt());
        }
        code = provider->genCSR(csr, request);
    }
    Json::Value result = ProviderResult(command, code);
    // The provider's DER request is base64-encoded for the page.
    result["csr"] = Base64::encode64(request);
    output = JsonWriteCompact(result);
    return code;
}

// "data" and "format" go to the provider unchanged; interpreting them is left to the provider.
int KVSMLib::impCert(Json::Value command, std::string& output) {
    int code = ResultCode::kBadCommand;
    if (IsInt(command, "pid") && IsString(command, "data") && IsInt(command, "format")) {
        SMProvider* provider = getProviderByID(command["pid"].asInt());
        if (provider) {
            std::string data = command["data"].asString();
            code = provider->importCert(data, command["format"].asInt());
        }
    }
    Json::Value result = ProviderResult(command, code);
    output = JsonWriteCompact(result);
    return code;
}

// "certid" is resolved against the listing from this pid's last getCertList. An absent "pin" is
// passed as an empty string.
int KVSMLib::expCert(Json::Value command, std::string& output) {
    int code = ResultCode::kBadCommand;
    std::string exported;
    if (IsInt(command, "pid") && IsInt(command, "certid")) {
        SMProvider* provider = getProviderByID(command["pid"].asInt());
        if (provider) {
            const std::string pin = IsString(command, "pin") ? command["pin"].asString() : std::string();
            code = provider->exportCert(command["certid"].asInt(), exported, pin, ListingOf(command["pid"].asInt()));
        }
    }
    Json::Value result = ProviderResult(command, code);
    result["certid"] = Copied(command, "certid");
    result["data"] = Base64::encode64(exported);
    output = JsonWriteCompact(result);
    return code;
}

// Unlike expCert, the certid goes to the provider without the stored listing.
int KVSMLib::deleteCert(Json::Value command, std::string& output) {
    int code = ResultCode::kBadCommand;
    if (IsInt(command, "pid") && IsInt(command, "certid")) {
        SMProvider* provider = getProviderByID(command["pid"].asInt());
        if (provider) {
            code = provider->deleteCert(command["certid"].asInt());
        }
    }
    Json::Value result = ProviderResult(command, code);
    result["certid"] = Copied(command, "certid");
    output = JsonWriteCompact(result);
    return code;
}
