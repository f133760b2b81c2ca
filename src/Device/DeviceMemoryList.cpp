/*
 * Keeps the process-wide list of devices in memory, keyed by device address, and ties it to the
 * database and the timer queue. Start-up fills it one page of stored rows at a time, and each
 * device gets its session, gateways and queued downlinks before it is listed. Two service paths
 * run over the list: Service walks a rotating cursor a batch at a time, and ServiceDue serves the
 * devices whose timers fell due, holding back those still due and posting the rest back to
 * DeviceTimers. Each path takes the list mutex only to pick devices, then locks each device on its
 * own. Expired or long-unused devices are removed from the list, the database and the scheduled
 * transmissions.
 */
#include "Device/DeviceMemoryList.h"

#include <exception>
#include <mutex>

#include "Database/DatabaseClient.h"
#include "Database/ILoraDatabase.h"
#include "Database/PacketRows.h"
#include "Database/PagedRows.h"
#include "Database/ProcessDatabase.h"
#include "Device/ApplicationEvents.h"
#include "Device/DevAddrAllocator.h"
#include "Device/DeviceConfiguration.h"
#include "Device/DeviceTimers.h"
#include "Device/MqttMessageQueue.h"
#include "Gateway/GatewayMemoryList.h"
#include "Gateway/ScheduledTransmissionList.h"
#include "Lora/ChannelPlanFactory.h"
#include "Lora/ConfigurationValue.h"
#include "Utilities/Base64.h"
#include "Utilities/Configuration.h"
#include "Utilities/Exception.h"
#include "Utilities/HexCodec.h"
#include "Utilities/StartupValues.h"
#include "Utilities/TextUtilities.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

namespace {

// The device address as eight hex digits for log lines, with ':' passed as U64ToHex's third
// argument.
std::string AddressText(uint32_t devAddr) { return U64ToHex(devAddr, 8, ':'); }

}  // namespace

// Loading is optional, so an empty list can be built and filled later through LoadFromDatabase.
DeviceMemoryList::DeviceMemoryList(bool loadNow) {
    if (loadNow) LoadFromDatabase();
}

void DeviceMemoryList::LoadFromDatabase() {
    ILoraDatabase* db = ProcessDatabase();
    // Without a process database the list is left as it is.
    if (db == nullptr) return;
    // A page of rows at a time: the load holds no copy of the whole table
    // beside the devices it makes.
    PagedRows rows(db->GetSqlDb(), PagedSelect("end_devices", DeviceSessionRow::ListSelect));
    // The plan is read once for the whole load; with no plan, stored RX2 datarates are kept
    // unchecked.
    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    for (;;) {
        DeviceSessionRow row;
        try {
            // Read returns false at the end of the table, which ends the load.
            if (!rows.Read(row)) return;
        } catch (const Exception& error) {
            // A malformed stored row costs that device, not the start-up.
            LOG_ERROR("Skipping stored device: %s", error.ThreadText("unreadable row : ").c_str());
            continue;
        }
        // The list mutex is held from here to the end of this row's iteration, across the range
        // check, the lookup, the session load and the listing.
        std::lock_guard<std::mutex> guard(ListMutex());
        // Out-of-range addresses are removed from the database for good, not just skipped for this
        // run.
        if (!IsInAddressRange(row.dev_addr)) {
            LOG_WARNING("Deleting saved device %s, address out of range", AddressText(row.dev_addr).c_str());
            db->DeleteDeviceByAddress(row.dev_addr);
            continue;
        }
        LOG_DEBUG("load device addr: %08x %lu net prof: %s nonce: %d", row.dev_addr,
                  static_cast<unsigned long>(row.dev_addr), LogSafeText(row.network_profile_id, PeerMessageLogLimit).c_str(),
                  static_cast<int>(row.last_nonce));
        // A device already listed under this address wins over its stored row, so a second load
        // adds only missing devices.
        if (FindUnlocked(row.dev_addr)) continue;
        std::shared_ptr<Device> device;
        // bad_alloc is the only failure caught here; it ends the whole load and leaves the devices
        // already listed in place.
        try {
            device = std::make_shared<Device>(row.dev_addr, row.device_eui, row.join_eui, row.app_eui, row.net_id,
                                              row.fnwk_sint_key, row.app_senc_key, row.nwk_down_counter,
                                              row.up_counter, 0, true, row.created_at, row.device_profile_id,
                                              row.network_profile_id);
        } catch (const std::bad_alloc&) {
            LOG_ERROR("Failed to create device object in memory");
            return;
        }
        // Filled before it is listed, so no other thread sees it half loaded.
        device->LoadSession();
        // An RX2 datarate outside the plan's downlink range is reset to the plan's default; for
        // example, a stored index 9 against a plan maximum of 7 becomes DefaultRx2Datarate().
        if (plan != nullptr && (device->session.rx2_datarate_index > plan->MaxDownlinkDatarate() ||
                                device->session.rx2_datarate_index < plan->MinDownlinkDatarate())) {
            device->session.rx2_datarate_index = plan->DefaultRx2Datarate();
        }
        AddBestGateways(*device, row.last_gweui);
        AddQueuedDownlinks(*device);
        List::Add(device);
    }
}

