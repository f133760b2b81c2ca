// The 32-bit uplink counter rebuilt from the frame's 16 bits and checked by
// the MIC over the full counter, through ProcessReceivedFrame.
//
// Frames (FPort 1, payload 01, DevAddr 49be7df1, keys as in
// UplinkProcessingTest.cpp) were computed once with the Python reference
// implementation described there, with the full counter in B0 and A_i:
//   frame(0x49be7df1, c, 1, b'\x01') for c in 0, 0x0001FFFF, 0x00020002, 5,
//   20000, 3, 0x00660007.

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>

#include "Database/NetworkStatistics.h"
#include "DeviceTestSupport.h"
#include "Support/LogCapture.h"

namespace {

struct CounterCase {
    const char* name;
    uint32_t lastCounter;
    const char* frame;
    bool duplicateReady;
    const char* macVersion;  // of the device profile; null: no profile
    bool lazy;
    uint64_t silentMs;  // since the last accepted uplink
    bool accepted;
    uint32_t counterAfter;
    uint32_t micFailures;
    const char* logLine;  // expected in the log, or null
};

const CounterCase Cases[] = {
    {"first uplink after a join", 0, "40F17DBE4900000001459BC83909", false, nullptr, false, 5000, true, 0, 0, nullptr},
    {"next counter in the same half", 0x0001FFFE, "40F17DBE4900FFFF01E573FBDEBD", true, nullptr, false, 5000, true,
     0x0001FFFF, 0, nullptr},
    {"low half wrapped", 0x0001FFFE, "40F17DBE49000200019C297632F9", true, nullptr, false, 5000, true, 0x00020002, 0,
     nullptr},
    {"repeat of the last frame", 5, "40F17DBE4900050001E4ECC3DABD", true, nullptr, false, 5000, true, 5, 0,
     "Duplicate: yes"},
    {"repeat without duplicate-ready is a wrapped counter", 5, "40F17DBE4900050001E4ECC3DABD", false, "1.0.4", false,
     5000, false, 5, 1, "MIC Check Failed 0x00010005"},
    {"gap beyond 16384 for MAC 1.0.2", 100, "40F17DBE4900204E0191E0D244C6", true, "1.0.2", false, 5000, false, 100, 0,
     "MAX_FCNT_GAP exceeded diff: 19900"},
    {"gap is left to the MIC from MAC 1.0.4", 100, "40F17DBE4900204E0191E0D244C6", true, "1.0.4", false, 5000, true,
     20000, 0, nullptr},
    {"lazy: device reset after 30 s", 500, "40F17DBE49000300012440B1DF88", true, nullptr, true, 30000, true, 3, 1,
     "Performing lazy check of counter, replay attack possible"},
    {"lazy: no reset within the reset time", 500, "40F17DBE49000300012440B1DF88", true, nullptr, true, 5000, false,
     500, 1, nullptr},
    {"lazy: device lost beyond 65535 frames", 0x00010005, "40F17DBE4900070001C8987AD110", true, nullptr, true, 700000,
     true, 0x00660007, 202, nullptr},
    {"expired session", 0xFFFFFFFF, "40F17DBE4900050001E4ECC3DABD", true, nullptr, false, 5000, false, 0xFFFFFFFF, 0,
     "|EXPIRED|Session has expired for DevAddr 49:be:7d:f1"},
};

void PrintTo(const CounterCase& c, std::ostream* out) { *out << c.name; }

class UplinkCounterTest : public DeviceRoadTest, public ::testing::WithParamInterface<CounterCase> {};

TEST_P(UplinkCounterTest, RebuildsAndChecksTheCounter) {
    const CounterCase& c = GetParam();
    if (c.lazy) SetLoraKey("enableStrictCounterValidation", false);
    auto device = AddDevice(c.lastCounter);
    if (c.macVersion != nullptr) {
        Json::Value profile;
        profile["device_profile_id"] = "dp";
        profile["mac_version"] = c.macVersion;
        AddDeviceProfile(profile);
        device->SetDeviceProfileId("dp");
    }
    device->duplicateReady = c.duplicateReady;
    clock.AdvanceMs(c.silentMs);
    LogCapture log;

    Receive(c.frame);

    EXPECT_EQ(device->pktsUp, c.accepted ? 1u : 0u);
    EXPECT_EQ(device->GetUplinkCounter(), c.counterAfter);
    EXPECT_EQ(networkStatistics.rx_mic_fails.load(), c.micFailures);
    if (c.logLine != nullptr) {
        EXPECT_TRUE(log.Contains(c.logLine)) << c.logLine;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UplinkCounterTest, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<CounterCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

}  // namespace
