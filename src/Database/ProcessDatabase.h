#pragma once
// The process-wide database: one ILoraDatabase that start-up publishes after
// constructing it and withdraws before deleting it (the redundancy transfer
// replaces it). The forwarders below call the operation of the same name and
// do nothing while no database is published.

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "Database/GatewayRecords.h"
#include "Lora/CypherKey.h"
#include "Lora/EUI.h"

class ILoraDatabase;

// The published database, or nullptr. The caller of SetProcessDatabase keeps
// the object alive while it is published.
ILoraDatabase* ProcessDatabase();
void SetProcessDatabase(ILoraDatabase* database);

void DbAddAddressRange(uint32_t start, uint32_t size);
void DbDeleteAddressRange(uint32_t start);
void DbAddDeviceSession(uint32_t devAddr, const Lora::EUI& devEui, const Lora::EUI& joinEui, const Lora::EUI& appEui,
                        uint32_t netId, const Lora::CypherKey& networkKey, const Lora::CypherKey& applicationKey,
                        uint32_t uplinkCounter, uint32_t downlinkCounter, std::string classText,
                        std::string deviceProfileId, std::string networkProfileId);
void DbDeleteDeviceByAddress(uint32_t devAddr);
// Writes the queued packet records (the time thread, once the oldest has waited its delay).
void DbWriteQueuedRecords();
// When the oldest queued packet record was queued (MonotonicMs), 0 with none.
uint64_t DbQueuedRecordsSinceMs();
void DbAddGateway(uint64_t gatewayEui, int32_t protocolVersion, const sockaddr_in& address);
void DbUpdateGatewayStatus(uint64_t gatewayEui, int32_t protocolVersion, const GatewayStatusRecord& status);
void DbUpdateGatewayPosition(uint64_t gatewayEui, const GatewayPositionRecord& position);
void DbDeleteGateway(uint64_t gatewayEui);
