#pragma once
// The process-wide set of devices, sorted by DevAddr: loaded from the
// database at start-up, added to by joins and the console, swept by the time
// thread to expire session leases, serve class B and C devices and drop
// devices that never got a session.
//
// Locking: the list mutex (ListMutex()) guards the vector and the sweep's
// place. It is never held while a device lock is taken: look a device up
// (Find), release the mutex, then lock the device. It may be held while a
// profile list's mutex or the gateway list's lock is taken.
//
// Devices are shared (std::shared_ptr): one found by a lookup stays valid
// after its removal until its holder drops it.

#include <cstdint>
#include <memory>
#include <vector>

#include "Device/Device.h"
#include "Utilities/BinarySearchVector.h"

class DeviceMemoryList : public BinarySearchVector::List<uint32_t, Device> {
public:
    // Devices idle without a valid session this long are removed (12 h).
    static constexpr uint64_t UnusedDeviceLifetimeMs = 43200000;

    explicit DeviceMemoryList(bool loadNow = false);

    // Every stored device with its session, best gateways and queued
    // downlinks. Devices outside the configured address range are deleted
    // from the database; devices already listed are kept as they are.
    void LoadFromDatabase();

    // Inserts `device` and records it with its session in the database. With
    // a device of that DevAddr listed: without `replace` nothing changes and
    // false is returned (the device stays the caller's); with `replace` the
    // listed one leaves the list first. Takes the list mutex itself.
    bool Add(std::shared_ptr<Device> device, bool replace);

    // Takes the device out of the list (deleting its rows with
    // `deleteFromDatabase`) and withdraws its planned frames from the
    // schedule; false when absent. The caller holds ListMutex().
    bool Remove(uint32_t devAddr, bool deleteFromDatabase);

    // Serves the next min(count, size) devices in turn: expires a lease that
    // ran out (lease time of at least a minute), else runs Device::Service;
    // removes a device without a valid session 12 h after its creation.
    void Service(uint32_t count);
    // Serves, as Service does, every device whose timer (timerDueMs) has
    // come by `nowMs`: the devices held from the last call and, when
    // DeviceTimers() has one due, those a scan of the list finds. A device
    // still due after its service is held for the next call, without
    // posting its timer, so that a retry inside its jitter's second costs no
    // scan of the list per look. True while devices are held. An exception
    // from a service passes on with no device held. Time thread only.
    bool ServiceDue(uint64_t nowMs);

    // Writes every device's uplink counter, each under its device lock
    // (shutdown, when reduced updates leave counters unwritten).
    void SaveUplinkCounters();

    // The device whose session has DevEUI `devEui`, or null.
    std::shared_ptr<Device> FindByEui(const Lora::EUI& devEui) const;

    // The device listed at `devAddr` when its session has DevEUI `devEui`;
    // null when none is listed there or another device holds the address.
    // Takes the device's lock for the comparison: the caller must not hold it.
    std::shared_ptr<Device> FindOwn(uint32_t devAddr, const Lora::EUI& devEui) const;
    // True when a device of another DevEUI is listed at `devAddr`; locks as FindOwn.
    bool IsHeldByAnother(uint32_t devAddr, const Lora::EUI& devEui) const;

private:
    // The next min(count, size) devices from where the sweep stands, in one
    // hold of the list's mutex.
    std::vector<std::shared_ptr<Device>> NextToService(uint32_t count);
    // The devices not held whose timer has come by `nowMs`, in one hold of
    // the list's mutex; the timers of the others are posted again.
    std::vector<std::shared_ptr<Device>> TakeDue(uint64_t nowMs);
    void ServiceDevice(const std::shared_ptr<Device>& device);
    // Ends the sweep's hold of the device and posts its timer.
    static void ReleaseTimer(Device& device);
    void AddQueuedDownlinks(Device& device);
    void AddBestGateways(Device& device, const Lora::EUI& lastGateway);

    // Where the sweep stands: by DevAddr, so that devices added or removed
    // meanwhile make it serve no device twice nor pass one over in a round.
    Walk sweep_;
    // Devices still due after the last ServiceDue (time thread only).
    std::vector<std::shared_ptr<Device>> heldDue_;
};

// The process-wide list; empty until start-up loads it.
DeviceMemoryList& Devices();
