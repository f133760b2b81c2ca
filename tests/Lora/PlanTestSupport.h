#pragma once
// Shared pieces of the channel-plan, MAC-controller and ADR tests: a device
// whose radio settings the test sets, a fixture that gives every test its own
// configuration document and resets the process-wide platform facts, start-up
// values and channel offsets, and a reader of channel texts.

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Lora/ChannelPlanFactory.h"
#include "Lora/DeviceRadioSettings.h"
#include "Utilities/PlatformFlags.h"
#include "Utilities/StartupValues.h"

class FakeDevice : public Lora::DeviceRadioSettings {
public:
    uint32_t devAddr = 0;
    uint8_t rx1DatarateOffset = 0;
    uint8_t rx2Datarate = 0;
    uint32_t rx2Frequency = 0;
    uint8_t pingSlotDatarate = 0;
    uint32_t pingSlotFrequency = 0;
    uint32_t downlinkFrequency = 0;  // answer of FindDownlinkFrequency
    int txParamSetupRequests = 0;
    bool downlinkDwellTime = false;
    int pingSlotFrequencyWrites = 0;

    uint32_t GetDevAddr() const override { return devAddr; }
    uint8_t GetRx1DatarateOffset() const override { return rx1DatarateOffset; }
    uint8_t GetRx2Datarate() const override { return rx2Datarate; }
    uint32_t GetRx2Frequency() const override { return rx2Frequency; }
    uint8_t GetPingSlotDatarate() const override { return pingSlotDatarate; }
    uint32_t GetPingSlotFrequency() const override { return pingSlotFrequency; }
    float SetPingSlotFrequency(uint32_t frequencyHz) override {
        pingSlotFrequency = frequencyHz;
        ++pingSlotFrequencyWrites;
        return static_cast<float>(frequencyHz) / 1000000.0f;
    }
    uint32_t FindDownlinkFrequency(uint32_t, uint8_t) const override { return downlinkFrequency; }
    void RequestTxParamSetup() override { ++txParamSetupRequests; }
    bool DownlinkDwellTime() const override { return downlinkDwellTime; }
};

class ProcessStateReset {
public:
    ProcessStateReset() { Reset(); }
    ~ProcessStateReset() { Reset(); }
    ProcessStateReset(const ProcessStateReset&) = delete;
    ProcessStateReset& operator=(const ProcessStateReset&) = delete;

private:
    static void Reset() {
        PlatformFlags::Reset();
        ResetStartupValues();
        As923FrequencyOffset = 0;
        Dr6FrequencyOffset = -200000;
        Dr7FrequencyOffset = 300000;
    }
};

class PlanTest : public ::testing::Test {
protected:
    Json::Value& Lora() { return configuration["lora"]; }

    // Builds the plan of `region` with the `lora` keys set so far.
    std::unique_ptr<Lora::ChannelPlan> Build(const std::string& region) {
        Lora()["frequencyBand"] = region;
        std::unique_ptr<Lora::ChannelPlan> plan = Lora::BuildChannelPlan(configuration);
        EXPECT_NE(plan, nullptr) << region;
        return plan;
    }

    ProcessStateReset processState;
    Json::Value configuration{Json::objectValue};
};

struct ChannelRecord {
    uint32_t index;
    uint32_t frequency;  // in the plan's frequency unit
    uint32_t drRange;
    bool operator==(const ChannelRecord& other) const {
        return index == other.index && frequency == other.frequency && drRange == other.drRange;
    }
};

inline std::ostream& operator<<(std::ostream& out, const ChannelRecord& record) {
    return out << "{" << record.index << ", " << record.frequency << ", 0x" << std::hex << record.drRange << std::dec
               << "}";
}

inline std::vector<ChannelRecord> ParseChannelText(const std::string& text) {
    std::vector<ChannelRecord> records;
    for (size_t at = 0; at + 10 <= text.size(); at += 10) {
        auto byte = [&](size_t offset) { return static_cast<uint32_t>(std::stoul(text.substr(at + offset, 2), nullptr, 16)); };
        records.push_back({byte(0), byte(2) | (byte(4) << 8) | (byte(6) << 16), byte(8)});
    }
    return records;
}

// The frequencies of a channel text, in the plan's frequency unit.
inline std::vector<uint32_t> ChannelFrequencies(const std::string& text) {
    std::vector<uint32_t> frequencies;
    for (const ChannelRecord& record : ParseChannelText(text)) frequencies.push_back(record.frequency);
    return frequencies;
}