// A stored last gateway that is still known becomes the only candidate; otherwise every gateway in
// memory is offered. A stored value of UINT64_MAX is never looked up.
void DeviceMemoryList::AddBestGateways(Device& device, const Lora::EUI& lastGateway) {
    if (lastGateway.value != UINT64_MAX && Gateways().Find(lastGateway.value)) {
        device.transmitController.bestGateway.AddGateway(lastGateway.value);
        return;
    }
    GatewayMemoryList& gateways = Gateways();
    // The fallback walks all gateways under their own list lock, so the count and the indices
    // belong to one state of that list.
    std::lock_guard<VDR::Lock> guard(gateways.ListMutex());
    for (size_t index = 0; index < gateways.CountUnlocked(); ++index) {
        device.transmitController.bestGateway.AddGateway(gateways.AtUnlocked(index)->key);
    }
}

// Rebuilds the device's downlink queue from the stored queue rows for its DevEUI, in the order the
// query returns them.
void DeviceMemoryList::AddQueuedDownlinks(Device& device) {
    ILoraDatabase* db = ProcessDatabase();
    const Lora::EUI& devEui = device.session.deveui;
    DatabaseClient reader(db->GetSqlDb(), std::string(DownlinkQueueRow::Select) + " WHERE device_eui = ?;",
                          SqlParams{SqlValue(U64ToHex(devEui.value, 16))});
    for (;;) {
        // A row with id -1 marks the end of the result set.
        const DownlinkQueueRow row(reader);
        if (row.id == -1) return;
        // A payload holds at most 255 bytes; Base64Decode is given the buffer size as its limit.
        uint8_t payload[255] = {};
        const uint16_t length = Base64Decode(row.data.c_str(), payload, sizeof payload);
        // Zero decoded bytes from non-empty text counts as a decode failure; empty data is kept as
        // an empty frame.
        if (!row.data.empty() && length == 0) {
            LOG_WARNING("Dropping downstream message - Unable parse 'data' as base64");
            continue;
        }
        Lora::FrameApplicationData record(payload, length);
        record.port = row.port;
        record.ack = row.ack ? 1 : 0;
        record.recordId = row.id;
        record.ackRetries = row.retry_max;
        record.rxWindow = 0;
        // Carries the stored uncarried_since over to the monotonic clock; a result of 0 means the
        // frame has no such mark.
        record.tooLongSince = DeviceTransmitController::UncarriedSinceMs(row.uncarried_since, MonotonicMs());
        // Taken as too long for the datarate until an answer's plan weighs it.
        record.tooLong = record.tooLongSince != 0;
        // On port 0 the log tags the frame as a MAC command. With debug logging on, the whole row
        // is logged at warning level as JSON, its text bounded by PeerMessageLogLimit.
        if (row.port == 0 && VDR::Logger::isPrintable(VDR::Logger::DEBUG_LEVEL)) {
            Json::Value json(Json::objectValue);
            json["id"] = row.id;
            json["deveui"] = row.device_eui.text;
            json["data_size"] = row.data_size;
            json["port"] = row.port;
            json["data"] = row.data;
            json["priority"] = row.priority;
            json["ack"] = row.ack;
            json["rx_window"] = row.rx_window;
            json["retry_max"] = row.retry_max;
            json["retry_count"] = row.retry_count;
            json["created_at"] = row.created_at;
            LOG_WARNING("ED:%s|QUEUE-TX|MAC Command: %s", devEui.text.c_str(),
                        LogSafeText(CompactJson(json), PeerMessageLogLimit).c_str());
        }
        // A frame the device's queue refuses is deleted from the stored queue and reported on MQTT
        // as queue_full, so it is not reloaded at the next start.
        if (device.QueueApplicationData(record)) {
            LOG_DEBUG("ED:%s|QUEUE-TX|Downlink queued %d bytes for port %d", devEui.text.c_str(),
                      static_cast<int>(length), static_cast<int>(row.port));
        } else {
            LOG_WARNING("ED:%s|QUEUE-FULL|Dropping downstream message", devEui.text.c_str());
            db->DeleteQueuedDownlink(row.id, devEui);
            QueueMqttMessage(devEui.text, "queue_full", nullptr, 0);
        }
    }
}

