#pragma once
// The configuration's `packetForwarders` record of what each writer configured:
// element i describes card i + 1 as {"channels": [entry, ...]}, each entry
// with `frequency` (Hz), `enabled`, `bandwidth` (Hz) and, where the channel
// has one, a spreading factor. The record lives only in memory; the console's
// configuration listing shows it.

#include <json/json.h>

#include <cstdint>

// Replaces the whole record by one element with an empty channel list and
// returns that list.
Json::Value& ResetPacketForwarders(Json::Value& configuration);

// Sets element `index` of the record (made an array when it is not one) to an
// empty channel list and returns that list.
Json::Value& ReplacePacketForwarder(Json::Value& configuration, uint32_t index);
