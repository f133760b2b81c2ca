/*
 * Builds the configuration as a fresh JSON object, with a lora section and a test section that
 * turns off the duty cycle.
 */
#include "Support/RoadTestConfiguration.h"

Json::Value RoadTestConfiguration() {
    Json::Value configuration(Json::objectValue);
    Json::Value& lora = configuration["lora"];
    lora["frequencyBand"] = "EU868";
    lora["rx1Delay"] = 1;
    lora["rx1DatarateOffset"] = 0;
    lora["rx2Datarate"] = 0;
    lora["maxEIRP"] = 16;
    configuration["test"]["disableDutyCycle"] = true;
    return configuration;
}