// With replace false, an address already listed leaves the list unchanged and returns false; with
// replace true, the old device is dropped first. A failed database insert is only logged at debug
// level, and the device is still listed.
bool DeviceMemoryList::Add(std::shared_ptr<Device> device, bool replace) {
    if (!device) {
        LOG_ERROR("Cannot add NULL object to list");
        return false;
    }
    std::lock_guard<std::mutex> guard(ListMutex());
    if (FindUnlocked(device->key)) {
        if (!replace) return false;
        RemoveUnlocked(device->key);
    }
    // A missing profile goes to the database as an empty key.
    std::shared_ptr<DeviceProfile> deviceProfile = device->FindDeviceProfile();
    std::shared_ptr<NetworkProfile> networkProfile = device->FindNetworkProfile();
    const DeviceSession& session = device->session;
    ILoraDatabase* db = ProcessDatabase();
    if (db != nullptr &&
        !db->AddDeviceSession(device->key, session.deveui, session.joineui, session.appeui, session.net_id,
                              session.fnwk_sint_key, session.app_senc_key, session.up_counter,
                              session.nwk_down_counter, std::string(),
                              deviceProfile ? deviceProfile->key : std::string(),
                              networkProfile ? networkProfile->key : std::string())) {
        LOG_DEBUG("Device was already in database");
    }
    List::Add(std::move(device));
    return true;
}

// Remove takes no list mutex of its own; within this file it is called with ListMutex held.
bool DeviceMemoryList::Remove(uint32_t devAddr, bool deleteFromDatabase) {
    // An address that is not listed returns false, with no database or schedule change.
    if (!RemoveUnlocked(devAddr)) return false;
    if (deleteFromDatabase) DbDeleteDeviceByAddress(devAddr);
    // Its planned frames would carry nothing: their gateways get the air back.
    ScheduledTransmissionList& list = ScheduledTransmissions();
    for (const ScheduledTransmission& booking : list.LiveEntries(devAddr))
        list.Withdraw(devAddr, booking.dueTimeMs, booking.window);
    return true;
}

// Returns up to count devices, never more than the list holds, going on from where the last batch
// stopped through the sweep_ cursor. With five devices and the cursor at the fifth, count 3 yields
// the fifth, then after the restart the first and the second.
std::vector<std::shared_ptr<Device>> DeviceMemoryList::NextToService(uint32_t count) {
    std::vector<std::shared_ptr<Device>> batch;
    std::lock_guard<std::mutex> guard(ListMutex());
    const size_t size = CountUnlocked();
    const size_t steps = count < size ? count : size;
    batch.reserve(steps);
    for (size_t step = 0; step < steps; ++step) {
        std::shared_ptr<Device> device = NextUnlocked(sweep_);
        if (!device) {
            sweep_.Restart();
            device = NextUnlocked(sweep_);
        }
        batch.push_back(std::move(device));
    }
    return batch;
}

void DeviceMemoryList::Service(uint32_t count) {
    // The devices of one pass are taken in one hold of the list's mutex, which
    // is released before each device's lock is taken.
    for (const std::shared_ptr<Device>& device : NextToService(count)) ServiceDevice(device);
}

// Devices held over from the last call are served first, then, if the earliest posted timer is
// due, those TakeDue finds. A device still due after its service stays in heldDue_ for the next
// call instead of being posted again, and the return value tells the caller such devices are
// waiting.
bool DeviceMemoryList::ServiceDue(uint64_t nowMs) {
    std::vector<std::shared_ptr<Device>> due;
    due.swap(heldDue_);
    if (DeviceTimers().Earliest() <= nowMs) {
        std::vector<std::shared_ptr<Device>> found = TakeDue(nowMs);
        due.insert(due.end(), found.begin(), found.end());
    }
    std::exception_ptr failure;
    for (const std::shared_ptr<Device>& device : due) {
        // A held device is skipped by TakeDue and leaves its timer to ReleaseTimer.
        device->timerHeld.store(true);
        try {
            ServiceDevice(device);
        } catch (...) {
            // A device whose service throws posts its timer again and the
            // rest of the sweep is served; the thread's catcher reports the
            // first failure.
            if (!failure) failure = std::current_exception();
            ReleaseTimer(*device);
            continue;
        }
        // A due time of 0 means no timer. A due time at or before nowMs, such as 1000 with nowMs
        // at 1200, keeps the device held.
        const uint64_t stillDueMs = device->timerDueMs.load();
        if (stillDueMs != 0 && stillDueMs <= nowMs) {
            heldDue_.push_back(device);
            continue;
        }
        ReleaseTimer(*device);
    }
    if (failure) {
        // A throw tells the caller nothing of devices still due: they post
        // their timers again instead of staying held.
        for (const std::shared_ptr<Device>& held : heldDue_) ReleaseTimer(*held);
        heldDue_.clear();
        std::rethrow_exception(failure);
    }
    return !heldDue_.empty();
}

