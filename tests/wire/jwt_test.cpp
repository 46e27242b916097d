/*
 * Tests base64url coding and the JWT helpers. encodeJwt and encodeHs256Jwt build
 * header.claims.signature tokens, and encodeUnsignedJwt builds alg none tokens with an empty
 * signature. decodeJwt splits and parses a token without checking it, while verifyJwt also checks
 * the HS256 signature against a key and the exp claim against a given time. Each refusal carries a
 * JwtErrorKind, and the tests pin which kind every bad input gets.
 */
#include "wire/jwt.h"

#include <gtest/gtest.h>

namespace velmora::wire {
namespace {

const QByteArray kKey = QByteArrayLiteral("test-signing-key");
// kNow and kNowSeconds are the same instant in microseconds and in seconds, so exp values built
// from kNowSeconds line up with the time passed to verifyJwt.
const DateTime kNow = DateTime::fromMicrosecondsSinceEpoch(1'797'400'000'000'000, true);
constexpr std::int64_t kNowSeconds = 1'797'400'000;

Json claims(std::int64_t exp)
{
    // The same exp always gives an equal object, which lets the round trip compare the verified
    // claims with a fresh call.
    return Json{{"sub", "uid-1"}, {"user_id", "uid-1"}, {"iat", exp - 3600}, {"exp", exp}};
}

TEST(Base64Url, EncodesWithoutPaddingAndDecodesStrictly)
{
    struct Case {
        QByteArray bytes;
        const char* text;
    };
    // Lengths 0 to 3 cover each unpadded tail: one byte gives two characters, two bytes give three
    // and three bytes give four. The last case's bytes would need + and / in standard base64, and
    // base64url writes those as - and _.
    const Case cases[] = {
        {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64UrlEncode(c.bytes), c.text);
        EXPECT_EQ(base64UrlDecode(c.text), c.bytes) << c.text;
    }
    // Refused inputs: = padding, a lone character that cannot hold a byte, characters outside the
    // alphabet, the standard + and /, Zh (whose unused low bits are not zero) and an inner space.
    for (const char* bad : {"Zg==", "Z", "Zm9v!", "+/8", "Zh", "Zm9 v"})
        EXPECT_FALSE(base64UrlDecode(bad).has_value()) << bad;
}

TEST(Jwt, Hs256MatchesAWidelyPublishedToken)
{
    const Json header = Json::parse(R"({"alg":"HS256","typ":"JWT"})");
    const Json payload = Json::parse(R"({"sub":"1234567890","name":"John Doe","iat":1516239022})");
    const auto token = encodeJwt(header, payload, QByteArrayLiteral("your-256-bit-secret"));
    ASSERT_TRUE(token.ok());
    // The whole token is compared, so the header and claims must serialize byte for byte as
    // parsed, and the HMAC-SHA256 signature must match.
    EXPECT_EQ(*token, "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
                      "eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ."
                      "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c");
}

TEST(Jwt, SignedRoundTrip)
{
    const auto token = encodeHs256Jwt(claims(kNowSeconds + 3600), kKey);
    ASSERT_TRUE(token.ok());
    const auto verified = verifyJwt(*token, kKey, kNow);
    ASSERT_TRUE(verified.ok()) << verified.error().message;
    EXPECT_EQ(verified->claims, claims(kNowSeconds + 3600));
    EXPECT_EQ(verified->header.at("alg"), "HS256");

    const auto decoded = decodeJwt(*token);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->claims.at("sub"), "uid-1");
    // 32 bytes is the size of an HMAC-SHA256 output.
    EXPECT_EQ(decoded->signature.size(), 32);
}

TEST(Jwt, UnsignedTokensHaveATrailingDotAndDecode)
{
    const std::string token = encodeUnsignedJwt(Json{{"sub", "uid-2"}, {"exp", kNowSeconds + 60}});
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(token.back(), '.');
    const auto decoded = decodeJwt(token);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_EQ(decoded->header.at("alg"), "none");
    EXPECT_EQ(decoded->claims.at("sub"), "uid-2");
    EXPECT_TRUE(decoded->signature.isEmpty());
    // encodeJwt accepts having no key when the header says alg none.
    EXPECT_EQ(encodeJwt(Json{{"alg", "none"}}, Json{{"sub", "x"}}).value().back(), '.');
}

TEST(Jwt, VerificationRefusals)
{
    const std::string good = encodeHs256Jwt(claims(kNowSeconds + 3600), kKey).value();
    const auto dot2 = good.rfind('.');
    // A 32-byte signature takes 43 characters, and the last of them carries four data bits and two
    // unused ones. A and Q both leave the unused bits zero, so the flipped token still decodes and
    // fails on its signature rather than as malformed.
    const auto flipLast = [](std::string s) {
        s.back() = s.back() == 'A' ? 'Q' : 'A';
        return s;
    };
    // otherClaims keeps the original header and signature but swaps in different claims, which
    // that signature does not cover.
    std::string otherClaims = good;
    {
        const auto dot1 = good.find('.');
        const Json forged{{"sub", "admin"}, {"exp", kNowSeconds + 3600}};
        otherClaims = good.substr(0, dot1) + "." + base64UrlEncode(QByteArray::fromStdString(forged.dump())) +
                      good.substr(dot2);
    }
    struct Case {
        const char* name;
        std::string token;
        QByteArray key;
        DateTime now;
        JwtErrorKind kind;
    };
    // Cutting three characters leaves 40, a length that still decodes (to 30 bytes), so the token
    // reaches the signature check. An exp equal to now counts as expired, while one second later
    // passes, as checked after the loop. A text exp is treated like a missing one.
    const Case cases[] = {
        {"tampered signature", flipLast(good), kKey, kNow, JwtErrorKind::badSignature},
        {"tampered claims", otherClaims, kKey, kNow, JwtErrorKind::badSignature},
        {"truncated signature", good.substr(0, good.size() - 3), kKey, kNow, JwtErrorKind::badSignature},
        {"no signature", good.substr(0, dot2 + 1), kKey, kNow, JwtErrorKind::badSignature},
        {"other key", good, "another-key", kNow, JwtErrorKind::badSignature},
        {"unsigned token", encodeUnsignedJwt(claims(kNowSeconds + 3600)), kKey, kNow,
         JwtErrorKind::unsupportedAlgorithm},
        {"empty key", good, {}, kNow, JwtErrorKind::missingKey},
        {"expired exactly now", encodeHs256Jwt(claims(kNowSeconds), kKey).value(), kKey, kNow,
         JwtErrorKind::expired},
        {"expired long ago", good, kKey, kNow + std::chrono::hours(2), JwtErrorKind::expired},
        {"no exp", encodeHs256Jwt(Json{{"sub", "u"}}, kKey).value(), kKey, kNow, JwtErrorKind::missingExpiry},
        {"text exp", encodeHs256Jwt(Json{{"sub", "u"}, {"exp", "soon"}}, kKey).value(), kKey, kNow,
         JwtErrorKind::missingExpiry},
        {"garbage", "not a token", kKey, kNow, JwtErrorKind::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = verifyJwt(c.token, c.key, c.now);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
    }
    // One second before expiry it still passes.
    EXPECT_TRUE(verifyJwt(encodeHs256Jwt(claims(kNowSeconds + 1), kKey).value(), kKey, kNow).ok());
}

TEST(Jwt, MalformedTokensAreRefusedWithoutCrashing)
{
    const std::string header = base64UrlEncode(QByteArrayLiteral(R"({"alg":"HS256"})"));
    const std::string body = base64UrlEncode(QByteArrayLiteral(R"({"sub":"u"})"));
    // Each of these is refused for its shape alone: too few or too many dot-separated parts, empty
    // parts, or a header that is not base64url.
    const char* cases[] = {
        "",
        ".",
        "..",
        "abc",
        "a.b",
        "a.b.c.d",
        "!!!.e30.",
    };
    for (const char* token : cases) {
        const auto result = decodeJwt(token);
        ASSERT_FALSE(result.ok()) << token;
        EXPECT_EQ(result.error().kind, JwtErrorKind::malformed);
        EXPECT_FALSE(result.error().message.empty());
    }
    // These split into three parts and fail later: at base64url decoding, at JSON parsing, when
    // the header or claims are not an object, or at a size cap that 100 KiB of claims exceeds.
    const std::string built[] = {
        header + "." + body + ".***",                                              // signature not base64url
        header + "=." + body + ".",                                                // padding
        base64UrlEncode(QByteArrayLiteral("[1,2]")) + "." + body + ".",           // header no object
        header + "." + base64UrlEncode(QByteArrayLiteral("{\"sub\":")) + ".",     // claims no JSON
        header + "." + base64UrlEncode(QByteArrayLiteral("\"text\"")) + ".",      // claims no object
        header + "." + base64UrlEncode(QByteArray("\xff\xfe{}", 4)) + ".",        // not UTF-8 JSON
        header + "." + std::string(100 * 1024, 'A') + ".",                        // oversized
    };
    for (const auto& token : built) {
        const auto result = decodeJwt(token);
        ASSERT_FALSE(result.ok()) << token.substr(0, 60);
        EXPECT_EQ(result.error().kind, JwtErrorKind::malformed);
    }
}

TEST(Jwt, EncodingRefusals)
{
    // The header must name HS256 or none. RS256 and a header with no alg both give
    // unsupportedAlgorithm, while claims that are not an object are malformed even in an unsigned
    // token.
    EXPECT_EQ(encodeJwt(Json{{"alg", "RS256"}}, claims(1), kKey).error().kind, JwtErrorKind::unsupportedAlgorithm);
    EXPECT_EQ(encodeJwt(Json{{"typ", "JWT"}}, claims(1), kKey).error().kind, JwtErrorKind::unsupportedAlgorithm);
    EXPECT_EQ(encodeJwt(Json{{"alg", "HS256"}}, claims(1), {}).error().kind, JwtErrorKind::missingKey);
    EXPECT_EQ(encodeJwt(Json{{"alg", "none"}}, Json::array()).error().kind, JwtErrorKind::malformed);
}

} // namespace
} // namespace velmora::wire
