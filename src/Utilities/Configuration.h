#pragma once
// The process-wide configuration document: one JSON value, loaded by start-up
// from the configuration file and the command-line options, read by every
// subsystem where it needs a key (each reader applies its own default).
// Start-up writes it before any worker thread runs; at run time only the
// console changes keys, under ConfigurationMutex().

#include <json/json.h>

#include <mutex>

Json::Value& ConfigurationDocument();
std::recursive_mutex& ConfigurationMutex();
