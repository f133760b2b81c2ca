#pragma once
// The traffic manager's allow-lists of join requests (the `trafficManager`
// section's `join_eui_filters` and `dev_eui_filters`). Stateless.

#include <json/json.h>

#include "Lora/EUI.h"

// True when `eui` matches an element of the array `filters`: a text naming one
// EUI, or an array of exactly two texts [low, high] naming an inclusive range
// (compared as unsigned 64-bit values). Texts are hex with ":" or "-"
// separators allowed; every other element, and a `filters` that is no array,
// matches nothing.
bool MatchEuiFilter(const Lora::EUI& eui, const Json::Value& filters);
