/*
 * Tests NTP timestamp conversion and the SNTP client and server helpers built on it. An
 * NtpTimestamp holds whole seconds in its upper 32 bits and a binary fraction in its lower 32, and
 * conversion maps the seconds onto eras so that times past early 2036 wrap to small values. The
 * SntpExchange fixture models one exchange with t0 (client send), t1 (server receive), t2 (server
 * send) and t3 (client receive). buildSntpRequest makes the request, buildSntpReply answers its
 * packet, and parseSntpPacket and serializeSntpPacket let a test alter a reply. checkSntpReply
 * checks that reply against the request and turns it into an offset and delay sample.
 */
#include "wire/sntp.h"

#include <gtest/gtest.h>

#include <chrono>

namespace velmora::wire {
namespace {

using namespace std::chrono_literals;

// 0x83AA7E80 is the NTP seconds count at the Unix epoch, as the first case pairs them. The cases
// show that seconds from 0x80000000 upward read as era 0 and lower ones as era 1, a window from
// 1968 to 2104.
TEST(NtpTimestamp, KnownInstantsAndEras)
{
    struct Case {
        DateTime instant;
        NtpTimestamp timestamp;
    };
    // Half a second is 0x80000000 in the 32-bit fraction.
    const Case cases[] = {
        {DateTime::utc(1970), NtpTimestamp(0x83AA7E80) << 32},
        {DateTime::utc(1970, 1, 1, 0, 0, 0, 500000), (NtpTimestamp(0x83AA7E80) << 32) | 0x80000000u},
        {DateTime::utc(1968, 1, 20, 3, 14, 8), NtpTimestamp(0x80000000) << 32}, // first instant of era 0's range
        {DateTime::utc(2036, 2, 7, 6, 28, 15), NtpTimestamp(0xFFFFFFFF) << 32}, // last second of era 0
        {DateTime::utc(2036, 2, 7, 6, 28, 16), NtpTimestamp(0)},                 // era 1 begins
        {DateTime::utc(2036, 2, 7, 6, 28, 17), NtpTimestamp(1) << 32},
        {DateTime::utc(2104, 2, 26, 9, 42, 23), NtpTimestamp(0x7FFFFFFF) << 32}, // last second of era 1's range
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.instant.toString());
        EXPECT_EQ(toNtpTimestamp(c.instant), c.timestamp);
        EXPECT_EQ(fromNtpTimestamp(c.timestamp), c.instant);
    }
}

// The fraction unit is far finer than a microsecond, and conversion back must recover the exact
// microsecond. This is checked on both sides of the 2036 boundary and before 1970.
TEST(NtpTimestamp, RoundTripsToTheMicrosecond)
{
    for (const DateTime t : {DateTime::utc(2026, 3, 10, 21, 30, 5, 123456), DateTime::utc(2026, 1, 1, 0, 0, 0, 1),
                             DateTime::utc(2036, 2, 7, 6, 28, 15, 999999), DateTime::utc(2036, 2, 7, 6, 28, 16, 1),
                             DateTime::utc(2040, 6, 1, 12, 0, 0, 999999), DateTime::utc(1969, 12, 31, 23, 59, 59, 999999)})
        EXPECT_EQ(fromNtpTimestamp(toNtpTimestamp(t)), t) << t.toString();
}

// The expected values follow offset = ((t1 - t0) + (t2 - t3)) / 2 and delay = (t3 - t0) - (t2 -
// t1). Example: for 1.51 s, 1.511 s and 21 ms, the offset is (1.51 + 1.49) / 2 = 1.5 s and the
// delay is 21 - 1 = 20 ms.
TEST(Sntp, OffsetAndDelayMath)
{
    struct Case {
        Duration t1, t2, t3; // relative to t0
        Duration offset, delay;
    };
    // In {-1, -1, 1} the offset is (-1 - 2) / 2 = -1.5 µs, which truncates to -1. In {1, 1, 1} it
    // is 0.5 µs, which truncates to 0.
    const Case cases[] = {
        {0us, 0us, 0us, 0us, 0us},
        {1'510'000us, 1'511'000us, 21'000us, 1'500'000us, 20'000us},     // server 1.5 s ahead
        {-2'990'000us, -2'989'000us, 21'000us, -3'000'000us, 20'000us},  // server 3 s behind
        {5us, 5us, 10us, 0us, 10us},                                      // symmetric path, same clock
        {3us, 3us, 0us, 3us, 0us},
        {1us, 1us, 1us, 0us, 1us},                                        // half microseconds round toward zero
        {-1us, -1us, 1us, -1us, 1us},
    };
    const DateTime t0 = DateTime::utc(2026, 5, 4, 10, 0, 0);
    for (const auto& c : cases) {
        EXPECT_EQ(sntpOffset(t0, t0 + c.t1, t0 + c.t2, t0 + c.t3), c.offset) << c.t1.count();
        EXPECT_EQ(sntpRoundTripDelay(t0, t0 + c.t1, t0 + c.t2, t0 + c.t3), c.delay) << c.t1.count();
    }
}

// The request also returns its own transmit stamp, which a reply must echo as its origin. Origin
// and receive are zero because a client has no earlier exchange to quote.
TEST(Sntp, RequestIsVersion4Mode3WithOurTransmitTime)
{
    const DateTime now = DateTime::utc(2026, 5, 4, 10, 0, 0, 250000);
    const SntpRequest request = buildSntpRequest(now);
    ASSERT_EQ(request.packet.size(), kSntpPacketSize);
    EXPECT_EQ(static_cast<unsigned char>(request.packet[0]), 0x23); // LI 0, VN 4, mode 3
    const auto parsed = parseSntpPacket(request.packet);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->transmit, toNtpTimestamp(now));
    EXPECT_EQ(request.transmit, parsed->transmit);
    EXPECT_EQ(parsed->origin, 0u);
    EXPECT_EQ(parsed->receive, 0u);
}

