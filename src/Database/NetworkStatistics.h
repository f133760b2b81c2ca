#pragma once
// The server-wide traffic counters: 29 unsigned 32-bit counters, raised in
// place by the threads that count (atomically, so no count is lost), and the
// list of join response times, guarded by `lock`. Two instances live for the
// process: `networkStatistics` (the live counts) and `reportedStatistics`
// (the counts as last loaded or reported).

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Database/DatabaseClient.h"
#include "Vdr/Lock.h"

struct NetworkStatistics {
    std::atomic<uint32_t> rx_mic_fails{0};
    std::atomic<uint32_t> rx_crc_errors{0};
    std::atomic<uint32_t> rx_joins{0};
    std::atomic<uint32_t> rx_join_dups{0};
    std::atomic<uint32_t> tx_pkts{0};
    std::atomic<uint32_t> rx_pkts{0};
    std::atomic<uint32_t> rx_dups{0};
    std::atomic<uint32_t> pkts_1st_wnd{0};
    std::atomic<uint32_t> pkts_2nd_wnd{0};
    std::atomic<uint32_t> pkts_ping_slot{0};
    std::atomic<uint32_t> pkts_dropped{0};
    std::atomic<uint32_t> pkts_missed{0};
    // Uplinks that asked for an answer (confirmed, ADRACKReq) whose answer
    // went out in neither window.
    std::atomic<uint32_t> pkts_unanswered{0};
    std::atomic<uint32_t> tx_joins_1st_wnd{0};
    std::atomic<uint32_t> tx_joins_2nd_wnd{0};
    std::atomic<uint32_t> tx_joins_dropped{0};
    std::atomic<uint32_t> tx_1st_wnd{0};
    std::atomic<uint32_t> tx_2nd_wnd{0};
    std::atomic<uint32_t> tx_ping_slot{0};
    std::atomic<uint32_t> tx_ack_pkts{0};
    std::atomic<uint32_t> tx_ack_dups{0};
    std::atomic<uint32_t> tx_ack_missed{0};
    std::atomic<uint32_t> rx_joins_ok{0};
    std::atomic<uint32_t> rx_joins_nok{0};
    std::atomic<uint32_t> rx_joins_nok_gw{0};
    std::atomic<uint32_t> rx_joins_nok_nonce{0};
    std::atomic<uint32_t> rx_joins_nok_mic{0};
    std::atomic<uint32_t> rx_joins_nok_unk{0};
    std::atomic<uint32_t> rx_joins_too_late{0};
    std::vector<uint32_t> joinResponseTimes;  // milliseconds, in arrival order; under `lock`
    VDR::Lock lock;

    // Zeroes every counter and empties the list (the list under `lock`).
    void Reset();
    // Copies every counter of `source` (not the list).
    void CopyCountersFrom(const NetworkStatistics& source);
};

extern NetworkStatistics networkStatistics;
extern NetworkStatistics reportedStatistics;

// Makes `out` an object of the 29 counters and the join response figures
// `join_response_avg`, `join_response_90`, `_70`, `_30` and `_10`. Sorts the
// list of response times in place, under the record's lock.
void StatisticsToJson(Json::Value& out, NetworkStatistics& statistics);

// The number at the start of `text` ("0x" selects hexadecimal; with
// `separators`, ':' and '-' after the first character are skipped), or -1
// when no digit is read. Accumulates in 32 bits without overflow check.
int32_t ParseNumberText(const std::string& text, bool hex, bool separators);

// The statistics row reader: loads the stored counters into
// `networkStatistics` at construction; Save() writes them back.
class StatsClient : public DatabaseClient {
public:
    explicit StatsClient(SqlDb& db);
    void Load();
    void Save();
};
