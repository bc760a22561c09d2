/*
 * GetTranslate picks a conversion from the stored code page each time it runs. The GB2312 path
 * goes through u2g and code_convert, which open and close an iconv descriptor on every call and
 * report -1 on any failure. GetTranslate turns that failure into an empty string.
 */
#include "core/CodePage.h"

#include "core/codec.h"

#include <iconv.h>

#include <cstring>
#include <vector>

int CodePage::g_nCodePage = CodePage::kDefault;

namespace {
// GB2312 output capacity: a translation that needs more is refused rather
// than cut, since a cut message would be signed as if it were whole.
constexpr size_t kGbBufferSize = 4096;
}  // namespace

int CodePage::Get() {
    return g_nCodePage;
}

void CodePage::Set(int codePage) {
    g_nCodePage = codePage;
}

std::string CodePage::GetTranslate(const std::string& text) {
    const int cp = g_nCodePage;
    if (cp <= 0) {
        std::wstring wide;
        if (!ICodec::utf82unicode(text, wide)) {
            return std::string();
        }
        std::string out;
        // Two bytes per character, low byte first: U+4E2D gives 0x2D, then 0x4E.
        out.reserve(wide.size() * 2);
        for (wchar_t wc : wide) {
            const auto v = static_cast<unsigned long>(wc);
            out.push_back(static_cast<char>(v & 0xFF));
            out.push_back(static_cast<char>((v >> 8) & 0xFF));
        }
        return out;
    }
    if (cp == 963) {
        std::vector<char> buf(kGbBufferSize, 0);
        // Passing one byte less than the buffer keeps a zero at its end. Output longer than 4095
        // bytes makes iconv stop with input left over, so code_convert returns -1 and the result
        // is empty.
        const int n = u2g(text.data(), text.size(), buf.data(), kGbBufferSize - 1);
        if (n <= 0) {
            return std::string();
        }
        return std::string(buf.data(), static_cast<size_t>(n));
    }
    return text;
}

int code_convert(const char* from, const char* to, const char* in, size_t inlen, char* out, size_t outlen) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return -1;
    }
    // The zeroed buffer leaves the output zero-terminated whenever it does not fill the buffer.
    std::memset(out, 0, outlen);
    // iconv takes a non-const input pointer; give it a copy.
    std::vector<char> src(in, in + inlen);
    char* pin = src.data();
    size_t inleft = inlen;
    char* pout = out;
    size_t outleft = outlen;
    // With no input, the null input pointer only resets the conversion state, so the call writes 0
    // bytes and GetTranslate gives an empty string.
    const size_t rc = iconv(cd, inlen ? &pin : nullptr, &inleft, &pout, &outleft);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1) || inleft != 0) {
        return -1;
    }
    return static_cast<int>(outlen - outleft);
}

int u2g(const char* in, size_t inlen, char* out, size_t outlen) {
    return code_convert("utf-8", "gb2312", in, inlen, out, outlen);
}

int g2u(const char* in, size_t inlen, char* out, size_t outlen) {
    return code_convert("gb2312", "utf-8", in, inlen, out, outlen);
}
