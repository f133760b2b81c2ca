#include <cstdio>
#include <cstring>

#include "NetworkServer/Version.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("VDR Network Server - Version %s\n", NetworkServer::VersionText);
            return 0;
        }
    }
    std::printf("VDR Network Server - Version %s\n", NetworkServer::VersionText);
    return 0;
}
