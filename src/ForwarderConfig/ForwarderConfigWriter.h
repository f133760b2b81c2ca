#pragma once
// Writing the packet forwarder's configuration: the writer of the card
// generation that card 1's hardware version names. The array card
// ("ZEMB-LORA-2.1") and the 2.4 GHz card ("ZEMB-LORA-2G4-0.0") have writers of
// their own; any other text, the empty one included, is a first-generation
// card.

#include <cstdint>
#include <string>

#include "ForwarderConfig/ForwarderSources.h"
#include "ForwarderConfig/ForwarderWriteResult.h"

// Writes each card's "global_conf.json" under `outputDirectory` (card 1 in
// "1/", card 2 in "2/"; the folders must exist). An empty `card2Eui` means
// there is no second card; `planName` is the channel-plan name the channels
// are laid out for (not used by the 2.4 GHz card). Returns the files written
// and, for each file that could not be written (also logged), its failure.
ForwarderWriteResult WriteForwarderConfig(const std::string& card1HardwareVersion, const std::string& outputDirectory,
                                          const std::string& card1Eui, const std::string& card2Eui,
                                          const std::string& planName, const ForwarderSources& sources);
