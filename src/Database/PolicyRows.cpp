/*
 * Fills the ADR policy and application network row records from a reader, by column index in each
 * record's Select order. Stored JSON columns go through ParsedJson, which returns what
 * ReadJsonText left in the value and logs only the TooDeep outcome.
 */
#include "Database/PolicyRows.h"

#include "Database/RowReading.h"
#include "Utilities/JsonText.h"
#include "Vdr/Logger.h"

using namespace RowReading;

const char* const AdrPolicyRow::Select =
    "SELECT  id, adr_policy_id, adr_policy_uuid, type, limit_type, limit_values, adr_ack_limit_type, "
    "adr_ack_limit_value, adr_step, adr_min_dr, adr_max_dr, created_at, updated_at  FROM adr_policies";

const char* const ApplicationNetworkRow::Select =
    "SELECT  id, app_net_id, app_net_uuid, eui, url, options, created_at, updated_at  FROM application_networks";

namespace {

// The stored JSON text `what` of the row `rowId`, with comments
// allowed; text that is not JSON gives a null value, and so does text nested
// too deep, which is logged.
Json::Value ParsedJson(const std::string& text, const char* what, int32_t rowId) {
    Json::Value value;
    const JsonTextOutcome outcome = ReadJsonText(text, value, true);
    if (outcome == JsonTextOutcome::TooDeep)
        LOG_WARNING("Stored %s row %d read as null%s", what, rowId, JsonDepthNote(outcome).c_str());
    return value;
}

}  // namespace

AdrPolicyRow::AdrPolicyRow(SqlDb::Client& reader) {
    if (!reader.Next()) return;
    auto item = [&reader](int32_t column) { return reader.GetItem(column); };
    // Unsigned parses in 64 bits and the cast keeps the low 32, so "4294967297" becomes 1.
    id = static_cast<int32_t>(Unsigned(item(0)));
    adr_policy_id = item(1);
    adr_policy_uuid = item(2);
    type = item(3);
    limit_type = item(4);
    // id is filled before this call because ParsedJson names the row in its warning.
    limit_values = ParsedJson(item(5), "limit_values of ADR policy", id);
    adr_ack_limit_type = item(6);
    // Signed reads 64 bits and the cast keeps the low 32 bits, the same as for id.
    if (!item(7).empty()) adr_ack_limit_value = static_cast<int32_t>(Signed(item(7)));
    Optional(item(8), adr_step);
    // Optional leaves adr_step and both data-rate bounds unset when their columns are empty,
    // unlike adr_ack_limit_value, which keeps a plain 0.
    Optional(item(9), adr_min_dr);
    Optional(item(10), adr_max_dr);
    created_at = item(11);
    updated_at = item(12);
}

ApplicationNetworkRow::ApplicationNetworkRow(SqlDb::Client& reader) {
    if (!reader.Next()) return;
    auto item = [&reader](int32_t column) { return reader.GetItem(column); };
    id = static_cast<int32_t>(Unsigned(item(0)));
    app_net_id = item(1);
    app_net_uuid = item(2);
    eui = Eui(item(3));
    url = item(4);
    options = ParsedJson(item(5), "options of application network", id);
    created_at = item(6);
    updated_at = item(7);
}
