/*
 * Turns one result row of a device-and-session listing, or of a whole session, into a plain record
 * by column position. DeviceSessionRow reads the row that ListSelect yields, and SessionRow reads
 * the row that Columns begins. The order of each select list and the index each constructor reads
 * must therefore match. Both constructors advance the reader once and keep their defaults when no
 * row is left. The file-local helpers parse the net id, counters and timestamps out of the text
 * columns.
 */
#include "Database/SessionRows.h"

#include <cctype>
#include <cstdlib>

#include "Database/RowReading.h"

using namespace RowReading;

// Correlated subqueries pick, per device, the newest uplink time and the gateway EUI of the newest
// uplink, with the higher SNR breaking a tie on time. They also pick a nonce pair. The LEFT OUTER
// JOINs keep devices that have no profile, and for those the profile id columns come back as empty
// text. The constructor below reads this list by index from 0 to 15.
const char* const DeviceSessionRow::ListSelect =
    "SELECT sessions.dev_addr, end_devices.device_eui, sessions.join_eui, sessions.app_eui, net_id, app_senc_key, "
    "fnwk_sint_key,  nwk_down_counter, up_counter, sessions.created_at, (SELECT uplink_packets.created_at FROM "
    "uplink_packets  WHERE uplink_packets.device_id = end_devices.id ORDER BY uplink_packets.created_at DESC LIMIT 1) "
    "as last_seen,  (SELECT gateways.gateway_eui FROM uplink_packets JOIN gateways ON uplink_packets.gateway_id = "
    "gateways.id  WHERE sessions.device_id = uplink_packets.device_id ORDER BY uplink_packets.created_at DESC, "
    "uplink_packets.snr DESC LIMIT 1) as last_gweui,  device_profiles.device_profile_id, "
    "network_profiles.network_profile_id,  (SELECT nonce FROM nonces  WHERE end_devices.id = nonces.device_id LIMIT "
    "1) as last_nonce,  (SELECT app_nonce FROM nonces  WHERE end_devices.id = nonces.device_id LIMIT 1) as "
    "last_app_nonce, sessions.multicast  FROM end_devices  JOIN sessions ON sessions.device_id = end_devices.id  LEFT "
    "OUTER JOIN device_profiles ON device_profiles.id = end_devices.device_profile_id  LEFT OUTER JOIN "
    "network_profiles ON network_profiles.id = end_devices.network_profile_id";

// Column 1 is the device EUI, looked up by a subquery, and column 41 is the newest uplink time of
// the session's device. A caller appends FROM and WHERE. SessionRow's constructor reads these by
// index, so a column added here must be read at the same position there.
const char* const SessionRow::Columns =
    "SELECT sessions.id, (SELECT device_eui FROM end_devices WHERE end_devices.id = sessions.device_id),  join_eui, "
    "app_eui, dev_addr, net_id, app_senc_key, fnwk_sint_key,  snwk_sint_key, nwk_senc_key, js_enc_key, js_int_key, "
    "up_counter, nwk_down_counter, app_down_counter,  tx_power, tx_datarate, rx1_delay, rx1_datarate_offset, "
    "rx2_datarate_index, rx2_frequency, channel_mask,  redundancy, max_duty_cycle, downlink_dwell_time, "
    "uplink_dwell_time, max_eirp, uplink_channels, downlink_channels,  adr_ack_limit, adr_ack_delay,  "
    "ping_slot_periodicity, ping_slot_datarate, ping_slot_frequency, beacon_frequency, status_battery, status_snr, "
    "remote_join, created_at, is_class_b, multicast, (SELECT uplink_packets.created_at FROM uplink_packets  WHERE "
    "sessions.device_id = uplink_packets.device_id ORDER BY uplink_packets.created_at DESC LIMIT 1) ";

namespace {

// "0x" and hex digits, else decimal digits; no digit at all gives all ones.
uint32_t NetIdText(const std::string& text) {
    // compare on a text shorter than two characters only returns nonzero and does not throw, so ""
    // and "7" both take the decimal path.
    bool hex = text.compare(0, 2, "0x") == 0;
    size_t position = hex ? 2 : 0;
    uint32_t value = 0;
    bool any = false;
    for (; position < text.size(); ++position) {
        // The cast keeps isdigit and isxdigit from receiving a negative char value, which they do
        // not accept.
        unsigned char c = static_cast<unsigned char>(text[position]);
        int32_t digit;
        if (std::isdigit(c))
            digit = c - '0';
        else if (hex && std::isxdigit(c))
            digit = std::tolower(c) - 'a' + 10;
        else
            break;
        // Worked: "0x1A" gives 1*16+10 = 26, and "42x" stops at 'x' with 4*10+2 = 42.
        value = value * (hex ? 16u : 10u) + static_cast<uint32_t>(digit);
        any = true;
    }
    // An empty text, a non-numeric text and a bare "0x" all yield all ones rather than 0.
    return any ? value : 0xFFFFFFFF;
}

// At most 10 decimal digits after optional blanks; false when there is none.
bool Counter(const std::string& text, uint32_t& value) {
    size_t position = 0;
    while (position < text.size() && std::isspace(static_cast<unsigned char>(text[position]))) ++position;
    // One leading plus sign is skipped but a minus is not, so "-5" has no digits and the function
    // returns false.
    if (position < text.size() && text[position] == '+') ++position;
    std::string digits;
    // At most ten digits reach strtoull; for "12345678901" the digits read are 1234567890 and the
    // rest is ignored.
    while (position < text.size() && digits.size() < 10 && std::isdigit(static_cast<unsigned char>(text[position])))
        digits += text[position++];
    if (digits.empty()) return false;
    value = static_cast<uint32_t>(std::strtoull(digits.c_str(), nullptr, 10));
    return true;
}

DateTime Time(const std::string& text) {
    DateTime time;
    // The result of Parse is not checked; the DateTime is returned as Parse leaves it.
    time.Parse(text.c_str());
    return time;
}

}  // namespace

