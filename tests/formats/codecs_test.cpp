// Base64, PEM framing and hexadecimal. The crypto library's own Base64 block
// encoder and PEM writer serve as independent references where they apply.
#include "core/base64.h"
#include "core/codec.h"
#include "core/hexcode.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Deterministic pseudo-random bytes: the same n and seed always give the same string, so failures
// repeat. Each byte is the low eight bits of one Mersenne Twister output.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) {
        c = static_cast<char>(gen() & 0xFF);
    }
    return s;
}

// All 256 byte values in ascending order, 0x00 first and 0xFF last.
std::string allByteValues() {
    std::string s;
    for (int i = 0; i < 256; ++i) {
        s.push_back(static_cast<char>(i));
    }
    return s;
}

// EVP_EncodeBlock writes unbroken Base64 with padding.
std::string libraryBase64(const std::string& in) {
    // Four characters for each started group of three bytes, plus one for the terminating zero
    // that EVP_EncodeBlock writes; for 4 bytes that is 4 * 2 + 1 = 9.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    // The returned count excludes the terminating zero, so resizing drops it.
    out.resize(static_cast<size_t>(n));
    return out;
}

// PEM_write_bio ends the END line with a line feed; ours does not.
std::string libraryPem(const std::string& data, const std::string& tag) {
    // The memory BIO collects the PEM text, and unique_ptr frees it on every return path.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || PEM_write_bio(bio.get(), tag.c_str(), "", reinterpret_cast<const unsigned char*>(data.data()),
                              static_cast<long>(data.size())) <= 0) {
        // A marker that can never equal real PEM output, so any comparison against it fails
        // visibly.
        return "write failed";
    }
    char* p = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &p);
    // The pointer refers into the BIO's buffer; the string copies the bytes before the BIO is
    // freed.
    return std::string(p, static_cast<size_t>(n));
}

struct Base64Case {
    std::string bytes;
    std::string text;
};

// "a", "ab", "abc" cover the three group lengths; the rest are the RFC 4648
// section 10 vectors and bytes that use the top and bottom of the alphabet.
const std::vector<Base64Case> kBase64Cases = {
    {"", ""},
    {"a", "YQ=="},
    {"ab", "YWI="},
    {"abc", "YWJj"},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {std::string("\x00", 1), "AA=="},
    {std::string("\x00\x00\x00", 3), "AAAA"},
    {"\xFF\xFF\xFF", "////"},
    {"\xFB\xEF\xBE", "++++"},
    {"\x03\xE0", "A+A="},
};

// Each vector is checked three ways: Base64 encoding, the ICodec entry point, which must give the
// same text, and decoding back.
TEST(Base64, EncodesAndDecodesKnownVectors) {
    for (const auto& c : kBase64Cases) {
        SCOPED_TRACE("text " + c.text);
        EXPECT_EQ(Base64::encode64(c.bytes), c.text);
        EXPECT_EQ(ICodec::encode(c.bytes), c.text);
        EXPECT_EQ(Base64::decode64(c.text), c.bytes);
    }
}

// Every input length from 0 to 256 bytes is tried, so each remainder modulo 3 occurs many times,
// and each is compared with the library encoder before decoding back.
TEST(Base64, MatchesLibraryEncoderAndRoundTripsEveryLength) {
    const std::string all = allByteValues();
    for (size_t n = 0; n <= all.size(); ++n) {
        SCOPED_TRACE(n);
        // For n = 1 this takes only 0xFF; for n = 256 it is the whole string.
        const std::string in = all.substr(all.size() - n);  // high bytes first, so short inputs are not all zero
        const std::string text = Base64::encode64(in);
        // ASSERT rather than EXPECT ends the test at the first failing length instead of reporting
        // every later one too.
        ASSERT_EQ(text, libraryBase64(in));
        ASSERT_EQ(Base64::decode64(text), in);
    }
}

