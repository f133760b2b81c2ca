#include "Utilities/BackgroundProgram.h"

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Exit status of the intermediate child when it could not make the program's process.
constexpr int NoProcessStatus = 255;
// Bytes of a script's first line that exec reads for its interpreter.
constexpr size_t ScriptHeadBytes = 256;

// The intermediate child: starts the program and ends, so that the program
// runs on without a parent that must wait for it. With `execResult` (the
// read and write ends of a close-on-exec pipe) it first waits until the
// program has been executed (the pipe closes) or has sent the error of its
// failed exec, and ends with that error as its status.
[[noreturn]] void StartProgram(char* const* argv, const int* execResult) {
    const pid_t program = fork();
    if (program == 0) {
        execvp(argv[0], argv);
        const int error = errno;
        if (execResult != nullptr) (void)!write(execResult[1], &error, sizeof error);
        _exit(127);
    }
    if (program < 0) _exit(NoProcessStatus);
    if (execResult == nullptr) _exit(0);
    close(execResult[1]);
    int error = 0;
    ssize_t count;
    do {
        count = read(execResult[0], &error, sizeof error);
    } while (count < 0 && errno == EINTR);
    if (count != static_cast<ssize_t>(sizeof error)) _exit(0);
    _exit(error > 0 && error < NoProcessStatus ? error : EIO);
}

// 0, or the intermediate child's status; -1 when no child could be made.
int32_t Start(const std::vector<std::string>& arguments, bool waitForExec) {
    // Built before the fork: between fork and exec only async-signal-safe
    // calls are allowed in a threaded process.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    int execResult[2] = {-1, -1};
    if (waitForExec && pipe2(execResult, O_CLOEXEC) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) StartProgram(argv.data(), waitForExec ? execResult : nullptr);
    // The child alone may hold the write end, or its read never ends.
    if (waitForExec) close(execResult[1]);
    int status = 0;
    pid_t waited = child;
    while (child > 0 && (waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waitForExec) close(execResult[0]);
    if (child < 0 || waited < 0 || !WIFEXITED(status) || WEXITSTATUS(status) == NoProcessStatus) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

bool StartBackgroundProgram(const std::vector<std::string>& arguments) {
    return !arguments.empty() && Start(arguments, false) == 0;
}

int32_t StartBackgroundProgramChecked(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return -1;
    return Start(arguments, true);
}

int32_t ProgramFileProblem(const std::string& path, std::string& interpreter) {
    interpreter.clear();
    if (::access(path.c_str(), X_OK) != 0) return errno;
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // An executable that cannot be read here is left to exec.
    if (descriptor < 0) return 0;
    char head[ScriptHeadBytes];
    ssize_t count;
    do {
        count = ::read(descriptor, head, sizeof head);
    } while (count < 0 && errno == EINTR);
    ::close(descriptor);
    if (count < 2 || head[0] != '#' || head[1] != '!') return 0;
    // As exec reads it: blanks, then the interpreter's path up to a blank or the line end.
    const std::string line(head + 2, static_cast<size_t>(count) - 2);
    const size_t start = line.find_first_not_of(" \t");
    // Without an interpreter exec refuses the file and the search hands it to the shell.
    if (start == std::string::npos || line[start] == '\n') return 0;
    interpreter = line.substr(start, line.find_first_of(" \t\n", start) - start);
    if (::access(interpreter.c_str(), X_OK) != 0) return errno;
    interpreter.clear();
    return 0;
}
