/*
 * Holds the published database in one atomic pointer and forwards storage calls to it. Each
 * forwarder loads the pointer once into a local, so the null test and the call use the same
 * pointer value. While nothing is published, every call is dropped.
 */
#include "Database/ProcessDatabase.h"

#include <atomic>

#include "Database/ILoraDatabase.h"
#include "Database/SqlDb.h"

namespace {

// Starts as null, so every forwarder does nothing until start-up publishes a database.
std::atomic<ILoraDatabase*> published{nullptr};

}  // namespace

ILoraDatabase* ProcessDatabase() { return published; }

void SetProcessDatabase(ILoraDatabase* database) { published = database; }

void DbAddAddressRange(uint32_t start, uint32_t size) {
    if (ILoraDatabase* db = published) db->AddAddressRange(start, size);
}

void DbDeleteAddressRange(uint32_t start) {
    if (ILoraDatabase* db = published) db->DeleteAddressRange(start);
}

void DbAddDeviceSession(uint32_t devAddr, const Lora::EUI& devEui, const Lora::EUI& joinEui, const Lora::EUI& appEui,
                        uint32_t netId, const Lora::CypherKey& networkKey, const Lora::CypherKey& applicationKey,
                        uint32_t uplinkCounter, uint32_t downlinkCounter, std::string classText,
                        std::string deviceProfileId, std::string networkProfileId) {
    if (ILoraDatabase* db = published)
        db->AddDeviceSession(devAddr, devEui, joinEui, appEui, netId, networkKey, applicationKey, uplinkCounter,
                             downlinkCounter, classText, deviceProfileId, networkProfileId);
}

void DbDeleteDeviceByAddress(uint32_t devAddr) {
    if (ILoraDatabase* db = published) db->DeleteDeviceByAddress(devAddr);
}

void DbWriteQueuedRecords() {
    // The queued records are written through the database's SqlDb (WriteDeferred), not through an
    // ILoraDatabase operation.
    if (ILoraDatabase* db = published) db->GetSqlDb().WriteDeferred();
}

uint64_t DbQueuedRecordsSinceMs() {
    ILoraDatabase* db = published;
    // Without a published database this returns 0, the same answer as having no queued record, so
    // a caller checking it finds nothing due.
    return db ? db->GetSqlDb().DeferredSinceMs() : 0;
}

void DbAddGateway(uint64_t gatewayEui, int32_t protocolVersion, const sockaddr_in& address) {
    if (ILoraDatabase* db = published) db->AddGateway(gatewayEui, protocolVersion, address);
}

void DbUpdateGatewayStatus(uint64_t gatewayEui, int32_t protocolVersion, const GatewayStatusRecord& status) {
    if (ILoraDatabase* db = published) db->UpdateGatewayStatus(gatewayEui, protocolVersion, status);
}

void DbUpdateGatewayPosition(uint64_t gatewayEui, const GatewayPositionRecord& position) {
    if (ILoraDatabase* db = published) db->UpdateGatewayPosition(gatewayEui, position);
}

void DbDeleteGateway(uint64_t gatewayEui) {
    if (ILoraDatabase* db = published) db->DeleteGateway(gatewayEui);
}