void DeviceMemoryList::ReleaseTimer(Device& device) {
    // Released before it is read: an unlock that saw it held left its timer
    // to this read.
    device.timerHeld.store(false);
    // A due time of 0 posts nothing.
    const uint64_t dueMs = device.timerDueMs.load();
    if (dueMs != 0) DeviceTimers().Post(dueMs);
}

// Scans the whole list for unheld devices with a timer: those due by nowMs are returned, and later
// ones are posted back to DeviceTimers, so its earliest value is rebuilt from the list.
std::vector<std::shared_ptr<Device>> DeviceMemoryList::TakeDue(uint64_t nowMs) {
    std::vector<std::shared_ptr<Device>> due;
    // Taken before the scan: a device that posts meanwhile lowers it again.
    DeviceTimers().Take();
    std::lock_guard<std::mutex> guard(ListMutex());
    const size_t size = CountUnlocked();
    for (size_t index = 0; index < size; ++index) {
        const std::shared_ptr<Device>& device = AtUnlocked(index);
        const uint64_t dueMs = device->timerDueMs.load();
        // Held devices are already in a sweep; their timers come back through ReleaseTimer.
        if (dueMs == 0 || device->timerHeld.load()) continue;
        if (dueMs <= nowMs) {
            due.push_back(device);
        } else {
            DeviceTimers().Post(dueMs);
        }
    }
    return due;
}

// Only the device is locked while deciding; the list mutex is taken afterwards, separately, and
// only for removal. An active device with a valid session is served, or expired once its lease has
// run out; any other device is removed once it is older than UnusedDeviceLifetimeMs.
void DeviceMemoryList::ServiceDevice(const std::shared_ptr<Device>& device) {
    if (!device) return;
    {
        std::lock_guard<Device> deviceGuard(*device);
        // Read under the lock: an uplink or join that held it meanwhile
        // has moved the device's last uplink past an earlier reading.
        const uint64_t now = MonotonicMs();
        if (device->active && device->session.IsValid()) {
            // Lease expiry applies only when LeaseTimeMs is at least 60000; with 120000, a device
            // last heard 130000 ms ago is expired.
            if (LeaseTimeMs >= 60000 && now - device->lastUplinkMs > LeaseTimeMs) {
                device->ExpireSession();
            } else {
                device->Service();
            }
            return;
        }
        // A device still within its unused lifetime is left for a later pass.
        if (now - device->creationMs <= UnusedDeviceLifetimeMs) return;
    }
    bool removed = false;
    {
        std::lock_guard<std::mutex> guard(ListMutex());
        // Only this very device: a join may have replaced it meanwhile.
        if (FindUnlocked(device->key) == device) removed = Remove(device->key, true);
    }
    if (removed) {
        LOG_DEBUG("Device deleted");
    } else {
        LOG_WARNING("Failed to delete device");
    }
}

// Each listed device is taken one at a time by the walk and locked only while its uplink counter
// is read and written.
void DeviceMemoryList::SaveUplinkCounters() {
    ILoraDatabase* db = ProcessDatabase();
    if (db == nullptr) return;
    Walk walk;
    for (;;) {
        std::shared_ptr<Device> device = Next(walk);
        if (!device) return;
        std::lock_guard<Device> guard(*device);
        db->SetUplinkCounter(device->key, device->GetUplinkCounter());
    }
}

// Looks up the address through the database, then accepts the listed device only if its session
// still carries this DevEUI; an address of 0 counts as not found.
std::shared_ptr<Device> DeviceMemoryList::FindByEui(const Lora::EUI& devEui) const {
    ILoraDatabase* db = ProcessDatabase();
    if (db == nullptr) return nullptr;
    uint32_t devAddr = 0;
    if (!db->GetDeviceAddress(devEui, devAddr) || devAddr == 0) return nullptr;
    return FindOwn(devAddr, devEui);
}

std::shared_ptr<Device> DeviceMemoryList::FindOwn(uint32_t devAddr, const Lora::EUI& devEui) const {
    std::shared_ptr<Device> device = Find(devAddr);
    if (!device) return nullptr;
    std::lock_guard<Device> guard(*device);
    return device->session.deveui.value == devEui.value ? device : nullptr;
}

// False when nothing is listed at the address; true only when the device listed there has another
// DevEUI.
bool DeviceMemoryList::IsHeldByAnother(uint32_t devAddr, const Lora::EUI& devEui) const {
    std::shared_ptr<Device> device = Find(devAddr);
    if (!device) return false;
    std::lock_guard<Device> guard(*device);
    return device->session.deveui.value != devEui.value;
}

// One list for the process, built on the first call.
DeviceMemoryList& Devices() {
    static DeviceMemoryList list;
    return list;
}
