#pragma once
// DevAddrs for joining devices: the address stored for the DevEUI when there
// is one, else a new random one inside the configured range that neither a
// listed device nor a stored session holds. An address carries the NwkID (the
// low 7 bits of the NetID) in its bits 31..25 and the NwkAddr in bits 24..0;
// the `addressRange` section (`start`, `end`: hex texts of 4-byte values)
// bounds the NwkAddr and is read on every call. Thread-safe.

#include <cstdint>

#include "Lora/EUI.h"

// The stored DevAddr of `devEui`, unless a listed device of another DevEUI
// holds it; else a free address in [start (1 when 0), end (0x1FFFFFE at most;
// that much without an `end`)]: up to 1000 random draws (base + 25 random
// bits, folded back into the range when past its end), then a sweep of the
// range, so that a range of N addresses serves N devices. An address counts
// as taken when a listed device or a stored session holds it (also a session
// the device list could not load). The stored addresses are the database's
// in memory (ILoraDatabase::GetStoredDevAddrs), so no query holds the
// database; when they cannot be read, none is given. A full range is refused
// before any draw. False, logged ("No address available for new device."),
// when the range is empty or full.
bool AllocateDevAddr(const Lora::EUI& devEui, uint32_t& devAddr);

// Whether `devAddr` lies inside the configured range, taken whole or by its
// NwkAddr; every address does unless `start` and `end` are both hex texts of
// 4 bytes and `end` is not below `start` (a missing or mistyped range costs
// no stored device). Addresses given by AllocateDevAddr always do (the device
// list keeps them when it loads).
bool IsInAddressRange(uint32_t devAddr);

// Logs once what is wrong with the `addressRange` section and what follows
// from it: a bound that is no hex text of 4 bytes, `end` below `start`, a
// `start` above the highest NwkAddr given or an `end` beyond the 25-bit
// NwkAddr, stored devices kept because of it. Says
// nothing of a sound or absent range. Start-up calls it before the devices
// are loaded; the joins it concerns then only log "No address available for
// new device.".
void ReportAddressRange();
