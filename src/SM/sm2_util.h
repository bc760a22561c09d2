#pragma once
// The owning handles the SM2 units use, under the names they know them by
// (the handles themselves are SM/ossl_ptr.h's).

#include "SM/ossl_ptr.h"

namespace sm {
namespace detail {

using ossl::BnCtxPtr;
using ossl::BnPtr;
using ossl::EcKeyPtr;
using ossl::SecretBnPtr;
using GroupPtr = ossl::EcGroupPtr;
using MdCtxPtr = ossl::EvpMdCtxPtr;
using PkeyPtr = ossl::EvpPkeyPtr;
using PointPtr = ossl::EcPointPtr;
using SecretPointPtr = ossl::SecretEcPointPtr;

}  // namespace detail
}  // namespace sm
