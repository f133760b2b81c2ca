/*
 * Reports the network statistics for one period to the cloud, when reporting is on. The counters
 * are copied once into a snapshot, and the report holds each counter less its last-reported value,
 * plus the join response figures. The report goes to CloudLink as a request and to the MQTT queue
 * as compact JSON under the event "network_stats". Only at the end does the snapshot become the
 * last-reported baseline, so counts that arrive after the copy fall into the next report.
 */
#include "Clients/NetworkStatisticsReport.h"

#include <cstdint>
#include <mutex>

#include "Clients/CloudLink.h"
#include "Clients/OrrinClient.h"
#include "Database/NetworkStatistics.h"
#include "Device/MqttMessageQueue.h"
#include "Lora/ConfigurationValue.h"
#include "Utilities/Configuration.h"
#include "Utilities/StartupValues.h"
#include "Vdr/Logger.h"

namespace {

using Counter = std::atomic<uint32_t> NetworkStatistics::*;

// Each row names one report member and the counter it is taken from.
const struct {
    const char* member;
    Counter counter;
} ReportedCounters[] = {
    {"mic_fails", &NetworkStatistics::rx_mic_fails},
    {"crc_errors", &NetworkStatistics::rx_crc_errors},
    {"join_requests", &NetworkStatistics::rx_joins},
    {"join_requests_ok", &NetworkStatistics::rx_joins_ok},
    {"join_requests_nok_mic", &NetworkStatistics::rx_joins_nok_mic},
    {"join_requests_nok_unknown", &NetworkStatistics::rx_joins_nok_unk},
    {"join_requests_too_late", &NetworkStatistics::rx_joins_too_late},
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
    {"pkt_missed", &NetworkStatistics::pkts_missed},
    {"tx_1st_wnd", &NetworkStatistics::tx_1st_wnd},
    {"tx_2nd_wnd", &NetworkStatistics::tx_2nd_wnd},
    {"tx_ping_slot", &NetworkStatistics::tx_ping_slot},
    {"tx_ack_pkts", &NetworkStatistics::tx_ack_pkts},
    {"tx_ack_dups", &NetworkStatistics::tx_ack_dups},
    {"tx_ack_missed", &NetworkStatistics::tx_ack_missed},
};

// The figures copied from StatisticsToJson's output into the report.
const char* const JoinResponseFigures[] = {"join_response_avg", "join_response_90", "join_response_70",
                                           "join_response_30", "join_response_10"};

bool NetworkFlag(const char* key) {
    return Lora::IsTrue(Lora::ConfigurationValue(ConfigurationDocument(), "network", key));
}

bool ReportIsOn() {
    // Reporting needs a card EUI other than UINT64_MAX and both network flags set.
    return CardEuiValue != UINT64_MAX && NetworkFlag("orrinEnabled") && NetworkFlag("orrinNetworkStats");
}

std::string CompactText(const Json::Value& value) {
    Json::FastWriter writer;
    // Leaves the text without a trailing line feed, as the MQTT payload.
    writer.omitEndingLineFeed();
    return writer.write(value);
}

// The serial, the counts of `current` less the last-reported ones and the
// join response figures, whose list is emptied for the next period.
Json::Value ReportAttributes(const NetworkStatistics& current) {
    Json::Value attributes;
    attributes["stelvar_serial"] = GatewaySerial;
    for (const auto& row : ReportedCounters) {
        const uint32_t reported = (reportedStatistics.*row.counter).load();
        // The unsigned 32-bit difference stays correct across a wrap. For example, reported
        // 4294967290 and current 4 give 10.
        attributes[row.member] = static_cast<Json::UInt>((current.*row.counter).load() - reported);
    }
    Json::Value figures;
    {
        // The figures are read and the response list is cleared under one lock, so no response
        // time is lost between them. The list is cleared whether or not the sends below succeed.
        std::lock_guard<VDR::Lock> guard(networkStatistics.lock);
        StatisticsToJson(figures, networkStatistics);
        networkStatistics.joinResponseTimes.clear();
    }
    for (const char* figure : JoinResponseFigures) attributes[figure] = figures[figure];
    return attributes;
}

}  // namespace

void ReportNetworkStatistics() {
    if (!ReportIsOn()) return;
    NetworkStatistics current;
    // One snapshot feeds both the report and the new baseline, so the two agree.
    current.CopyCountersFrom(networkStatistics);
    const Json::Value attributes = ReportAttributes(current);
    const std::string identity = OrrinClient::IdentityText();
    Json::Value request;
    request["path"] = "m1/gateways/" + identity + "/network_statistics";
    request["request"]["id"] = identity;
    request["request"]["data"]["type"] = "network_statistics";
    request["request"]["data"]["attributes"] = attributes;
    if (!CloudLink::Send(OrrinClient::RequestText(request))) LOG_DEBUG("ORRIN request failed");
    QueueMqttMessage(identity, "network_stats", CompactText(attributes));
    // The baseline moves on even when the cloud send failed.
    reportedStatistics.CopyCountersFrom(current);
}
