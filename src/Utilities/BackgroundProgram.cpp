#include "Utilities/BackgroundProgram.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

bool StartBackgroundProgram(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return false;
    // Built before the fork: between fork and exec only async-signal-safe
    // calls are allowed in a threaded process.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // The intermediate child starts the program and ends at once, so the
    // program runs on without a parent that must wait for it.
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        const pid_t program = fork();
        if (program == 0) {
            execvp(argv[0], argv.data());
            _exit(127);
        }
        _exit(program < 0 ? 1 : 0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
