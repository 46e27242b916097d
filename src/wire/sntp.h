#pragma once

// SNTP packets (RFC 4330), both sides, without any socket.
//
// Client:
//   const SntpRequest request = buildSntpRequest(clock.now());   // send request.packet
//   … on a datagram `reply` arriving at `arrival`:
//   const auto sample = checkSntpReply(reply, request, arrival);
//   if (sample) corrected = clock.now() + sample->offset;
//   else        sample.error().kind / .message (/ .kissCode for a Kiss-o'-Death)
//
// Server:
//   const auto reply = buildSntpReply(datagram, receivedAt, clock.now(), {.stratum = 1});
//   if (reply) send(*reply);   // a datagram that is no client request is refused
//
// Timestamps are the raw 64-bit NTP format (seconds since 1900 in the high 32 bits, the
// fraction of a second in the low 32). Converting back follows the RFC 4330 era rule:
// with the top bit of the seconds set, the time lies in 1968-2036 (era 0, from
// 1900-01-01); with it clear, in 2036-2104 (era 1, from 2036-02-07 06:28:16 UTC). So
// instants from 1968-01-20 to 2104-02-26 convert both ways, to the microsecond.
//
// Bad packets are results with an SntpError, never exceptions.

#include "support/date_time.h"
#include "support/duration.h"
#include "wire/result.h"

#include <QByteArray>

#include <cstdint>
#include <string>

namespace velmora::wire {

inline constexpr qsizetype kSntpPacketSize = 48;
inline constexpr std::uint16_t kNtpPort = 123;

using NtpTimestamp = std::uint64_t;

NtpTimestamp toNtpTimestamp(DateTime instant);
// The instant (in UTC view) of an NTP timestamp, by the era rule above.
DateTime fromNtpTimestamp(NtpTimestamp timestamp);

// The fixed 48-byte header of an NTP packet, fields as on the wire.
struct SntpPacket {
    int leap = 0;      // 0 to 3; 3 = clock not synchronised
    int version = 4;   // 1 to 7
    int mode = 3;      // 3 client, 4 server, 5 broadcast
    int stratum = 0;   // 0 = Kiss-o'-Death, 1 to 15 valid, 16 unsynchronised
    int poll = 0;      // log2 seconds
    int precision = 0; // log2 seconds, signed
    std::uint32_t rootDelay = 0;      // 16.16 fixed-point seconds
    std::uint32_t rootDispersion = 0; // 16.16 fixed-point seconds
    std::uint32_t referenceId = 0;    // four ASCII characters at stratum 0 and 1
    NtpTimestamp reference = 0;
    NtpTimestamp origin = 0;
    NtpTimestamp receive = 0;
    NtpTimestamp transmit = 0;
};

enum class SntpErrorKind {
    malformed,        // shorter than 48 bytes
    badMode,          // not a server reply (client side) / not a client request (server side)
    badVersion,       // outside 3 to 4 (client side) / 1 to 4 (server side)
    originMismatch,   // the origin timestamp does not echo our transmit timestamp
    kissOfDeath,      // stratum 0: the server asks us to go away (kissCode says why)
    unsynchronised,   // leap indicator 3: the server's clock is not set
    badStratum,       // above 15
    zeroTransmit,     // the server's transmit timestamp is zero
};

struct SntpError {
    SntpErrorKind kind = SntpErrorKind::malformed;
    std::string message;
    std::string kissCode; // "RATE", "DENY", … for kissOfDeath
};

// Reads the header of a datagram (any extra bytes, such as extension fields or a key
// identifier and digest, are ignored).
Result<SntpPacket, SntpError> parseSntpPacket(const QByteArray& datagram);
QByteArray serializeSntpPacket(const SntpPacket& packet);

// The four characters of a reference id, NULs dropped, unprintable bytes as "?".
std::string referenceIdText(std::uint32_t referenceId);
std::uint32_t referenceIdFromText(const std::string& text);

struct SntpRequest {
    QByteArray packet;            // 48 bytes: version 4, mode 3
    NtpTimestamp transmit = 0;    // what the reply's origin must echo
    DateTime sentAt;              // t0
};

SntpRequest buildSntpRequest(DateTime now);

struct SntpSample {
    Duration offset{0};         // add to the local clock to get the server's time
    Duration roundTripDelay{0}; // (t3 - t0) - (t2 - t1)
    int stratum = 0;
    DateTime serverTransmit;    // t2
};

// Checks a reply against the request it answers and measures the offset; `arrival` is
// the local time the reply came in (t3). Checks in this order: length, mode (4 or 5),
// version (3 or 4), origin, stratum 0 (Kiss-o'-Death), leap indicator 3, stratum above
// 15, zero transmit timestamp.
Result<SntpSample, SntpError> checkSntpReply(const QByteArray& reply, const SntpRequest& request,
                                             DateTime arrival);

// ((t1 - t0) + (t2 - t3)) / 2 with t0 = client transmit, t1 = server receive,
// t2 = server transmit, t3 = client arrival.
Duration sntpOffset(DateTime t0, DateTime t1, DateTime t2, DateTime t3);
// (t3 - t0) - (t2 - t1).
Duration sntpRoundTripDelay(DateTime t0, DateTime t1, DateTime t2, DateTime t3);

struct SntpReplyOptions {
    int stratum = 1;                // 0 with a kiss code as referenceId makes a Kiss-o'-Death
    std::string referenceId = "LOCL";
    int leap = 0;
    int precision = -20;            // about a microsecond
};

// The server's reply to a client request: version copied from the request, mode 4,
// origin = the request's transmit timestamp, receive/transmit from the given times,
// reference = `receivedAt`, poll copied. Refuses datagrams that are too short, not
// mode 3, or of a version outside 1 to 4.
Result<QByteArray, SntpError> buildSntpReply(const QByteArray& request, DateTime receivedAt,
                                             DateTime transmitAt, const SntpReplyOptions& options = {});

} // namespace velmora::wire
