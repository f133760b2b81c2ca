#pragma once
// The session commands: add (activation by personalisation, also of class B
// and C multicast groups), update, delete and the session listing.

#include "Console/CommandParser.h"

namespace Console {

void SessionAdd(CommandParser& parser);
void SessionUpdate(CommandParser& parser);
void SessionDelete(CommandParser& parser);
void SessionList(CommandParser& parser);

}  // namespace Console
