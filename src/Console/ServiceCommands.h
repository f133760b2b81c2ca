#pragma once
// The small top-level commands: statistics, liveness, logging, failover,
// database backup, the cloud link, the configuration views, include files
// and quit.

#include "Console/CommandParser.h"

namespace Console {

void Stats(CommandParser& parser);
void Ping(CommandParser& parser);
void Log(CommandParser& parser);
void Debug(CommandParser& parser);
void Failover(CommandParser& parser);
void Database(CommandParser& parser);
void Orrin(CommandParser& parser);
void Config(CommandParser& parser);
void IncludeFile(CommandParser& parser);
void Quit(CommandParser& parser);

}  // namespace Console
