#include "core/CertificateInfo.h"

#include "core/OsFunctions.h"

namespace {

std::string WithoutLeadingZeros(const std::string& s) {
    size_t i = s.find_first_not_of('0');
    return i == std::string::npos ? std::string() : s.substr(i);
}

}  // namespace

bool _CERTIFICATE_INFO_::match(const _CERTIFICATE_INFO_* ci) const {
    if (ci == nullptr) return false;
    if (!ci->subject.empty() && !caseinsensecompare(subject, ci->subject)) return false;
    // A page may type the serial with leading zeros or in lower case.
    if (!ci->sn.empty() && ci->sn != sn && !caseinsensecompare(WithoutLeadingZeros(sn), WithoutLeadingZeros(ci->sn)))
        return false;
    const std::string _CERTIFICATE_INFO_::*fields[] = {&_CERTIFICATE_INFO_::CN, &_CERTIFICATE_INFO_::C,
                                                       &_CERTIFICATE_INFO_::E, &_CERTIFICATE_INFO_::O,
                                                       &_CERTIFICATE_INFO_::OU};
    // The record's fields hold names as listed (NameText); a query is read
    // the same way, so it matches a name with a zero byte only in whole,
    // whether the page typed the zero byte or the listed \x00.
    for (auto f : fields)
        if (!(ci->*f).empty() && !caseinsensecompare(this->*f, NameText(ci->*f))) return false;
    return true;
}
