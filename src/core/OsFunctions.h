#pragma once
// Summaries and classification of DER certificates, and small byte helpers.

#include "core/CertificateInfo.h"

#include <openssl/asn1.h>

#include <cstddef>

#include <string>

// A name attribute's value as it is listed and matched: each zero byte
// becomes the four characters \x00 and every other byte stays as it is, so a
// name never shows as, or matches, the part before a zero byte in it.
std::string NameText(const std::string& value);
// The text of a name attribute's value as UTF-8: UTF8String checked,
// BMPString read as UCS-2 and UniversalString as UCS-4 (both big-endian),
// T61String, PrintableString, IA5String, VisibleString and NumericString one
// byte per character (Latin-1). Ill-formed UTF-8, a surrogate, a code point
// above U+10FFFF and a cut-off last character each become U+FFFD; a value
// of any other type (not a character string) gives "". The result is always
// valid UTF-8; a U+0000 in it stays a zero byte (see NameText).
std::string NameEntryText(const ASN1_STRING* value);
// `bytes` with every byte that does not begin a well-formed UTF-8 sequence
// replaced by U+FFFD.
std::string ValidUtf8(const std::string& bytes);
// The longest prefix of the UTF-8 `text` of at most maxBytes bytes that
// ends on a character boundary.
std::string CutUtf8(const std::string& text, size_t maxBytes);
// Fills sn, CN, C, E, O, OU from the DER certificate: each field from the
// first entry of its kind, as NameEntryText cut to 2047 bytes on a character
// boundary, then NameText; always true (a record is left unchanged when
// strder does not decode).
bool GetInfoEx(certificate_info_t* p, std::string& strder);
// The certificate's subject on one line, its attributes in certificate order
// as "C=CN, O=Example, CN=Name": short names, values in UTF-8, and ",", "+",
// quotes, backslashes, angle brackets, ";" and control characters escaped
// with a backslash so that no value can pass for another attribute. "" when
// der is no certificate.
std::string SubjectLine(const std::string& der);
// True for a certificate whose key is id-ecPublicKey on the SM2 curve, named
// by its identifier or given as explicit parameters equal to the curve's.
bool isgmcert(std::string& strcert0);
// The certificate's SubjectPublicKeyInfo in DER, or "".
std::string GetPubkey(std::string cert);
// Equality ignoring the case of ASCII letters.
bool caseinsensecompare(std::string strsrc, std::string strdes);
bool caseinsensecomparea(std::string strsrc, std::string strdes);
// Reverses ilen bytes starting istart bytes after src (nothing unless
// src is set, istart >= 0, ilen > 0 and istart < ilen).
void reversebyte(unsigned char* src, int istart, int ilen);
