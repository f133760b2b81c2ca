#pragma once
// The configuration of the in-process road tests.

#include <json/json.h>

// EU868, RX1 a second after the uplink at its datarate, RX2 at DR0, 16 dBm,
// no duty cycle.
Json::Value RoadTestConfiguration();
