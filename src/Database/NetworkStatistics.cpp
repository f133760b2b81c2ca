/*
 * Names every counter twice: in one table under its JSON name and in another under its stored
 * column name. This lets resetting, copying, rendering, loading and saving each run as one loop
 * over member pointers. StatisticsToJson reads the counters one by one, then takes the record's
 * lock to sort the join response times and derive their figures. StatsClient runs its query when
 * constructed. Load parses the first row into networkStatistics and copies those counts into
 * reportedStatistics, and Save writes the 22 stored counters back.
 */
#include "Database/NetworkStatistics.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "Vdr/Logger.h"

NetworkStatistics networkStatistics;
NetworkStatistics reportedStatistics;

namespace {

using Counter = std::atomic<uint32_t> NetworkStatistics::*;

// Pairs a name with a pointer to a member, so `record.*counter` reaches the same counter in either
// record.
struct NamedCounter {
    const char* name;
    Counter counter;
};

// Every counter under its JSON name.
const NamedCounter kCounters[] = {
    {"rx_mic_fails", &NetworkStatistics::rx_mic_fails},
    {"rx_crc_errors", &NetworkStatistics::rx_crc_errors},
    {"rx_joins_ok", &NetworkStatistics::rx_joins_ok},
    {"rx_joins", &NetworkStatistics::rx_joins},
    {"rx_joins_nok", &NetworkStatistics::rx_joins_nok},
    {"rx_joins_nok_gw", &NetworkStatistics::rx_joins_nok_gw},
    {"rx_joins_nok_nonce", &NetworkStatistics::rx_joins_nok_nonce},
    {"rx_joins_nok_mic", &NetworkStatistics::rx_joins_nok_mic},
    {"rx_joins_nok_unk", &NetworkStatistics::rx_joins_nok_unk},
    {"rx_joins_too_late", &NetworkStatistics::rx_joins_too_late},
    {"rx_join_dups", &NetworkStatistics::rx_join_dups},
    {"tx_pkts", &NetworkStatistics::tx_pkts},
    {"rx_pkts", &NetworkStatistics::rx_pkts},
    {"rx_dups", &NetworkStatistics::rx_dups},
    {"pkts_missed", &NetworkStatistics::pkts_missed},
    {"pkts_unanswered", &NetworkStatistics::pkts_unanswered},
    {"tx_joins_1st_wnd", &NetworkStatistics::tx_joins_1st_wnd},
    {"tx_joins_2nd_wnd", &NetworkStatistics::tx_joins_2nd_wnd},
    {"tx_joins_dropped", &NetworkStatistics::tx_joins_dropped},
    {"pkts_1st_wnd", &NetworkStatistics::pkts_1st_wnd},
    {"pkts_2nd_wnd", &NetworkStatistics::pkts_2nd_wnd},
    {"pkts_ping_slot", &NetworkStatistics::pkts_ping_slot},
    {"pkts_dropped", &NetworkStatistics::pkts_dropped},
    {"tx_1st_wnd", &NetworkStatistics::tx_1st_wnd},
    {"tx_2nd_wnd", &NetworkStatistics::tx_2nd_wnd},
    {"tx_ping_slot", &NetworkStatistics::tx_ping_slot},
    {"tx_ack_pkts", &NetworkStatistics::tx_ack_pkts},
    {"tx_ack_dups", &NetworkStatistics::tx_ack_dups},
    {"tx_ack_missed", &NetworkStatistics::tx_ack_missed},
};

// The stored counters under their column names, in the table's column order
// (columns 1 to 22).
const NamedCounter kColumns[] = {
    {"mic_fails", &NetworkStatistics::rx_mic_fails},
    {"crc_errors", &NetworkStatistics::rx_crc_errors},
    {"join_requests", &NetworkStatistics::rx_joins},
    {"join_requests_ok", &NetworkStatistics::rx_joins_ok},
    {"join_requests_nok_mic", &NetworkStatistics::rx_joins_nok_mic},
    {"join_requests_nok_unknown", &NetworkStatistics::rx_joins_nok_unk},
    {"join_dups", &NetworkStatistics::rx_join_dups},
    {"join_1st_wnd", &NetworkStatistics::tx_joins_1st_wnd},
    {"join_2nd_wnd", &NetworkStatistics::tx_joins_2nd_wnd},
    {"join_dropped", &NetworkStatistics::tx_joins_dropped},
    {"pkt_down", &NetworkStatistics::tx_pkts},
    {"pkt_up", &NetworkStatistics::rx_pkts},
    {"pkt_dup", &NetworkStatistics::rx_dups},
    {"pkt_1st_wnd", &NetworkStatistics::pkts_1st_wnd},
    {"pkt_2nd_wnd", &NetworkStatistics::pkts_2nd_wnd},
    {"pkt_ping_slot", &NetworkStatistics::pkts_ping_slot},
    {"pkt_dropped", &NetworkStatistics::pkts_dropped},
    {"tx_1st_wnd", &NetworkStatistics::tx_1st_wnd},
    {"tx_2nd_wnd", &NetworkStatistics::tx_2nd_wnd},
    {"tx_ping_slot", &NetworkStatistics::tx_ping_slot},
    {"tx_ack_pkts", &NetworkStatistics::tx_ack_pkts},
    {"tx_ack_dups", &NetworkStatistics::tx_ack_dups},
};

// The index of the fraction `p` of `n` sorted times.
size_t PercentileIndex(size_t n, double p) {
    // lround rounds halves away from zero, and one is subtracted for a zero-based index, floored
    // at 0. For n = 5 and p = 0.9, 4.5 rounds to 5, giving index 4, the largest; for p = 0.1, 0.5
    // rounds to 1, giving index 0.
    long rounded = std::lround(static_cast<double>(n) * p);
    return rounded > 1 ? static_cast<size_t>(rounded - 1) : 0;
}

void SetJoinResponses(Json::Value& out, std::vector<uint32_t>& times) {
    std::sort(times.begin(), times.end());
    const char* names[] = {"join_response_90", "join_response_70", "join_response_30", "join_response_10"};
    const double fractions[] = {0.9, 0.7, 0.3, 0.1};
    // With no times every figure is 0, which also keeps the division and the indexing below off an
    // empty list.
    if (times.empty()) {
        out["join_response_avg"] = 0;
        for (const char* name : names) out[name] = 0;
        return;
    }
    // The sum is kept in 64 bits so that many 32-bit times cannot overflow it; the average
    // truncates, so times 10 and 11 give 10.
    uint64_t sum = 0;
    for (uint32_t time : times) sum += time;
    out["join_response_avg"] = static_cast<Json::UInt>(sum / times.size());
    // For ten sorted times the indexes are 8, 6, 2 and 0, so join_response_90 is the ninth
    // smallest and join_response_10 the smallest.
    for (size_t i = 0; i < 4; ++i) out[names[i]] = times[PercentileIndex(times.size(), fractions[i])];
}

}  // namespace

