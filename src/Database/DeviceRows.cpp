/*
 * Fills DeviceRow and RangeRow by column position, one reader row per constructor, keeping the
 * defaults when no row is left. DeviceRow reads the 18 columns of ListSelect in their order;
 * RangeRow parses its two hex texts with RangeHex, which raises through Malformed when a column
 * holds no hex digit.
 */
#include "Database/DeviceRows.h"

#include <cctype>

#include "Database/RowReading.h"

using namespace RowReading;

// Columns 0 to 17 match the indices the constructor reads. The left outer join keeps devices with
// no matching profile row. last_seen is the newest uplink's created_at, and the nonce subqueries
// take one nonces row, in no set order when there are several.
const char* const DeviceRow::ListSelect =
    "SELECT end_devices.id, device_eui, serial_number, product_id, hardware_version, firmware_version, name, tags, "
    "device_profile_id, device_profile_updated_at, end_devices.network_profile_id, network_profile_updated_at, "
    "network_profiles.device_class as class, rejoin_count, end_devices.created_at, "
    "(SELECT uplink_packets.created_at FROM uplink_packets WHERE end_devices.id = uplink_packets.device_id "
    "ORDER BY uplink_packets.created_at DESC LIMIT 1) as last_seen, "
    "(SELECT nonce FROM nonces WHERE end_devices.id = nonces.device_id LIMIT 1) as last_nonce, "
    "(SELECT app_nonce FROM nonces WHERE end_devices.id = nonces.device_id LIMIT 1) as last_app_nonce "
    "FROM end_devices LEFT OUTER JOIN network_profiles ON network_profiles.id = end_devices.network_profile_id";

DeviceRow::DeviceRow(SqlDb::Client& reader) {
    if (!reader.Next()) return;
    id = static_cast<int32_t>(Signed(reader.GetItem(0)));
    device_eui = Eui(reader.GetItem(1));
    serial_number = reader.GetItem(2);
    product_id = reader.GetItem(3);
    hardware_version = reader.GetItem(4);
    firmware_version = reader.GetItem(5);
    name = reader.GetItem(6);
    tags = reader.GetItem(7);
    // A NULL profile id reads as 0 and still counts as set.
    device_profile_id.Set(static_cast<uint32_t>(Signed(reader.GetItem(8))));
    device_profile_updated_at = reader.GetItem(9);
    network_profile_id.Set(static_cast<uint32_t>(Signed(reader.GetItem(10))));
    network_profile_updated_at = reader.GetItem(11);
    class_ = reader.GetItem(12);
    // Covers both a NULL class from the outer join and an empty stored text.
    if (class_.empty()) class_ = "A";
    rejoin_count = static_cast<uint32_t>(Signed(reader.GetItem(13)));
    created_at = reader.GetItem(14);
    last_seen = reader.GetItem(15);
    last_nonce = static_cast<uint32_t>(Signed(reader.GetItem(16)));
    last_app_nonce = static_cast<uint32_t>(Signed(reader.GetItem(17)));
}

namespace {

// At most 8 hex digits after optional blanks; raises when there is none.
uint32_t RangeHex(const std::string& text, int32_t line) {
    size_t position = 0;
    while (position < text.size() && std::isspace(static_cast<unsigned char>(text[position]))) ++position;
    uint32_t value = 0;
    size_t digits = 0;
    for (; position < text.size() && digits < 8 && std::isxdigit(static_cast<unsigned char>(text[position]));
         ++position, ++digits) {
        // Lowercasing gives 'A' to 'F' the same 10 to 15 as 'a' to 'f'.
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[position])));
        value = (value << 4) | static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    if (digits == 0) Malformed(line);
    return value;
}

}  // namespace

RangeRow::RangeRow(SqlDb::Client& reader) {
    if (!reader.Next()) return;
    start = RangeHex(reader.GetItem(0), __LINE__);
    size = RangeHex(reader.GetItem(1), __LINE__);
}
