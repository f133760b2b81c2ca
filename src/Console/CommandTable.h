#pragma once
// The console's vocabulary: one table of word paths, each served by one
// handler, with the alias words of each level, and the help text.

#include <string>

#include "Console/CommandParser.h"

using CommandHandler = void (*)(CommandParser& parser);

// Runs the handler of the word path that starts with `command` (already
// taken) and goes on with the parser's next words: a dispatcher takes one
// word per level; a missing word selects the level's own row when it has one.
// A word that names no row, or a missing word where the level has no row of
// its own, raises SyntaxError before anything changes; only a level whose own
// row is a listing with a device filter takes such a word as that listing's
// first. A listing of a whole table answers an EUI as its first word, a
// filter it does not apply, with a failure and lists nothing.
void DispatchCommand(CommandParser& parser, const std::string& command);

// "help": the help text in five writes.
void Help(CommandParser& parser);
