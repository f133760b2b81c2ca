#pragma once
// The forwarder documents of the 2.4 GHz card ("ZEMB-LORA-2G4-0.0"), whose
// forwarder reaches the card over a serial device and listens on three fixed
// channels (`radio_conf`). A gateway carries one or two such cards; card 2's
// document is card 1's with card 2's serial device, EUI and frequencies. No
// channel plan is consulted.

#include <cstdint>
#include <string>

#include "ForwarderConfig/ForwarderSources.h"
#include "ForwarderConfig/ForwarderWriteResult.h"

// Writes card 1's document and, when `card2Eui` is not empty, card 2's.
// Returns the files written and those that failed.
ForwarderWriteResult WriteForwarderConfig2G4(const std::string& outputDirectory, const std::string& card1Eui,
                                             const std::string& card2Eui, const ForwarderSources& sources);
