/*
 * Passes the arguments after the program name to RunServer and exits with its result.
 */
#include <string>
#include <vector>

#include "NetworkServer/ServerMain.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return RunServer(arguments);
}
