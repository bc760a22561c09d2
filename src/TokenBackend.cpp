#include "TokenBackend.h"

#include "Pkcs11Backend.h"
#include "SkfBackend.h"

namespace {

// The provider types a page names when it opens a library.
constexpr int kSkf = 3;
constexpr int kPkcs11 = 4;

}  // namespace

// The one place that asks which kind of token a provider is.
std::unique_ptr<TokenBackend> MakeTokenBackend(int itype) {
    switch (itype) {
    case kSkf:
        return std::make_unique<SkfTokenBackend>();
    case kPkcs11:
        return std::make_unique<Pkcs11TokenBackend>();
    default:
        return nullptr;
    }
}
