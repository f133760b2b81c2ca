#pragma once
// The configuration of a nimbra run by a black-box test.

#include <json/json.h>

#include "Support/TempDir.h"

// Serves EU868 on free loopback ports with its database and platform folders
// in `root`, logs at `level` to standard output, and has MQTT off.
Json::Value ServingConfiguration(const TempDir& root, int level = 60);
