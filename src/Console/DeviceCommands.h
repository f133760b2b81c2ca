#pragma once
// The device commands: add, update, delete, reset, config, keygen, the
// device listing and the device statistics.

#include "Console/CommandParser.h"

namespace Console {

void DeviceAdd(CommandParser& parser);
void DeviceUpdate(CommandParser& parser);
void DeviceDelete(CommandParser& parser);
// "device reset" and "session reset".
void ResetCounters(CommandParser& parser);
void DeviceConfig(CommandParser& parser);
void DeviceKeygen(CommandParser& parser);
void DeviceList(CommandParser& parser);
void DeviceStats(CommandParser& parser);

}  // namespace Console
