/*
 * Builds, splits and checks compact JSON Web Tokens on top of a strict base64url codec. Encoding
 * turns the header and claims into base64url JSON segments and, for HS256, appends an HMAC-SHA256
 * of "<header>.<claims>". Decoding splits the text at exactly two dots, parses both JSON segments
 * and decodes the signature, keeping the received signing text. verifyJwt runs decodeJwt first,
 * then checks the algorithm, the key, the signature and lastly the expiry, returning the first
 * failure as a JwtError.
 */
#include "wire/jwt.h"

#include "support/errors.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

#include <array>
#include <cmath>

namespace velmora::wire {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Tokens carry a handful of claims; anything far larger is refused before decoding.
constexpr std::size_t kMaxTokenBytes = 64 * 1024;

JwtError error(JwtErrorKind kind, std::string message)
{
    return JwtError{kind, std::move(message)};
}

// Maps each of the 256 byte values to its index in kAlphabet, or to -1 for bytes outside it, so
// decoding refuses any foreign byte with one lookup.
std::array<int, 256> decodeTable()
{
    std::array<int, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
    return table;
}

// HMAC-SHA256 of the signing input under `key`, as 32 raw bytes; encodeJwt base64url-encodes it,
// verifyJwt compares it raw.
QByteArray hs256(QByteArrayView signingInput, QByteArrayView key)
{
    return QMessageAuthenticationCode::hash(signingInput.toByteArray(), key.toByteArray(),
                                            QCryptographicHash::Sha256);
}

std::string jsonSegment(const Json& value)
{
    const std::string text = value.dump();
    return base64UrlEncode(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
}

Result<Json, JwtError> objectSegment(std::string_view segment, const char* what)
{
    const auto bytes = base64UrlDecode(segment);
    if (!bytes)
        return error(JwtErrorKind::malformed, std::string("JWT ") + what + " is not base64url");
    // Parses without exceptions: text that is not JSON gives a discarded value, and JSON that is
    // no object (an array, a number) is refused as well.
    Json value = Json::parse(bytes->constBegin(), bytes->constEnd(), nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return error(JwtErrorKind::malformed, std::string("JWT ") + what + " is not a JSON object");
    return value;
}

} // namespace

std::string base64UrlEncode(QByteArrayView data)
{
    return data.toByteArray()
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

std::optional<QByteArray> base64UrlDecode(std::string_view text)
{
    static const std::array<int, 256> table = decodeTable();
    // A single leftover character carries 6 bits, too few for a byte, so a length of 4n+1 matches
    // no byte string; 4n+2 and 4n+3 end with one or two bytes.
    if (text.size() % 4 == 1)
        return std::nullopt;
    QByteArray out;
    out.reserve(static_cast<qsizetype>(text.size() * 3 / 4));
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char ch : text) {
        const int v = table[static_cast<unsigned char>(ch)];
        if (v < 0)
            return std::nullopt;
        // Bits gather at the bottom of buffer; higher bits were already emitted, so only the low
        // `bits` still matter. Example: "QQ" gives 12 bits, one byte 0x41, then four zero bits.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.append(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    // Left-over bits of the last character must be zero (one encoding per byte string).
    if ((buffer & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return out;
}

bool constantTimeEqual(QByteArrayView a, QByteArrayView b)
{
    // Different sizes return at once; equal sizes are compared with no early exit, by OR-ing the
    // XOR of every byte pair.
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

Result<std::string, JwtError> encodeJwt(const Json& header, const Json& claims, QByteArrayView key)
{
    if (!header.is_object() || !claims.is_object())
        return error(JwtErrorKind::malformed, "JWT header and claims must be JSON objects");
    const auto alg = header.find("alg");
    if (alg == header.end() || !alg->is_string())
        return error(JwtErrorKind::unsupportedAlgorithm, "JWT header has no \"alg\"");
    const std::string& name = alg->get_ref<const std::string&>();
    // Built before the algorithm is checked, because "none" returns it directly with a trailing
    // dot and an empty signature.
    std::string signingInput = jsonSegment(header) + "." + jsonSegment(claims);
    if (name == "none")
        return signingInput + ".";
    if (name != "HS256")
        return error(JwtErrorKind::unsupportedAlgorithm, "JWT algorithm \"" + name +
                                                             "\" is not supported (HS256 or none)");
    if (key.isEmpty())
        return error(JwtErrorKind::missingKey, "HS256 needs a non-empty key");
    const QByteArray signature = hs256(
        QByteArrayView(signingInput.data(), static_cast<qsizetype>(signingInput.size())), key);
    return signingInput + "." + base64UrlEncode(signature);
}

Result<std::string, JwtError> encodeHs256Jwt(const Json& claims, QByteArrayView key)
{
    return encodeJwt(Json{{"alg", "HS256"}, {"typ", "JWT"}}, claims, key);
}

std::string encodeUnsignedJwt(const Json& claims)
{
    if (!claims.is_object())
        throw TypeError("JWT claims must be a JSON object, not " + json::kindName(claims));
    const Json header{{"alg", "none"}, {"typ", "JWT"}};
    return jsonSegment(header) + "." + jsonSegment(claims) + ".";
}

Result<DecodedJwt, JwtError> decodeJwt(std::string_view token)
{
    // The size cap comes before any scanning, so an oversized token costs no base64 or JSON work.
    if (token.size() > kMaxTokenBytes)
        return error(JwtErrorKind::malformed, "JWT longer than " + std::to_string(kMaxTokenBytes) + " bytes");
    const std::size_t dot1 = token.find('.');
    // dot2 stays npos when there is no first dot; a third dot fails too, so "a.b" and "a.b.c.d"
    // are both malformed.
    const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
        return error(JwtErrorKind::malformed, "JWT must have three segments separated by dots");
    auto header = objectSegment(token.substr(0, dot1), "header");
    if (!header)
        return header.error();
    auto claims = objectSegment(token.substr(dot1 + 1, dot2 - dot1 - 1), "claims");
    if (!claims)
        return claims.error();
    // An empty third segment decodes to an empty signature, which is how an unsigned "a.b." token
    // comes through.
    auto signature = base64UrlDecode(token.substr(dot2 + 1));
    if (!signature)
        return error(JwtErrorKind::malformed, "JWT signature is not base64url");
    // signingInput is the received text up to the second dot, not a re-serialization of the parsed
    // JSON, so verification hashes exactly the bytes that were signed.
    return DecodedJwt{std::move(*header), std::move(*claims), std::string(token.substr(0, dot2)),
                      std::move(*signature)};
}

Result<DecodedJwt, JwtError> verifyJwt(std::string_view token, QByteArrayView key, DateTime now)
{
    auto decoded = decodeJwt(token);
    if (!decoded)
        return decoded;
    const auto alg = decoded->header.find("alg");
    // Only HS256 passes, so an unsigned token or one naming another algorithm fails before the key
    // or signature is looked at.
    if (alg == decoded->header.end() || !alg->is_string() || alg->get<std::string>() != "HS256")
        return error(JwtErrorKind::unsupportedAlgorithm, "JWT is not signed with HS256");
    if (key.isEmpty())
        return error(JwtErrorKind::missingKey, "HS256 verification needs a non-empty key");
    const std::string& input = decoded->signingInput;
    const QByteArray expected =
        hs256(QByteArrayView(input.data(), static_cast<qsizetype>(input.size())), key);
    if (!constantTimeEqual(expected, decoded->signature))
        return error(JwtErrorKind::badSignature, "JWT signature does not match");
    // Expiry is checked only after the signature matched, so a token with a wrong signature
    // reports badSignature even when it has also expired.
    const auto exp = decoded->claims.find("exp");
    if (exp == decoded->claims.end() || !exp->is_number())
        return error(JwtErrorKind::missingExpiry, "JWT has no numeric \"exp\" claim");
    const double expSeconds = exp->get<double>();
    const double nowSeconds = static_cast<double>(now.microsecondsSinceEpoch()) / 1e6;
    // Expired from the second of exp on: with exp 1000, a now of 999.5 passes and 1000.0 fails.
    if (!(nowSeconds < expSeconds))
        return error(JwtErrorKind::expired, "JWT expired");
    return decoded;
}

} // namespace velmora::wire
