#pragma once
// The downlink queue commands: the listing of the queued application
// downlinks (all, or one device's), queueing a downlink and removing one or
// all of a device's queued downlinks, in its queue and in the table together.

#include "Console/CommandParser.h"

namespace Console {

void PacketQueue(CommandParser& parser);

}  // namespace Console
