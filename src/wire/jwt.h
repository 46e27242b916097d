#pragma once

// JSON Web Tokens: HS256-signed and unsigned ("alg": "none", which the Firestore
// emulator accepts as the caller's identity).
//
//   encodeJwt(header, claims, key)    header "alg" decides: "HS256" signs with `key`
//                                     (which must not be empty), "none" gives
//                                     "<header>.<claims>." with the trailing dot
//   encodeHs256Jwt(claims, key)       with the header {"alg":"HS256","typ":"JWT"}
//   encodeUnsignedJwt(claims)         with the header {"alg":"none","typ":"JWT"}
//                                     (claims that are no object: TypeError)
//   decodeJwt(token)                  header and claims WITHOUT checking the signature
//                                     (a client reading its own token's exp and sub)
//   verifyJwt(token, key, now)        HS256 only: signature (constant-time comparison)
//                                     and "exp" (required, seconds since the epoch; the
//                                     token is expired from that second on)
//
// Segments are base64url without padding. Malformed tokens give a JwtError, never an
// exception or a crash.

#include "support/date_time.h"
#include "support/json.h"
#include "wire/result.h"

#include <QByteArray>
#include <QByteArrayView>

#include <optional>
#include <string>
#include <string_view>

namespace velmora::wire {

enum class JwtErrorKind {
    malformed,            // not three segments of base64url JSON objects
    unsupportedAlgorithm, // "alg" other than the one required
    badSignature,
    missingExpiry,
    expired,
    missingKey,           // encoding HS256 with an empty key
};

struct JwtError {
    JwtErrorKind kind = JwtErrorKind::malformed;
    std::string message;
};

struct DecodedJwt {
    Json header;
    Json claims;
    std::string signingInput; // "<header>.<claims>" as received
    QByteArray signature;     // decoded; empty for an unsigned token
};

std::string base64UrlEncode(QByteArrayView data);
// Strict: only the base64url alphabet, no padding, no impossible length.
std::optional<QByteArray> base64UrlDecode(std::string_view text);

Result<std::string, JwtError> encodeJwt(const Json& header, const Json& claims,
                                        QByteArrayView key = {});
Result<std::string, JwtError> encodeHs256Jwt(const Json& claims, QByteArrayView key);
std::string encodeUnsignedJwt(const Json& claims);

Result<DecodedJwt, JwtError> decodeJwt(std::string_view token);
Result<DecodedJwt, JwtError> verifyJwt(std::string_view token, QByteArrayView key, DateTime now);

// Equal texts in time that depends on the length only.
bool constantTimeEqual(QByteArrayView a, QByteArrayView b);

} // namespace velmora::wire
