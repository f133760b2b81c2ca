#pragma once
// The forwarder template the gateway ships: the document every writer starts
// from. Keys a writer does not set pass through to its output unchanged.

#include <json/json.h>

// How a writer reports that the first template path gave nothing: the V1
// writer at INFO, the others at WARNING.
enum class TemplateMissLevel { Info, Warning };

// Reads "/var/config/lora/global_conf.json", else "/opt/lora/global_conf.json"
// (platform paths; comments allowed), logging which one was loaded or that
// neither was. A file that is missing, not JSON or not a JSON object does not
// count. Returns the template, or an empty object when there is none.
Json::Value LoadForwarderTemplate(TemplateMissLevel firstMiss);
