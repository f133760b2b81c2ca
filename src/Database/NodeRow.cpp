/*
 * Fills a NodeRow from one row of NodeRow::Select, parsing the address, downlink counter and
 * message time strictly and passing each failure to Malformed with its line.
 */
#include "Database/NodeRow.h"

#include <cctype>
#include <cstdlib>

#include "Database/RowReading.h"

using namespace RowReading;

const char* const NodeRow::Select =
    "SELECT address, nodes.appeui, nodes.deveui, authenticationkey, encryptionkey, lastdownmsgseqno, lastmessagems, "
    "packets.seqno as lastupseqno, jointime, class, appkeys.appkey as appkey FROM nodes JOIN packets ON packets.node "
    "= nodes.address LEFT JOIN appkeys ON appkeys.deveui == nodes.deveui AND appkeys.appeui == nodes.appeui;";

namespace {

// At most `width` digits of `base` after optional blanks; false without one.
bool Digits(const std::string& text, int32_t base, size_t width, uint64_t& value) {
    // Skips leading blanks, then takes digits until `width` is reached or a non-digit appears and
    // ignores the rest, so "  1A2B3C4D5E" in hex with width 8 reads 0x1A2B3C4D.
    size_t position = 0;
    while (position < text.size() && std::isspace(static_cast<unsigned char>(text[position]))) ++position;
    std::string digits;
    while (position < text.size() && digits.size() < width) {
        unsigned char c = static_cast<unsigned char>(text[position++]);
        if (!(base == 16 ? std::isxdigit(c) : std::isdigit(c))) break;
        digits += static_cast<char>(c);
    }
    if (digits.empty()) return false;
    value = std::strtoull(digits.c_str(), nullptr, base);
    return true;
}

}  // namespace

NodeRow::NodeRow(SqlDb::Client& reader) {
    if (!reader.Next()) return;
    uint64_t value = 0;
    // At most eight hex digits, so the address always fits in 32 bits and is never negative.
    if (!Digits(reader.GetItem(0), 16, 8, value)) Malformed(__LINE__);
    address = static_cast<int64_t>(value);
    app_eui = Eui(reader.GetItem(1));
    dev_eui = Eui(reader.GetItem(2));
    authentication_key = Key(reader.GetItem(3));
    encryption_key = Key(reader.GetItem(4));
    if (!Digits(reader.GetItem(5), 10, 10, value)) Malformed(__LINE__);
    last_downlink_counter = static_cast<uint32_t>(value);
    if (!Digits(reader.GetItem(6), 10, 10, last_message_ms)) Malformed(__LINE__);
    // Unlike the fields above, an unreadable last uplink counter is not treated as malformed; it
    // becomes 0.
    last_uplink_counter = Digits(reader.GetItem(7), 10, 10, value) ? static_cast<uint32_t>(value) : 0;
    join_time.Parse(reader.GetItem(8).c_str());
    class_ = reader.GetItem(9);
    app_key = Key(reader.GetItem(10));
}