// These instants give an offset of 1.5 s and a delay of 20 ms: 21 ms on the client minus 1 ms
// spent in the server.
class SntpExchange : public ::testing::Test {
protected:
    // Client clock at t0; the server's clock runs 1.5 s ahead; 10 ms each way; 1 ms in the server.
    DateTime t0 = DateTime::utc(2026, 5, 4, 10, 0, 0, 123456);
    DateTime t1 = t0 + 1'510'000us;
    DateTime t2 = t1 + 1'000us;
    DateTime t3 = t0 + 21'000us;
    SntpRequest request = buildSntpRequest(t0);

    // The good reply is parsed back into fields so a test can change one and serialise it again.
    SntpPacket goodReply() const
    {
        auto reply = buildSntpReply(request.packet, t1, t2);
        return parseSntpPacket(reply.value()).value();
    }
};

TEST_F(SntpExchange, ServerReplyIsAcceptedAndMeasured)
{
    const auto reply = buildSntpReply(request.packet, t1, t2, {.stratum = 2, .referenceId = "GPS"});
    ASSERT_TRUE(reply.ok());
    const auto packet = parseSntpPacket(*reply).value();
    EXPECT_EQ(packet.mode, 4);
    EXPECT_EQ(packet.version, 4);
    EXPECT_EQ(packet.leap, 0);
    EXPECT_EQ(packet.stratum, 2);
    EXPECT_EQ(referenceIdText(packet.referenceId), "GPS");
    // The reply echoes the request's transmit stamp as its origin.
    EXPECT_EQ(packet.origin, request.transmit);

    const auto sample = checkSntpReply(*reply, request, t3);
    ASSERT_TRUE(sample.ok()) << sample.error().message;
    EXPECT_EQ(sample->offset, 1'500'000us);
    EXPECT_EQ(sample->roundTripDelay, 20'000us);
    EXPECT_EQ(sample->stratum, 2);
    EXPECT_EQ(sample->serverTransmit, t2);
}

// t0 is 0.1 s before the era boundary while t1 and t2 fall after it. Their wrapped seconds must
// still be placed in era 1 to give the same 1.5 s offset.
TEST_F(SntpExchange, MeasuresAcrossThe2036Rollover)
{
    // The client's clock is just before the era boundary, the server's just after it.
    t0 = DateTime::utc(2036, 2, 7, 6, 28, 15, 900000);
    t1 = t0 + 1'510'000us;
    t2 = t1 + 1'000us;
    t3 = t0 + 21'000us;
    request = buildSntpRequest(t0);
    const auto packet = goodReply();
    // Shifting by 32 keeps only the seconds field.
    EXPECT_LT(packet.receive >> 32, 0x80000000u); // era 1 on the wire
    const auto sample = checkSntpReply(serializeSntpPacket(packet), request, t3);
    ASSERT_TRUE(sample.ok()) << sample.error().message;
    EXPECT_EQ(sample->offset, 1'500'000us);
    EXPECT_EQ(sample->serverTransmit, t2);
}

// Version 3 and broadcast mode 5 pass, and bytes past the fixed packet, such as an appended
// digest, are ignored.
TEST_F(SntpExchange, AcceptsVersion3AndBroadcastModeAndExtraBytes)
{
    for (const auto& [version, mode] : {std::pair{3, 4}, std::pair{4, 5}}) {
        SntpPacket p = goodReply();
        p.version = version;
        p.mode = mode;
        EXPECT_TRUE(checkSntpReply(serializeSntpPacket(p), request, t3).ok()) << version << "/" << mode;
    }
    QByteArray withDigest = serializeSntpPacket(goodReply()) + QByteArray(20, '\x5a');
    EXPECT_TRUE(checkSntpReply(withDigest, request, t3).ok());
}

// Each case changes one field of an otherwise good reply and expects one specific error kind.
TEST_F(SntpExchange, RefusedReplies)
{
    struct Case {
        const char* name;
        void (*change)(SntpPacket&);
        SntpErrorKind kind;
    };
    const Case cases[] = {
        {"client mode", [](SntpPacket& p) { p.mode = 3; }, SntpErrorKind::badMode},
        {"symmetric mode", [](SntpPacket& p) { p.mode = 1; }, SntpErrorKind::badMode},
        {"version 2", [](SntpPacket& p) { p.version = 2; }, SntpErrorKind::badVersion},
        {"version 5", [](SntpPacket& p) { p.version = 5; }, SntpErrorKind::badVersion},
        {"origin differs", [](SntpPacket& p) { p.origin ^= 1; }, SntpErrorKind::originMismatch},
        {"origin zero", [](SntpPacket& p) { p.origin = 0; }, SntpErrorKind::originMismatch},
        {"kiss-o'-death",
         [](SntpPacket& p) {
             // With stratum 0 and leap 3 together the result is kissOfDeath, not unsynchronised,
             // so stratum 0 is classified before the leap check.
             p.stratum = 0;
             p.leap = 3;
             p.referenceId = referenceIdFromText("RATE");
         },
         SntpErrorKind::kissOfDeath},
        {"unsynchronised", [](SntpPacket& p) { p.leap = 3; }, SntpErrorKind::unsynchronised},
        {"stratum 16", [](SntpPacket& p) { p.stratum = 16; }, SntpErrorKind::badStratum},
        {"stratum 255", [](SntpPacket& p) { p.stratum = 255; }, SntpErrorKind::badStratum},
        {"zero transmit", [](SntpPacket& p) { p.transmit = 0; }, SntpErrorKind::zeroTransmit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SntpPacket p = goodReply();
        c.change(p);
        const auto result = checkSntpReply(serializeSntpPacket(p), request, t3);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
        EXPECT_FALSE(result.error().message.empty());
    }
}

TEST_F(SntpExchange, KissOfDeathCarriesItsCode)
{
    // An options struct sets stratum 0 and the "DENY" code. The code comes back both in kissCode
    // and inside the message.
    const auto reply = buildSntpReply(request.packet, t1, t2, {.stratum = 0, .referenceId = "DENY", .leap = 3});
    const auto result = checkSntpReply(reply.value(), request, t3);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, SntpErrorKind::kissOfDeath);
    EXPECT_EQ(result.error().kissCode, "DENY");
    EXPECT_NE(result.error().message.find("DENY"), std::string::npos);
}

TEST_F(SntpExchange, ShortDatagramsAreMalformedOnBothSides)
{
    const QByteArray good = serializeSntpPacket(goodReply());
    // All three lengths are short of a full packet, and both the client check and the server reply
    // refuse them as malformed.
    for (const qsizetype length : {qsizetype(0), qsizetype(1), qsizetype(47)}) {
        const auto client = checkSntpReply(good.left(length), request, t3);
        ASSERT_FALSE(client.ok());
        EXPECT_EQ(client.error().kind, SntpErrorKind::malformed);
        const auto server = buildSntpReply(request.packet.left(length), t1, t2);
        ASSERT_FALSE(server.ok());
        EXPECT_EQ(server.error().kind, SntpErrorKind::malformed);
    }
}

TEST_F(SntpExchange, ServerAnswersClientRequestsOnly)
{
    // Only mode 3 requests are answered. A reply-mode packet gets badMode and version 0 gets
    // badVersion.
    SntpPacket q = parseSntpPacket(request.packet).value();
    q.mode = 4;
    EXPECT_EQ(buildSntpReply(serializeSntpPacket(q), t1, t2).error().kind, SntpErrorKind::badMode);
    q.mode = 3;
    q.version = 0;
    EXPECT_EQ(buildSntpReply(serializeSntpPacket(q), t1, t2).error().kind, SntpErrorKind::badVersion);

    // A version 3 client gets a version 3 reply, with its poll copied.
    q.version = 3;
    q.poll = 6;
    // The reply copies the client's version and poll, echoes its transmit as origin, and carries
    // t1 and t2 as receive and transmit.
    const auto reply = parseSntpPacket(buildSntpReply(serializeSntpPacket(q), t1, t2).value()).value();
    EXPECT_EQ(reply.version, 3);
    EXPECT_EQ(reply.poll, 6);
    EXPECT_EQ(reply.origin, q.transmit);
    EXPECT_EQ(fromNtpTimestamp(reply.receive), t1);
    EXPECT_EQ(fromNtpTimestamp(reply.transmit), t2);
}

} // namespace
} // namespace velmora::wire
