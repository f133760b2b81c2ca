#include "Utilities/WatchReport.h"

#include <unistd.h>

#include <cerrno>

namespace {

// 0 once the program has been executed (the close-on-exec pipe closed), else
// the error of its failed exec.
int ExecError(const int* execResult) {
    close(execResult[1]);
    int error = 0;
    const ssize_t count = ReadWhole(execResult[0], &error, sizeof error);
    close(execResult[0]);
    if (count != static_cast<ssize_t>(sizeof error)) return 0;
    return error != 0 ? error : EIO;
}

}  // namespace

ssize_t ReadWhole(int descriptor, void* into, size_t size) {
    ssize_t count;
    do {
        count = read(descriptor, into, size);
    } while (count < 0 && errno == EINTR);
    return count;
}

void WriteReport(int report, const WatchReport& what) { (void)!write(report, &what, sizeof what); }

pid_t StartAndReport(char* const* argv, const int* execResult, int report, bool ownGroup) {
    const pid_t program = fork();
    // Both sides set the group, so that it is set before either goes on.
    if (program >= 0 && ownGroup) setpgid(program == 0 ? 0 : program, 0);
    if (program == 0) {
        close(execResult[0]);
        execvp(argv[0], argv);
        const int error = errno;
        (void)!write(execResult[1], &error, sizeof error);
        _exit(127);
    }
    if (program < 0) {
        close(execResult[0]);
        close(execResult[1]);
        WriteReport(report, WatchReport{WatchOutcome::NotStarted, -1, 0});
        return -1;
    }
    const int error = ExecError(execResult);
    WriteReport(report, error != 0 ? WatchReport{WatchOutcome::NotStarted, error, 0}
                                   : WatchReport{WatchOutcome::Running, 0, 0});
    return error != 0 ? -1 : program;
}
