#pragma once
// Small text helpers: fixed-point decimals, IPv4 addresses, words, block
// counts, hex dumps, peers' texts for the log and the network EUI derived
// from a network name.
// Stateless and thread-safe.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// value / divisor in decimal, the remainder as decimals without trailing
// zeros: 868100000 over 1000000 gives "868.1", 1005 over 1000 "1.005", 5 over
// 1 "5". `divisor` is a power of ten (0 is read as 1).
std::string FixedPointToText(uint64_t value, uint64_t divisor);
// The same for a signed value, "-" in front of a negative one.
std::string SignedFixedPointToText(int64_t value, uint64_t divisor);

// Reads "a.b.c.d" into a host-order address (first number in the top byte,
// each number cut to 8 bits). False, and address 0, unless four numbers are read.
bool ParseIpv4(const std::string& text, uint32_t& address);
// ParseIpv4 into an IPv4 socket address; a port after a ":" (white space
// skipped, decimal digits) is stored too, else port 0. Returns ParseIpv4's result.
bool ParseSocketAddress(const std::string& text, sockaddr_in& out);
// Dotted decimal of a host-order address (0xC0A80201 gives "192.168.2.1").
std::string Ipv4ToText(uint32_t address);
// The IPv4 address of a socket address in host order.
uint32_t HostOrderAddress(const sockaddr_in& address);

// True when the text is empty or holds only white space.
bool IsBlank(const std::string& text);
// Appends each run of non-white-space characters of `text`, in order; no quoting.
void SplitWords(const std::string& text, std::vector<std::string>& words);
// The first such run, or "" when there is none.
std::string FirstWord(const std::string& text);
// True when the text starts with a floating-point number (sscanf "%lf").
bool IsNumber(const std::string& text);
// True when the bytes are well-formed UTF-8: no stray or missing continuation
// bytes, no overlong forms, no surrogates (U+D800 to U+DFFF) and nothing
// above U+10FFFF. The empty text is well-formed.
bool IsValidUtf8(const std::string& text);

// A peer's text for one log line: printable ASCII as it is, a backslash
// doubled (\\), every other byte (line breaks, ESC, NUL, DEL, non-ASCII) as
// \xNN with two lower-case hex digits, so that the line reads back to the
// peer's bytes unambiguously. Past `limit` bytes of the text the rest is left
// out and "..." follows.
std::string LogSafeText(const std::string& text, size_t limit);
// The most of a peer's answer (a join server's, say) that a log line shows.
constexpr size_t PeerAnswerLogLimit = 1024;
// The most that a log line shows of any other text from outside: a
// forwarder's PUSH_DATA body or a part of it, an application's downlink
// message or topic, a cloud message, a console line, and the names these
// bring (a profile id, a channel list, a DevEUI text) wherever they are logged
// later, stored rows included.
constexpr size_t PeerMessageLogLimit = 4096;

// The calling thread's errno.
int32_t LastErrorCode();
// The value of environment variable `name` with one enclosing pair of double
// or single quotes removed; empty when it is not set.
std::optional<std::string> EnvironmentValue(const std::string& name);

// Blocks of `blockSize` (a power of two) needed for `length` bytes, rounded
// up; 0 when either is 0.
uint32_t BlockCount(uint32_t length, uint32_t blockSize);

// The title, a newline, 32 "=", a newline, then one line per `bytesPerLine`
// bytes (0 is read as 16): with `showOffsets` the line's offset as 3 hex
// digits and three blanks, then the bytes separated by blanks, a newline.
std::string HexDump(const std::string& title, const uint8_t* bytes, size_t length, size_t bytesPerLine,
                    bool showOffsets);

// The network EUI of a network name: the CRC-64 of the name's bytes as 16
// lower-case hex digits, and the same 8 bytes, most significant first, in `out`.
std::string NetworkIdFromName(const std::string& name, uint8_t out[8]);
