#pragma once
// Adding, updating and deleting device profiles, network profiles,
// application networks and ADR policies: the database row and the in-memory
// record are changed together. One family of handlers over a table of kinds.

#include "Console/CommandParser.h"

namespace Console {

void DeviceProfileAdd(CommandParser& parser);
void DeviceProfileUpdate(CommandParser& parser);
void DeviceProfileDelete(CommandParser& parser);
void NetworkProfileAdd(CommandParser& parser);
void NetworkProfileUpdate(CommandParser& parser);
void NetworkProfileDelete(CommandParser& parser);
void AppNetAdd(CommandParser& parser);
void AppNetUpdate(CommandParser& parser);
void AppNetDelete(CommandParser& parser);
void AdrAdd(CommandParser& parser);
void AdrUpdate(CommandParser& parser);
void AdrDelete(CommandParser& parser);

}  // namespace Console
