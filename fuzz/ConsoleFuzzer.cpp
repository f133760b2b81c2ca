// The console road: one command line as a datagram on the command port
// brings it, through the interpreter and the command table into the
// handlers, against the fixture's database, devices and gateway. Replies go
// to a remote peer over a socket that is not open, so they are dropped.
//
// Lines that would reach outside the fixture's folder are passed over: they
// name files to write or read (log and listing files, include files) or a
// shell script to run.
//
// SyntaxError and QuitCommand are the interpreter's own answers and
// Exception the failure the receive thread reports; any other escape (it
// would end the thread) or a sanitizer report is a fault.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Console/CommandChannel.h"
#include "Console/CommandParser.h"
#include "FuzzFixture.h"
#include "Utilities/Exception.h"

namespace {

bool ReachesOutside(const std::string& line) {
    for (const char* word : {"file", "include", "restart"})
        if (line.find(word) != std::string::npos) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::Initialise();
    const std::string line(reinterpret_cast<const char*>(data), size);
    if (ReachesOutside(line)) return 0;
    Channel().remote = true;
    try {
        CommandParser().ExecuteLine(line);
    } catch (const CommandParser::SyntaxError&) {
    } catch (const CommandParser::QuitCommand&) {
    } catch (const Exception&) {
    }
    Fuzz::Settle();
    return 0;
}
