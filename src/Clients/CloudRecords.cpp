/*
 * Maps a cloud record's attributes to the member names of the profile and application-network
 * records, using a fixed table per kind that pairs each cloud name with a value type and a record
 * name. Map walks the table and refuses the whole record when a text rule is broken. It converts
 * each present member by its type, skips a member of the wrong type and requires a non-empty id at
 * the end. DutyCycleToExponent turns a duty-cycle ratio into the exponent n of 1/2^n.
 */
#include "Clients/CloudRecords.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "Lora/ConfigurationValue.h"
#include "Utilities/HexCodec.h"
#include "Utilities/RecordTexts.h"
#include "Vdr/Logger.h"

namespace CloudRecords {
namespace {

enum class Type {
    Id,         // required text, double quotes removed
    OtherId,    // a text that names the record besides its id
    TextOnly,   // a text; nothing else is taken, null included
    Text,       // a text
    Revision,   // a text; null gives the empty text
    Boolean,
    Unsigned,   // a whole number from 0 to 2^32 - 1
    Integer,    // a whole number of either sign
    Number,     // any number
    DutyCycle,  // any number, stored as its MaxDCycle exponent
    Eui,        // an EUI text, stored as 16 hex digits; null gives zeros
    Object,
};

// One table row: the attribute name in the cloud's record, how its value is checked and converted,
// and the record member it is stored under.
struct Member {
    const char* cloud;
    Type type;
    const char* record;
};

const std::vector<Member> DeviceProfileMembers = {
    {"device_profile_id", Type::Id, "device_profile_id"},
    {"id", Type::TextOnly, "device_profile_uuid"},
    {"supports_class_b", Type::Boolean, "supports_class_b"},
    {"class_b_timeout", Type::Unsigned, "class_b_timeout"},
    {"ping_slot_period", Type::Unsigned, "ping_slot_periodicity"},
    {"ping_slot_dr", Type::Unsigned, "ping_slot_datarate"},
    {"ping_slot_freq", Type::Number, "ping_slot_frequency"},
    {"supports_class_c", Type::Boolean, "supports_class_c"},
    {"class_c_timeout", Type::Unsigned, "class_c_timeout"},
    {"mac_version", Type::Text, "mac_version"},
    {"reg_params_revision", Type::Revision, "reg_params_revision"},
    {"rx_delay_1", Type::Unsigned, "rx1_delay"},
    {"rx_dr_offset_1", Type::Unsigned, "rx1_datarate_offset"},
    {"rx_data_rate_2", Type::Unsigned, "rx2_datarate_index"},
    {"rx_freq_2", Type::Number, "rx2_frequency"},
    {"factory_preset_freqs", Type::Text, "factory_preset_freqs"},
    {"max_eirp", Type::Unsigned, "max_eirp"},
    {"max_duty_cycle", Type::DutyCycle, "max_duty_cycle"},
    {"supports_join", Type::Unsigned, "supports_join"},
    {"rf_region", Type::Text, "rf_region"},
    {"supports_32_bit_f_cnt", Type::Unsigned, "supports_32bit_f_cnt"},
    {"device_profile_timestamp", Type::Text, "updated_at"},
};

// Network-profile counts and times are integers of either sign; one that the
// in-memory profile cannot hold refuses the whole record when it is stored.
const std::vector<Member> NetworkProfileMembers = {
    {"network_profile_id", Type::Id, "network_profile_id"},
    {"id", Type::TextOnly, "network_profile_uuid"},
    {"class_b_timeout", Type::Integer, "class_b_timeout"},
    {"ping_slot_period", Type::Integer, "ping_slot_periodicity"},
    {"ping_slot_dr", Type::Integer, "ping_slot_datarate"},
    {"ping_slot_freq", Type::Number, "ping_slot_frequency"},
    {"channel_mask", Type::Text, "channel_mask"},
    {"uplink_channels", Type::Text, "uplink_channels"},
    {"downlink_channels", Type::Text, "downlink_channels"},
    {"uplink_dwell_time", Type::Integer, "uplink_dwell_time"},
    {"downlink_dwell_time", Type::Integer, "downlink_dwell_time"},
    {"adr_ack_limit", Type::Integer, "adr_ack_limit"},
    {"adr_ack_delay", Type::Integer, "adr_ack_delay"},
    {"redundancy", Type::Integer, "redundancy"},
    {"class_c_timeout", Type::Integer, "class_c_timeout"},
    {"rx_delay_1", Type::Integer, "rx1_delay"},
    {"rx_dr_offset_1", Type::Integer, "rx1_datarate_offset"},
    {"rx_data_rate_2", Type::Integer, "rx2_datarate_index"},
    {"rx_freq_2", Type::Number, "rx2_frequency"},
    {"max_eirp", Type::Integer, "max_eirp"},
    {"max_duty_cycle", Type::DutyCycle, "max_duty_cycle"},
    {"class_type", Type::Text, "device_class"},
    {"network_profile_timestamp", Type::Text, "updated_at"},
};

// Listed by their uuid, which is therefore required.
const std::vector<Member> ApplicationNetworkMembers = {
    {"application_network_id", Type::OtherId, "app_net_id"},
    {"application_network_uuid", Type::Id, "app_net_uuid"},
    {"eui", Type::Eui, "eui"},
    {"url", Type::Text, "url"},
    {"options", Type::Object, "options"},
    {"network_profile_timestamp", Type::Text, "updated_at"},
};

// The application-network kind falls out of the switch to the last return, which also catches any
// value outside the enumeration.
const std::vector<Member>& Members(Kind kind) {
    switch (kind) {
        case Kind::DeviceProfile: return DeviceProfileMembers;
        case Kind::NetworkProfile: return NetworkProfileMembers;
        case Kind::ApplicationNetwork: break;
    }
    return ApplicationNetworkMembers;
}

// Example: an id text of four characters, 42 wrapped in quote characters, becomes the two
// characters 42.
std::string WithoutDoubleQuotes(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
    return text;
}

// The value stored for a present cloud member; false when its type does not fit.
bool Convert(Type type, const Json::Value& value, Json::Value& stored) {
    // Null is taken for every type except Id and TextOnly: Revision stores the empty text, Eui
    // stores sixteen zero digits and the other types store a JSON null.
    if (value.isNull()) {
        if (type == Type::Id || type == Type::TextOnly) return false;
        if (type == Type::Revision) stored = "";
        else if (type == Type::Eui) stored = "0000000000000000";
        else stored = Json::Value();
        return true;
    }
    switch (type) {
        case Type::Id:
            if (!value.isString()) return false;
            stored = WithoutDoubleQuotes(value.asString());
            return true;
        case Type::OtherId:
        case Type::TextOnly:
        case Type::Text:
        case Type::Revision:
            if (!value.isString()) return false;
            stored = value;
            return true;
        case Type::Boolean:
            if (!value.isBool()) return false;
            stored = value;
            return true;
        case Type::Unsigned:
            // Lora::IsUnsigned decides whether the value is taken, and it is stored as a 32-bit
            // unsigned number.
            if (!Lora::IsUnsigned(value)) return false;
            stored = value.asUInt();
            return true;
        case Type::Integer:
            // Only JSON integers pass, so a real such as 3.0 is refused here while Number would
            // take it.
            if (value.type() != Json::intValue && value.type() != Json::uintValue) return false;
            stored = value;
            return true;
        case Type::Number:
            if (!value.isNumeric()) return false;
            stored = value.asDouble();
            return true;
        case Type::DutyCycle:
            if (!value.isNumeric()) return false;
            // Example: 0.01 gives exponent 7 (see DutyCycleToExponent), stored as an unsigned
            // number.
            stored = static_cast<Json::UInt>(DutyCycleToExponent(value.asDouble()));
            return true;
        case Type::Eui: {
            uint8_t bytes[8] = {};
            // The text must decode into the 8-byte buffer. It is stored back as BytesToHex of
            // those bytes, so every accepted spelling of the same EUI is stored in one form.
            if (!value.isString() || !HexToBytes(value.asString(), bytes, sizeof bytes, true)) return false;
            stored = BytesToHex(bytes, sizeof bytes);
            return true;
        }
        case Type::Object:
            if (!value.isObject()) return false;
            stored = value;
            return true;
    }
    return false;
}

// Why a member cannot be stored as the cloud sent it, or nullptr: by the
// rules every source of these records follows. Ids take the rules for new
// ids from the cloud; no text, member name or text inside an object (the
// options) may hold a NUL.
const char* TextRefusal(Type type, const Json::Value& value) {
    // Id rules are checked only for string values; a non-string id passes here and then fails in
    // Convert.
    if ((type == Type::Id || type == Type::OtherId) && value.isString()) {
        const char* refusal = IdRefusal(value.asString(), IdSource::Cloud);
        if (refusal != nullptr) return refusal;
    }
    // The NUL check applies to every type, not only to texts.
    return MemberHoldingNul(value, std::string()) ? "holds a NUL character" : nullptr;
}

}  // namespace

// Returns the smallest n from 0 to 14 where the ratio lies within 10% of 1/2^n or is at least
// 1/2^n, and 15 otherwise. Ratios outside 0..1 give 0. A ratio of 0 divides to infinity, never
// matches and gives 15.
uint8_t DutyCycleToExponent(double ratio) {
    if (ratio > 1.0 || ratio < 0.0) return 0;
    for (uint8_t exponent = 0; exponent < 15; ++exponent) {
        const double power = std::ldexp(1.0, -exponent);
        // Example: 0.3 gives 2, because 0.3 >= 0.25. 0.24 also gives 2, because |0.24 - 0.25| /
        // 0.24 is about 0.04, under 0.1.
        if (std::fabs(ratio - power) / ratio < 0.1 || ratio >= power) return exponent;
    }
    return 15;
}

// The record member that holds each kind's id, matching the Type::Id row of that kind's table.
const char* IdKey(Kind kind) {
    switch (kind) {
        case Kind::DeviceProfile: return "device_profile_id";
        case Kind::NetworkProfile: return "network_profile_id";
        case Kind::ApplicationNetwork: break;
    }
    return "app_net_uuid";
}

const char* Name(Kind kind) {
    switch (kind) {
        case Kind::DeviceProfile: return "device profile";
        case Kind::NetworkProfile: return "network profile";
        case Kind::ApplicationNetwork: break;
    }
    return "application network";
}

// The record is reset to an empty object first; on false it holds nothing, or the members mapped
// before the refusal.
bool Map(Kind kind, const Json::Value& attributes, Json::Value& record) {
    record = Json::Value(Json::objectValue);
    if (!attributes.isObject()) {
        LOG_INFO("ORRIN: %s is not an object, ignored", Name(kind));
        return false;
    }
    for (const Member& member : Members(kind)) {
        if (!attributes.isMember(member.cloud)) continue;
        const char* refusal = TextRefusal(member.type, attributes[member.cloud]);
        if (refusal != nullptr) {
            LOG_WARNING("ORRIN: %s member '%s' %s, ignored", Name(kind), member.cloud, refusal);
            // One refused member drops the whole record, while a member of the wrong type only
            // skips that member.
            return false;
        }
        Json::Value stored;
        if (Convert(member.type, attributes[member.cloud], stored)) {
            record[member.record] = stored;
        } else if (!attributes[member.cloud].isNull()) {
            LOG_INFO("ORRIN: %s member '%s' has the wrong type, skipped", Name(kind), member.cloud);
        }
    }
    // For application networks the id is the uuid (IdKey gives app_net_uuid), so a record carrying
    // only application_network_id is refused.
    const Json::Value& id = record[IdKey(kind)];
    if (!id.isString() || id.asString().empty()) {
        LOG_INFO("ORRIN: %s without an id text, ignored", Name(kind));
        return false;
    }
    return true;
}

}  // namespace CloudRecords
