// The test build's nimbra: the installed program's start, with the
// housekeeping threads' second and minute and the wait of a downlink too long
// for its device's datarate shortened as the environment variables
// NIMBRA_DB_SECOND_MS, NIMBRA_MONITOR_MINUTE_MS and NIMBRA_TOO_LONG_WAIT_MS
// say (in ms), so that tests of saves, of the packet-forwarder monitor and of
// such downlinks need not wait minutes. The installed nimbra reads none of
// these variables.

#include <json/json.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Device/DeviceTransmitController.h"
#include "NetworkServer/ConfigurationValues.h"
#include "NetworkServer/HousekeepingThreads.h"
#include "NetworkServer/ServerMain.h"
#include "Utilities/TextUtilities.h"

namespace {

// The milliseconds in `variable`; 0 (the real length) when unset or no count.
uint64_t LengthMs(const char* variable) {
    const std::optional<std::string> text = EnvironmentValue(variable);
    return text ? ConfigCount(Json::Value(*text), UINT32_MAX).value_or(0) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    HousekeepingLengths lengths;
    lengths.databaseSecondMs = LengthMs("NIMBRA_DB_SECOND_MS");
    lengths.monitorMinuteMs = LengthMs("NIMBRA_MONITOR_MINUTE_MS");
    ShortenHousekeepingForTests(lengths);
    DeviceTransmitController::ShortenTooLongRecordWaitForTests(LengthMs("NIMBRA_TOO_LONG_WAIT_MS"));
    return RunServer(std::vector<std::string>(argv + 1, argv + argc));
}
