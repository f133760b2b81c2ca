#pragma once
// The forwarder documents of the first-generation card: one SX1301 with two
// radios. A gateway carries one or two such cards; card 2's document is card
// 1's with card 2's SPI device, EUI and radio centres. Which SPI device each
// card's forwarder opens follows from the gateway variant and the cards'
// identity files under the platform's vdr-io tree.

#include <cstdint>
#include <string>

#include "ForwarderConfig/ForwarderSources.h"
#include "ForwarderConfig/ForwarderWriteResult.h"

// Writes card 1's document and, when `card2Eui` is not empty and card 2 is not
// already served by card 1's document (two dual-band cards of different
// bands), card 2's. Returns the files written and those that failed; a plan
// name that names no region writes none.
ForwarderWriteResult WriteForwarderConfigV1(const std::string& outputDirectory, const std::string& card1Eui,
                                            const std::string& card2Eui, const std::string& planName,
                                            const ForwarderSources& sources);

// The band of a channel plan in MHz: 915, 868 or 2400; 0 for any other name.
uint32_t BandBaseFrequency(const std::string& planName);
