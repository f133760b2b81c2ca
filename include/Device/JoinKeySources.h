#pragma once
// The local sources of a joining device's root key, tried in this order by the
// join road: the local join server (one key for every device of one JoinEUI),
// the whitelist (one configured entry per device) and the key derived from the
// network base key. A source only proposes a key; the caller checks the MIC.
// Each reads the configuration document on every call, under its mutex, so
// run-time changes apply to the next join. Thread-safe.
//
// A source with nothing to offer returns AllOnesKey (Lora/HeaderConstants.h),
// which the caller never tries against a MIC. A configuration value of the
// wrong type counts as absent.

#include <string>

#include "Lora/CypherKey.h"
#include "Lora/EUI.h"

// The `network` section's `key` when `eui` (16 lower-case hex digits, compared
// as text) names `joinEui`, unless `localJoinServerEnabled` is false.
Lora::CypherKey LocalJoinServerFindKey(const Lora::EUI& joinEui);

// The `appkey` of the first enabled whitelist entry whose `deveui` names
// `devEui`. The entry's `appeui`, `class`, `device_profile_id` and
// `network_profile_id`, when present, replace the in-out arguments (also when
// the entry has no `appkey`); nothing changes without a matching entry.
Lora::CypherKey WhitelistFindDevice(const Lora::EUI& devEui, Lora::EUI& appEui, std::string& deviceClass,
                                    std::string& deviceProfileId, std::string& networkProfileId);

// The zero-touch key of the DevEUI and JoinEUI (16 hex digits each), the
// `network` section's `baseKey` and its `salt`; none without a `baseKey`.
Lora::CypherKey DeriveDeviceKey(const Lora::EUI& devEui, const Lora::EUI& joinEui);
