#pragma once
// The forwarder document of the geolocation array card ("ZEMB-LORA-2.1"): one
// board with two SX1301 chips, one RF chain, an optional listen-before-talk
// section and the board settings, among them the AES key the card uses for its
// fine timestamps. The board object is rebuilt on every run; only card 1's
// file is written.

#include <json/json.h>

#include <cstdint>
#include <string>

#include "ForwarderConfig/ArrayCardLayout.h"
#include "ForwarderConfig/ForwarderSources.h"
#include "ForwarderConfig/ForwarderWriteResult.h"

// Writes card 1's document; `card2Eui` is not used. Returns the file written
// or the failure; a plan name that names no region writes none.
ForwarderWriteResult WriteForwarderConfigV2(const std::string& outputDirectory, const std::string& card1Eui,
                                            const std::string& card2Eui, const std::string& planName,
                                            const ForwarderSources& sources);

// Enables reception and transmission on the RF chain, over the transmit range
// of `settings`.
void SetRadioTxRange(Json::Value& rfChain, const ChipLayoutSettings& settings);

// The listen-before-talk object over chip 0's and chip 1's multi-SF channels
// (16 entries; a channel the chip lacks gets a null frequency).
void SetLbtConf(Json::Value& lbt, const Json::Value& chip0, const Json::Value& chip1, const Json::Value& configuration);

// Every board key of the document's first `SX1301_array_conf` element except
// the chips, the RF chains and the listen-before-talk section.
void SetArrayCardConf(Json::Value& document, const std::string& planName, const ForwarderSources& sources);

// The card's AES key as the key tool prints it, white space removed. When the
// tool fails or prints nothing, an ERROR says so and the configured default
// key (`lora`.`aesKey`, else the card's built-in default) is returned. The key
// is never logged.
std::string ArrayCardKey(const Json::Value& configuration);
