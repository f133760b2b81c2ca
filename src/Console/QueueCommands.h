#pragma once
// The downlink queue commands: the listing of the queued application
// downlinks (all, or one device's, in every form), queueing a downlink and
// removing one or all of a device's queued downlinks, in its queue and in
// the table together.

#include "Console/CommandParser.h"

namespace Console {

// "packet queue [list] [DevEUI] [json] [file <path>]".
void QueueList(CommandParser& parser);
// "packet queue add <PACKET-JSON>".
void QueueAdd(CommandParser& parser);
// "packet queue delete <DevEUI> [ID]".
void QueueDelete(CommandParser& parser);

}  // namespace Console