void NetworkStatistics::Reset() {
    for (const NamedCounter& entry : kCounters) (this->*entry.counter) = 0;
    // The counters are atomic and need no lock; only the list is guarded.
    std::lock_guard<VDR::Lock> guard(lock);
    joinResponseTimes.clear();
}

void NetworkStatistics::CopyCountersFrom(const NetworkStatistics& source) {
    for (const NamedCounter& entry : kCounters) (this->*entry.counter) = (source.*entry.counter).load();
}

void StatisticsToJson(Json::Value& out, NetworkStatistics& statistics) {
    // Starts from an empty object, so no key from an earlier render survives in `out`.
    out = Json::Value(Json::objectValue);
    for (const NamedCounter& entry : kCounters) out[entry.name] = (statistics.*entry.counter).load();
    // The lock covers the sort as well, because sorting rewrites the shared list in place.
    std::lock_guard<VDR::Lock> guard(statistics.lock);
    SetJoinResponses(out, statistics.joinResponseTimes);
}

// Stops at the first character that is not a digit of the base, so "12ab" in decimal gives 12.
// Text with no digit, such as "" or "0x", gives -1.
int32_t ParseNumberText(const std::string& text, bool hex, bool separators) {
    size_t position = 0;
    uint32_t base = 10;
    // compare clamps to the string's length, so text shorter than two characters simply fails to
    // match; the prefix is honoured whatever `hex` is.
    if (text.compare(0, 2, "0x") == 0) {
        position = 2;
        base = 16;
    } else if (hex) {
        base = 16;
    }
    uint32_t value = 0;
    bool any = false;
    for (; position < text.size(); ++position) {
        char c = text[position];
        // A separator in the first position is not skipped, so ":12" stops at once and gives -1;
        // in hexadecimal "01:02" gives 258.
        if (separators && position > 0 && (c == ':' || c == '-')) continue;
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else
            break;
        value = value * base + digit;
        any = true;
    }
    return any ? static_cast<int32_t>(value) : -1;
}

// Load runs at once, so a constructed client has already tried to fill `networkStatistics`.
StatsClient::StatsClient(SqlDb& db) : DatabaseClient(db, "SELECT * FROM network_statistics;") { Load(); }

void StatsClient::Load() {
    if (!Next()) {
        LOG_WARNING("Failed to retrieve statistics from DB");
        return;
    }
    // Cells are parsed as decimal; a cell with no digit yields -1, which the cast stores as
    // 4294967295.
    int32_t column = 1;
    for (const NamedCounter& entry : kColumns)
        (networkStatistics.*entry.counter) = static_cast<uint32_t>(ParseNumberText(GetItem(column++), false, false));
    reportedStatistics.CopyCountersFrom(networkStatistics);
    // Rendering sorts the response times under the lock, so it is done only when debug output will
    // be printed.
    if (VDR::Logger::isPrintable(VDR::Logger::DEBUG_LEVEL)) {
        Json::Value rendered;
        StatisticsToJson(rendered, networkStatistics);
        LOG_DEBUG("%s", rendered.toStyledString().c_str());
    }
}

void StatsClient::Save() {
    std::string sql = "UPDATE network_statistics SET ";
    SqlParams params;
    // The first column gets no comma because `params` is still empty, giving "mic_fails =
    // ?,crc_errors = ?,...", with values pushed in placeholder order. With no WHERE, every row of
    // the table is updated.
    for (const NamedCounter& entry : kColumns) {
        sql += std::string(params.empty() ? "" : ",") + entry.name + " = ?";
        params.push_back((networkStatistics.*entry.counter).load());
    }
    SqlDb::Client client(db_);
    if (!client.Execute(sql + ";", false, params)) LOG_ERROR("SQL Query failed to update statistics");
}
