/*
 * Lists the stored device profiles, network profiles, application networks and ADR policies, and
 * finds one application network. Every listing goes through the one template List. It reads the
 * listing target from the command's remaining words and builds a PagedSelect from the row type's
 * own Table and Select. It then writes either a fixed-width table from that kind's column vector
 * or each row as JSON through that kind's RowToJson renderer. A column pairs a header, a width and
 * a function that turns a row into cell text.
 */
#include "Console/ProfileListings.h"

#include "Console/CommandArguments.h"
#include "Console/Listing.h"
#include "Console/Replies.h"
#include "Console/RowRenderers.h"
#include "Database/PolicyRows.h"
#include "Database/ProfileRows.h"
#include "Lora/EUI.h"

namespace Console {

namespace {

// The listings pause 1 ms after every this many rows.
constexpr uint32_t RowsPerPause = 20;

// Cell text for the tables: numbers in decimal and booleans as "1" or "0", so a true supports_join
// shows as 1.
std::string Text(uint32_t value) { return std::to_string(value); }
std::string Flag(bool value) { return value ? "1" : "0"; }

// An optional member is widened to int64_t and written in decimal, or shown as the word null when
// it is unset. A set max_eirp of 14 gives "14" and an unset one gives "null". The int64_t cast
// lets every integer member type share one std::to_string overload.
template <typename T>
std::string NullableCell(const OptionalField<T>& field) {
    return field.IsSet() ? std::to_string(static_cast<int64_t>(field.value)) : "null";
}

// A JSON value as the stream writer writes it by default (tab-indented).
std::string JsonCell(const Json::Value& value) {
    // With the default builder settings, a non-empty object or array spans several lines inside
    // its table cell.
    Json::StreamWriterBuilder builder;
    return Json::writeString(builder, value);
}

// Each column is its header, the width its cell is written in, and the cell function. The row id
// is cast to uint32_t before it is written in decimal.
const std::vector<Column<DeviceProfileRow>> kDeviceProfileColumns = {
    {"ID", 11, [](const DeviceProfileRow& row) { return Text(static_cast<uint32_t>(row.id)); }},
    {"Dev Profile ID", 14, [](const DeviceProfileRow& row) { return row.device_profile_id; }},
    {"Supports Class B", 18, [](const DeviceProfileRow& row) { return Flag(row.supports_class_b); }},
    {"Supports Class C", 18, [](const DeviceProfileRow& row) { return Flag(row.supports_class_c); }},
    {"Mac Version", 14, [](const DeviceProfileRow& row) { return row.mac_version; }},
    {"Reg Params Revision", 20, [](const DeviceProfileRow& row) { return row.reg_params_revision; }},
    {"Supports Join", 17, [](const DeviceProfileRow& row) { return Flag(row.supports_join); }},
    {"RF Region", 14, [](const DeviceProfileRow& row) { return row.rf_region; }},
    {"Max Eirp", 12, [](const DeviceProfileRow& row) { return NullableCell(row.max_eirp); }},
};

// Unset optional members show as null, and the channel mask and channel lists are shown as their
// stored text.
const std::vector<Column<NetworkProfileRow>> kNetworkProfileColumns = {
    {"ID", 11, [](const NetworkProfileRow& row) { return Text(static_cast<uint32_t>(row.id)); }},
    {"Network Profile ID", 19, [](const NetworkProfileRow& row) { return row.network_profile_id; }},
    {"Channel Mask", 12, [](const NetworkProfileRow& row) { return row.channel_mask; }},
    {"Redundancy", 12, [](const NetworkProfileRow& row) { return NullableCell(row.redundancy); }},
    {"Max Duty Cycle", 14, [](const NetworkProfileRow& row) { return NullableCell(row.max_duty_cycle); }},
    {"Downlink Dwell Time", 20, [](const NetworkProfileRow& row) { return NullableCell(row.downlink_dwell_time); }},
    {"Uplink Dwell Time", 18, [](const NetworkProfileRow& row) { return NullableCell(row.uplink_dwell_time); }},
    {"Max Eirp", 12, [](const NetworkProfileRow& row) { return NullableCell(row.max_eirp); }},
    {"Uplink Channels", 15, [](const NetworkProfileRow& row) { return row.uplink_channels; }},
    {"Downlink Channels", 17, [](const NetworkProfileRow& row) { return row.downlink_channels; }},
    {"ADR Ack Limit", 13, [](const NetworkProfileRow& row) { return NullableCell(row.adr_ack_limit); }},
    {"ADR Ack Delay", 13, [](const NetworkProfileRow& row) { return NullableCell(row.adr_ack_delay); }},
};

// The EUI shows in its stored text form and the options object through JsonCell.
const std::vector<Column<ApplicationNetworkRow>> kAppNetColumns = {
    {"App EUI", 25, [](const ApplicationNetworkRow& row) { return row.eui.text; }},
    {"App ID", 12, [](const ApplicationNetworkRow& row) { return row.app_net_id; }},
    {"App UUID", 12, [](const ApplicationNetworkRow& row) { return row.app_net_uuid; }},
    {"URL", 12, [](const ApplicationNetworkRow& row) { return row.url; }},
    {"Options", 12, [](const ApplicationNetworkRow& row) { return JsonCell(row.options); }},
    {"Created", 22, [](const ApplicationNetworkRow& row) { return row.created_at; }},
};

// ADR step, minimum and maximum: rows wider than their headers.
const std::vector<Column<AdrPolicyRow>> kAdrColumns = {
    {"Adr Policy ID", 25, [](const AdrPolicyRow& row) { return row.adr_policy_id; }},
    {"ADR Policy UUID", 12, [](const AdrPolicyRow& row) { return row.adr_policy_uuid; }},
    {"Limit Type", 12, [](const AdrPolicyRow& row) { return row.limit_type; }},
    {"Values", 12, [](const AdrPolicyRow& row) { return JsonCell(row.limit_values); }},
    {"ADR ACK Type", 12, [](const AdrPolicyRow& row) { return row.adr_ack_limit_type; }},
    {"ADR ACK Limit", 12, [](const AdrPolicyRow& row) { return std::to_string(row.adr_ack_limit_value); }},
    {"ADR Step", 20, [](const AdrPolicyRow& row) { return NullableCell(row.adr_step); }, 12},
    {"ADR Min", 20, [](const AdrPolicyRow& row) { return NullableCell(row.adr_min_dr); }, 12},
    {"ADR Max", 20, [](const AdrPolicyRow& row) { return NullableCell(row.adr_max_dr); }, 12},
    {"Created", 22, [](const AdrPolicyRow& row) { return row.created_at; }},
};

// Row must supply static Table and Select members. The render pointer is used only for the JSON
// forms, and the table form uses only the columns.
template <typename Row>
void List(CommandParser& parser, const std::vector<Column<Row>>& columns,
          Json::Value& (*render)(Json::Value& out, const Row& row)) {
    const ListingTarget target = ReadListingTarget(parser);
    const PagedSelect select{Row::Table, Row::Select};
    // Any other form, JSON to the channel or to a file, goes to WriteJsonRows with the whole
    // target, which carries the form and any path. The table is written with RowsPerPause as its
    // pause interval.
    if (target.form == ListingForm::Table)
        WriteTable(select, columns, RowsPerPause);
    else
        WriteJsonRows(select, render, target);
}

}  // namespace

// Each public listing binds one kind's columns to its JSON renderer from RowRenderers.
void DeviceProfileList(CommandParser& parser) { List(parser, kDeviceProfileColumns, &DeviceProfileRowToJson); }
void NetworkProfileList(CommandParser& parser) { List(parser, kNetworkProfileColumns, &NetworkProfileRowToJson); }
void AppNetList(CommandParser& parser) { List(parser, kAppNetColumns, &ApplicationNetworkRowToJson); }
void AdrList(CommandParser& parser) { List(parser, kAdrColumns, &AdrPolicyRowToJson); }

// Replies with the first application network whose EUI equals the argument read as an EUI, or
// whose uuid equals the argument's text. When no row matches, it replies with a failure.
void AppNetGet(CommandParser& parser) {
    const std::string argument = parser.NextWord();
    const uint64_t eui = Lora::EUI(argument).value;
    Json::Value found;
    ForEachRow<ApplicationNetworkRow>(PagedSelect{ApplicationNetworkRow::Table, ApplicationNetworkRow::Select},
                                      [&](const ApplicationNetworkRow& row) {
                                          // found stays null until the first match fills it with
                                          // an object, so later rows that also match leave it
                                          // unchanged. For example, a row matching by uuid that
                                          // comes before one matching by EUI wins.
                                          if (found.isNull() && (row.eui.value == eui || row.app_net_uuid == argument))
                                              ApplicationNetworkRowToJson(found, row);
                                      });
    if (found.isNull())
        ReplyFail("application network not found");
    else
        ReplyJson(found);
}

}  // namespace Console