DeviceSessionRow::DeviceSessionRow(SqlDb::Client& reader) {
    // Without a row every field keeps its default, so dev_addr stays 0xFFFFFFFF.
    if (!reader.Next()) return;
    dev_addr = static_cast<uint32_t>(Unsigned(reader.GetItem(0)));
    device_eui = Eui(reader.GetItem(1));
    join_eui = Eui(reader.GetItem(2));
    app_eui = Eui(reader.GetItem(3));
    net_id = NetIdText(reader.GetItem(4));
    app_senc_key = Key(reader.GetItem(5));
    fnwk_sint_key = Key(reader.GetItem(6));
    // A network downlink counter with no digits is handed to Malformed with the source line, while
    // an uplink counter with no digits just becomes 0 on the next line.
    if (!Counter(reader.GetItem(7), nwk_down_counter)) Malformed(__LINE__);
    if (!Counter(reader.GetItem(8), up_counter)) up_counter = 0;
    created_at = Time(reader.GetItem(9));
    last_seen = Time(reader.GetItem(10));
    last_gweui = Eui(reader.GetItem(11));
    device_profile_id = reader.GetItem(12);
    network_profile_id = reader.GetItem(13);
    // The cast keeps only the low 16 bits of the stored nonce.
    last_nonce = static_cast<uint16_t>(Signed(reader.GetItem(14)));
    last_app_nonce = static_cast<int32_t>(Signed(reader.GetItem(15)));
}

SessionRow::SessionRow(SqlDb::Client& reader) {
    if (!reader.Next()) return;
    // Short helpers for the many reads by column; u8 parses the text with Unsigned and s8 with
    // Signed, and each then narrows the result to eight bits.
    auto item = [&reader](int32_t column) { return reader.GetItem(column); };
    auto u8 = [&item](int32_t column) { return static_cast<uint8_t>(Unsigned(item(column))); };
    auto s8 = [&item](int32_t column) { return static_cast<uint8_t>(Signed(item(column))); };
    // id stays -1 only when no row was read, which is what the header tells callers to test.
    id = static_cast<int32_t>(Signed(item(0)));
    // Read in place: listings read ten thousand rows at a time.
    device_eui.SetText(item(1));
    join_eui.SetText(item(2));
    app_eui.SetText(item(3));
    dev_addr = static_cast<uint32_t>(Unsigned(item(4)));
    net_id = static_cast<uint32_t>(Unsigned(item(5)));
    app_senc_key.SetText(item(6));
    fnwk_sint_key.SetText(item(7));
    snwk_sint_key.SetText(item(8));
    nwk_senc_key.SetText(item(9));
    js_enc_key.SetText(item(10));
    js_int_key.SetText(item(11));
    up_counter = static_cast<uint32_t>(Unsigned(item(12)));
    nwk_down_counter = static_cast<uint32_t>(Unsigned(item(13)));
    app_down_counter = static_cast<uint32_t>(Unsigned(item(14)));
    tx_power = static_cast<int16_t>(Signed(item(15)));
    tx_datarate = u8(16);
    rx1_delay = u8(17);
    rx1_datarate_offset = u8(18);
    rx2_datarate_index = u8(19);
    rx2_frequency = Float(item(20));
    // The channel mask and both channel lists are kept as their stored text; created_at and
    // last_seen below are kept as text too, whereas DeviceSessionRow parses its times.
    channel_mask = item(21);
    redundancy = s8(22);
    max_duty_cycle = s8(23);
    downlink_dwell_time = s8(24);
    uplink_dwell_time = s8(25);
    max_eirp = s8(26);
    uplink_channels = item(27);
    downlink_channels = item(28);
    adr_ack_limit = s8(29);
    adr_ack_delay = s8(30);
    ping_slot_periodicity = u8(31);
    ping_slot_datarate = u8(32);
    ping_slot_frequency = Float(item(33));
    beacon_frequency = Float(item(34));
    status_battery = u8(35);
    status_snr = static_cast<int16_t>(Signed(item(36)));
    remote_join = Flag(item(37));
    created_at = item(38);
    is_class_b = u8(39);
    multicast = u8(40);
    // Column 41 is the uplink subquery; a device with no uplink gives "" here, since CollectRow
    // stores NULL as empty text.
    last_seen = item(41);
}
