#pragma once
// Channel layout of the V1 card: two radios, each tuned to a centre, and eight
// multi-SF channels given as IF offsets from the centre of one of them. Turns
// the channel-plan name and the region's radio settings into the centres, the
// `chan_multiSF_0` .. `chan_multiSF_7` objects of `SX1301_conf`, radio 0's
// transmit range and, with listen-before-talk on, the entries of
// `lbt_cfg`.`chan_cfg`.

#include <json/json.h>

#include <cstdint>
#include <string>

struct V1Layout {
    uint32_t radio0Centre = 0;
    uint32_t radio1Centre = 0;
    uint32_t txMinimum = 0;
    uint32_t txMaximum = 0;
    bool radio1Valid = false;
    // The radio 1 centre the configuration's channel record counts; 0 where
    // radio 1 channels get no frequency there.
    uint32_t listedRadio1Centre = 0;
};

// Card 1. `sx1301Conf` is the document's `SX1301_conf` object with an
// `lbt_cfg` object whose `chan_cfg` is an array (entries are appended to it).
// A plan name that matches no region leaves every channel alone and gives a
// layout of zeros. Invalid radio settings are logged and replaced; defaults
// the region stores are written back into the configuration's `lora` section.
V1Layout LayOutV1Card1(Json::Value& sx1301Conf, const std::string& planName, Json::Value& configuration);

// Card 2, laid out over card 1's values in the same document (`card1` is what
// LayOutV1Card1 returned) from the suffix-2 settings.
V1Layout LayOutV1Card2(Json::Value& sx1301Conf, const std::string& planName, Json::Value& configuration,
                       const V1Layout& card1);
