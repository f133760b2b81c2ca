#pragma once
// The gateway commands: the listing of the known gateways (address, protocol
// version, last status, counters, duty-cycle budgets) and their removal.

#include "Console/CommandParser.h"

namespace Console {

void GatewayList(CommandParser& parser);
void GatewayDelete(CommandParser& parser);

}  // namespace Console
