#pragma once
// The listings of the stored device profiles, network profiles, application
// networks and ADR policies (table, JSON or JSON file), and the lookup of one
// application network by its uuid or EUI.

#include "Console/CommandParser.h"

namespace Console {

void DeviceProfileList(CommandParser& parser);
void NetworkProfileList(CommandParser& parser);
void AppNetList(CommandParser& parser);
void AdrList(CommandParser& parser);
void AppNetGet(CommandParser& parser);

}  // namespace Console