TEST(Base64, LongInputHasNoLineBreaksAndRoundTrips) {
    // 3 * 1024 + 1 = 3073 bytes leave one byte in the last group, so the text ends in "=="; 3075 /
    // 3 = 1025 groups give 4100 characters.
    const std::string in = randomBytes(3 * 1024 + 1, 7);
    const std::string text = Base64::encode64(in);
    EXPECT_EQ(text.size(), 4 * ((in.size() + 2) / 3));
    // A line-wrapping encoder would put CR or LF somewhere in 4100 characters; none may appear.
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(text, libraryBase64(in));
    EXPECT_EQ(Base64::decode64(text), in);
}

struct DecodeCase {
    const char* why;
    std::string text;
    std::string bytes;
};

// Padding ends decoding, characters outside the alphabet are skipped, and an incomplete trailing
// group yields only the whole bytes its characters fill: "ZA" carries 12 bits, one byte, and a
// lone "Z" carries 6 bits, none.
TEST(Base64, DecodesIrregularText) {
    const std::vector<DecodeCase> cases = {
        // "=" ends the data wherever it stands.
        {"= third, more groups follow", "YQ==YWJj", "a"},
        {"= fourth, more groups follow", "YWI=YWJj", "ab"},
        {"single = in third position", "YQ=", "a"},
        {"= at the start", "=YWJj", ""},
        {"= first of a later group", "YWJj=WJj", "abc"},
        {"= second of a later group", "YWJjZ=Jj", "abc"},
        // Characters outside the alphabet are skipped.
        {"line feeds between groups", "YWJj\nZGVm\n", "abcdef"},
        {"line break inside a group", "YW\r\nJj", "abc"},
        {"blanks and tabs", " Y W\tJ j ", "abc"},
        {"other punctuation", "Y*W-J_j", "abc"},
        {"high bytes", "\xC3YWJj\xFF", "abc"},
        {"only outside characters", "\r\n\t -_*", ""},
        {"embedded zero byte", std::string("YW\0Jj", 5), "abc"},
        // Tails that are not a whole group.
        {"one character", "Y", ""},
        {"one character after a group", "YWJjZ", "abc"},
        {"two characters after a group", "YWJjZA", "abcd"},
        {"three characters after a group", "YWJjZGU", "abcde"},
        {"lone character after a break", "YWJj\nZ", "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(Base64::decode64(c.text), c.bytes);
    }
}

// The library's PEM writer wraps the body with line feeds: 200 bytes become 268 characters over
// five lines, and decode64 must skip every break.
TEST(Base64, DecodesTextWrappedIntoLines) {
    const std::string in = randomBytes(200, 11);
    std::string wrapped = libraryPem(in, "X");
    // The body between the BEGIN and END lines, line breaks included.
    const size_t begin = wrapped.find('\n') + 1;
    const size_t end = wrapped.find("-----END");
    // The ASSERT guards the substr below, whose length would be meaningless with npos.
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(Base64::decode64(wrapped.substr(begin, end - begin)), in);
}

TEST(Pem, FramesBodyInLinesOf64) {
    const std::string tag = "CERTIFICATE REQUEST";
    const std::string begin = "-----BEGIN CERTIFICATE REQUEST-----\n";
    const std::string end = "-----END CERTIFICATE REQUEST-----";

    // Empty data gives no body line at all: the BEGIN line's feed is followed directly by the END
    // line.
    EXPECT_EQ(ICodec::pemencode("", tag), begin + end);

    // 48 bytes are 16 groups of four characters, one full line, which still ends with its own line
    // feed.
    const std::string one = randomBytes(48, 1);  // exactly 64 characters
    EXPECT_EQ(ICodec::pemencode(one, tag), begin + Base64::encode64(one) + "\n" + end);

    // 49 bytes need a 17th group, 68 characters, so the second line holds only the last 4.
    const std::string two = randomBytes(49, 2);  // 64 + 4 characters
    const std::string body = Base64::encode64(two);
    ASSERT_EQ(body.size(), 68u);
    EXPECT_EQ(ICodec::pemencode(two, tag), begin + body.substr(0, 64) + "\n" + body.substr(64) + "\n" + end);
}

TEST(Pem, MatchesLibraryWriterExceptFinalLineFeed) {
    // Sizes around 48 and 96 bytes, where the body fills exactly one or two 64-character lines,
    // plus a long input of many lines; each size is also its own random seed.
    for (size_t n : {1u, 2u, 3u, 47u, 48u, 49u, 95u, 96u, 97u, 1000u}) {
        SCOPED_TRACE(n);
        const std::string data = randomBytes(n, static_cast<unsigned>(n));
        const std::string pem = ICodec::pemencode(data, "TEST");
        EXPECT_EQ(pem + "\n", libraryPem(data, "TEST"));
        // back() is defined here because the frame lines keep pem non-empty.
        EXPECT_NE(pem.back(), '\n');
    }
}

struct HexCase {
    std::string bytes;
    std::string upper;
    std::string lower;
};

// Upper and lower case outputs must decode to the same bytes; the all-byte round trip below covers
// every digit pair in both cases.
TEST(HexCode, EncodesBothCasesAndDecodesEither) {
    const std::vector<HexCase> cases = {
        {"", "", ""},
        {std::string("\x00\xAB", 2), "00AB", "00ab"},
        {"\x01\x23\x45\x67\x89\xAB\xCD\xEF", "0123456789ABCDEF", "0123456789abcdef"},
        {"\xFF\x10", "FF10", "ff10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.upper);
        EXPECT_EQ(HexCode::encode(c.bytes, true), c.upper);
        EXPECT_EQ(HexCode::encode(c.bytes, false), c.lower);
        EXPECT_EQ(HexCode::decode(c.upper), c.bytes);
        EXPECT_EQ(HexCode::decode(c.lower), c.bytes);
    }
    const std::string all = allByteValues();
    EXPECT_EQ(HexCode::decode(HexCode::encode(all, true)), all);
    EXPECT_EQ(HexCode::decode(HexCode::encode(all, false)), all);
}

// Decoding works on pairs; a lone final character has no partner and is dropped, which is why "f"
// gives nothing.
TEST(HexCode, DecodesIrregularText) {
    const std::vector<DecodeCase> cases = {
        {"trailing single digit ignored", "00ABf", std::string("\x00\xAB", 2)},
        {"single digit only", "f", ""},
        {"mixed case pair", "aB", "\xAB"},
        // A non-digit is folded in by its own code: 'z' is 0x7A, so
        // (0x7A << 4 | 0x7A) & 0xFF = 0xFA; 'g' is 0x67: (0x0 << 4 | 0x67).
        {"non-digits", "zz", "\xFA"},
        {"non-digit second", "0g", "\x67"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(HexCode::decode(c.text), c.bytes);
    }
}

// hex2val returns 0 to 15 for hex digits in either case and otherwise the character's own code
// read as unsigned, so '\xFF' gives 255 rather than a negative value.
TEST(HexCode, Hex2valOfDigitsAndOtherCharacters) {
    const struct {
        char ch;
        int value;
    } cases[] = {
        {'0', 0},
        {'9', 9},
        {'a', 10},
        {'f', 15},
        {'A', 10},
        {'F', 15},
        // Neighbours of the digit ranges are not digits.
        {'/', '/'},
        {':', ':'},
        {'@', '@'},
        {'G', 'G'},
        {'`', '`'},
        {'g', 'g'},
        {' ', 32},
        {'\0', 0},
        {'\xFF', 255},
    };
    for (const auto& c : cases) {
        // The double cast prints the character as a number from 0 to 255, keeping '\0' and '\xFF'
        // readable in the trace.
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.ch)));
        EXPECT_EQ(HexCode::hex2val(c.ch), c.value);
    }
}

}  // namespace
