#pragma once
// The packet listings (all packets, join packets, uplinks, downlinks: table,
// JSON or JSON file, or emptied with "delete") and the recent lists of
// received packets and join reports, handed out and emptied.

#include "Console/CommandParser.h"

namespace Console {

void PacketList(CommandParser& parser);
void PacketJoins(CommandParser& parser);
void PacketUp(CommandParser& parser);
void PacketDown(CommandParser& parser);
void RecentPackets(CommandParser& parser);
void RecentJoins(CommandParser& parser);

}  // namespace Console
