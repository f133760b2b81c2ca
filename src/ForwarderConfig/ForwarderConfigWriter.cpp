/*
 * Hands the forwarder write to the writer of one card generation, chosen by card 1's hardware
 * version compared as exact text. Only the first-generation and array-card writers receive the
 * plan name.
 */
#include "ForwarderConfig/ForwarderConfigWriter.h"

#include "ForwarderConfig/ArrayCardWriter.h"
#include "ForwarderConfig/Ism2400CardWriter.h"
#include "ForwarderConfig/V1CardWriter.h"

ForwarderWriteResult WriteForwarderConfig(const std::string& card1HardwareVersion, const std::string& outputDirectory,
                                          const std::string& card1Eui, const std::string& card2Eui,
                                          const std::string& planName, const ForwarderSources& sources) {
    // Card 2's hardware version is never consulted: both cards are written by the writer that card
    // 1's version selects.
    if (card1HardwareVersion == "ZEMB-LORA-2.1")
        return WriteForwarderConfigV2(outputDirectory, card1Eui, card2Eui, planName, sources);
    if (card1HardwareVersion == "ZEMB-LORA-2G4-0.0")
        return WriteForwarderConfig2G4(outputDirectory, card1Eui, card2Eui, sources);
    return WriteForwarderConfigV1(outputDirectory, card1Eui, card2Eui, planName, sources);
}
