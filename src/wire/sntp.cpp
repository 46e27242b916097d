/*
 * Encodes and decodes 48-byte SNTP packets, with big-endian fields, and converts between DateTime
 * and 64-bit NTP timestamps (32-bit seconds since 1900 and a 32-bit fraction). A client calls
 * buildSntpRequest, keeps the returned request, and hands the reply datagram and its arrival time
 * to checkSntpReply. That check rejects replies that do not echo the request's transmit timestamp
 * or that report an unusable server, and otherwise derives offset and round-trip delay from the
 * four timestamps. buildSntpReply serves the other side, answering a mode 3 request with a mode 4
 * packet that copies the request's transmit time into origin.
 */
#include "wire/sntp.h"

namespace velmora::wire {
namespace {

// Seconds from 1900-01-01 to 1970-01-01.
constexpr std::int64_t kNtpToUnixSeconds = 2'208'988'800;
// 2^32 seconds: the span of one NTP era, since the seconds field wraps at 32 bits.
constexpr std::int64_t kEraSeconds = std::int64_t(1) << 32;
constexpr std::int64_t kMicrosPerSecond = 1'000'000;

std::uint32_t readU32(const QByteArray& data, qsizetype at)
{
    // No bounds check here: callers read only below 48, after parseSntpPacket has checked the
    // size.
    const auto b = [&](qsizetype i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

std::uint64_t readU64(const QByteArray& data, qsizetype at)
{
    return (std::uint64_t(readU32(data, at)) << 32) | readU32(data, at + 4);
}

void writeU32(QByteArray& data, qsizetype at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        data[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}

void writeU64(QByteArray& data, qsizetype at, std::uint64_t v)
{
    writeU32(data, at, static_cast<std::uint32_t>(v >> 32));
    writeU32(data, at + 4, static_cast<std::uint32_t>(v));
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    // Rounds toward minus infinity: floorDiv(-1500000, 1000000) gives -2 rather than -1, so the
    // sub-second part stays in 0 to 999999.
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

std::int64_t micros(DateTime t)
{
    return t.microsecondsSinceEpoch();
}

SntpError error(SntpErrorKind kind, std::string message, std::string kissCode = {})
{
    return SntpError{kind, std::move(message), std::move(kissCode)};
}

} // namespace

NtpTimestamp toNtpTimestamp(DateTime instant)
{
    const std::int64_t us = micros(instant);
    const std::int64_t unixSeconds = floorDiv(us, kMicrosPerSecond);
    // For -1.5 s this gives unixSeconds -2 and subMicros 500000.
    const std::int64_t subMicros = us - unixSeconds * kMicrosPerSecond;
    // Seconds modulo 2^32: the era is implied by the top bit when reading back.
    const auto seconds = static_cast<std::uint32_t>(
        static_cast<std::uint64_t>(unixSeconds + kNtpToUnixSeconds) & 0xFFFF'FFFFu);
    // Rounded up so that reading back (rounding down) gives the same microsecond.
    const auto fraction = static_cast<std::uint32_t>(
        ((static_cast<std::uint64_t>(subMicros) << 32) + kMicrosPerSecond - 1) / kMicrosPerSecond);
    // Example: subMicros 500000 gives fraction 0x80000000, and fromNtpTimestamp turns that back
    // into (0x80000000 × 1000000) >> 32 = 500000.
    return (NtpTimestamp(seconds) << 32) | fraction;
}

DateTime fromNtpTimestamp(NtpTimestamp timestamp)
{
    const auto seconds = static_cast<std::uint32_t>(timestamp >> 32);
    const auto fraction = static_cast<std::uint32_t>(timestamp);
    std::int64_t ntpSeconds = seconds;
    // Seconds with the top bit clear are taken to belong to the next era; for example seconds 0
    // reads as NTP second 4294967296, Unix second 2085978496.
    if ((seconds & 0x8000'0000u) == 0)
        ntpSeconds += kEraSeconds; // era 1: from 2036-02-07 06:28:16 UTC
    const std::int64_t unixSeconds = ntpSeconds - kNtpToUnixSeconds;
    const auto subMicros = static_cast<std::int64_t>((std::uint64_t(fraction) * kMicrosPerSecond) >> 32);
    return DateTime::fromMicrosecondsSinceEpoch(unixSeconds * kMicrosPerSecond + subMicros, true);
}

Result<SntpPacket, SntpError> parseSntpPacket(const QByteArray& datagram)
{
    // Longer datagrams are accepted; bytes past 48 are ignored.
    if (datagram.size() < kSntpPacketSize)
        return error(SntpErrorKind::malformed, "NTP packet of " + std::to_string(datagram.size()) +
                                                   " bytes; at least 48 expected");
    SntpPacket p;
    const auto first = static_cast<unsigned char>(datagram[0]);
    // The first byte packs leap (2 bits), version (3 bits) and mode (3 bits).
    p.leap = first >> 6;
    p.version = (first >> 3) & 0x7;
    p.mode = first & 0x7;
    p.stratum = static_cast<unsigned char>(datagram[1]);
    // Poll and precision are read as signed bytes.
    p.poll = static_cast<signed char>(datagram[2]);
    p.precision = static_cast<signed char>(datagram[3]);
    p.rootDelay = readU32(datagram, 4);
    p.rootDispersion = readU32(datagram, 8);
    p.referenceId = readU32(datagram, 12);
    p.reference = readU64(datagram, 16);
    p.origin = readU64(datagram, 24);
    p.receive = readU64(datagram, 32);
    p.transmit = readU64(datagram, 40);
    return p;
}

QByteArray serializeSntpPacket(const SntpPacket& p)
{
    QByteArray data(kSntpPacketSize, '\0');
    // Each field is masked to its width; a request (leap 0, version 4, mode 3) gives the first
    // byte 0x23.
    data[0] = static_cast<char>(((p.leap & 0x3) << 6) | ((p.version & 0x7) << 3) | (p.mode & 0x7));
    data[1] = static_cast<char>(p.stratum & 0xFF);
    data[2] = static_cast<char>(static_cast<signed char>(p.poll));
    data[3] = static_cast<char>(static_cast<signed char>(p.precision));
    writeU32(data, 4, p.rootDelay);
    writeU32(data, 8, p.rootDispersion);
    writeU32(data, 12, p.referenceId);
    writeU64(data, 16, p.reference);
    writeU64(data, 24, p.origin);
    writeU64(data, 32, p.receive);
    writeU64(data, 40, p.transmit);
    return data;
}

std::string referenceIdText(std::uint32_t referenceId)
{
    std::string text;
    // Zero bytes are skipped and non-printable bytes shown as "?", so the text may have fewer than
    // four characters.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto c = static_cast<unsigned char>((referenceId >> shift) & 0xFF);
        if (c == 0)
            continue;
        text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    return text;
}

std::uint32_t referenceIdFromText(const std::string& text)
{
    std::uint32_t id = 0;
    for (std::size_t i = 0; i < 4; ++i)
        id = (id << 8) | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
    return id;
}

SntpRequest buildSntpRequest(DateTime now)
{
    SntpPacket p;
    p.leap = 0;
    p.version = 4;
    p.mode = 3;
    p.transmit = toNtpTimestamp(now);
    // The transmit timestamp is kept so that the reply's origin can be matched against it, and
    // `now` serves as t0.
    return SntpRequest{serializeSntpPacket(p), p.transmit, now};
}

Duration sntpOffset(DateTime t0, DateTime t1, DateTime t2, DateTime t3)
{
    // Example: t0 0, t1 110 ms, t2 120 ms, t3 30 ms gives ((110) + (−90)) / 2 = 10 ms.
    return Duration(((micros(t1) - micros(t0)) + (micros(t2) - micros(t3))) / 2);
}

Duration sntpRoundTripDelay(DateTime t0, DateTime t1, DateTime t2, DateTime t3)
{
    // With the same times: 30 ms on the client minus 10 ms spent in the server gives 20 ms.
    return Duration((micros(t3) - micros(t0)) - (micros(t2) - micros(t1)));
}

Result<SntpSample, SntpError> checkSntpReply(const QByteArray& reply, const SntpRequest& request,
                                             DateTime arrival)
{
    auto parsed = parseSntpPacket(reply);
    if (!parsed)
        return parsed.error();
    const SntpPacket& p = *parsed;
    if (p.mode != 4 && p.mode != 5)
        return error(SntpErrorKind::badMode,
                     "NTP reply of mode " + std::to_string(p.mode) + "; a server reply is mode 4");
    if (p.version != 3 && p.version != 4)
        return error(SntpErrorKind::badVersion,
                     "NTP reply of version " + std::to_string(p.version) + "; 3 or 4 expected");
    // Comparing the whole 64-bit value ties the reply to this exact request.
    if (p.origin != request.transmit)
        return error(SntpErrorKind::originMismatch,
                     "NTP reply does not answer our request (origin timestamp differs)");
    // Stratum 0 is tested before leap and the stratum range, so such a reply is always reported as
    // a Kiss-o'-Death with its code text.
    if (p.stratum == 0) {
        const std::string code = referenceIdText(p.referenceId);
        return error(SntpErrorKind::kissOfDeath,
                     "NTP server refused the request (Kiss-o'-Death \"" + code + "\")", code);
    }
    if (p.leap == 3)
        return error(SntpErrorKind::unsynchronised, "NTP server clock is not synchronised");
    if (p.stratum > 15)
        return error(SntpErrorKind::badStratum,
                     "NTP reply of stratum " + std::to_string(p.stratum) + "; 1 to 15 expected");
    if (p.transmit == 0)
        return error(SntpErrorKind::zeroTransmit, "NTP reply without a transmit timestamp");

    // t0 is the local send time, not the encoded timestamp, so the rounding in toNtpTimestamp does
    // not enter the offset.
    const DateTime t0 = request.sentAt;
    const DateTime t1 = fromNtpTimestamp(p.receive);
    const DateTime t2 = fromNtpTimestamp(p.transmit);
    return SntpSample{sntpOffset(t0, t1, t2, arrival), sntpRoundTripDelay(t0, t1, t2, arrival),
                      p.stratum, t2};
}

Result<QByteArray, SntpError> buildSntpReply(const QByteArray& request, DateTime receivedAt,
                                             DateTime transmitAt, const SntpReplyOptions& options)
{
    auto parsed = parseSntpPacket(request);
    if (!parsed)
        return parsed.error();
    const SntpPacket& q = *parsed;
    if (q.mode != 3)
        return error(SntpErrorKind::badMode,
                     "NTP request of mode " + std::to_string(q.mode) + "; a client request is mode 3");
    if (q.version < 1 || q.version > 4)
        return error(SntpErrorKind::badVersion,
                     "NTP request of version " + std::to_string(q.version) + "; 1 to 4 expected");
    SntpPacket p;
    p.leap = options.leap;
    p.version = q.version;
    p.mode = 4;
    p.stratum = options.stratum;
    p.poll = q.poll;
    p.precision = options.precision;
    p.referenceId = referenceIdFromText(options.referenceId);
    // The reference time is set to the receive time.
    p.reference = toNtpTimestamp(receivedAt);
    // Copying the request's transmit timestamp lets the client's origin check match this reply.
    p.origin = q.transmit;
    p.receive = toNtpTimestamp(receivedAt);
    p.transmit = toNtpTimestamp(transmitAt);
    return serializeSntpPacket(p);
}

} // namespace velmora::wire
