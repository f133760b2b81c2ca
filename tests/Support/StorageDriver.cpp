/*
 * Runs the storage driver program as a child process. Each start becomes one tab-separated command
 * line on the child's standard input, and the child's reply lines are read from its standard
 * output until an "ended" line or a deadline. The replies are parsed into a StorageStart, and then
 * the operations log and server log that the start wrote in the scratch folder are read. Bytes
 * read past an "ended" line stay in pending_ for the next Start. End closes both pipes and reaps
 * the child; after that, Start throws.
 */
#include "Support/StorageDriver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "Support/TempDir.h"

extern char** environ;

namespace {

// An empty value counts as unset.
const char* Variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    return fields;
}

// A "mark<TAB><step>" line names the step of the operations after it, and other lines with fewer
// than three fields are skipped. A "-" index gives 0, for a failed operation; any other first
// field goes through stoll, which throws when it is not a number.
std::vector<FileOperation> ReadOperations(const std::string& path) {
    std::vector<FileOperation> operations;
    std::istringstream in(ReadText(path));
    std::string step;
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> fields = Fields(line);
        if (fields.size() == 2 && fields[0] == "mark") {
            step = fields[1];
            continue;
        }
        if (fields.size() < 3) continue;
        FileOperation operation;
        operation.index = fields[0] == "-" ? 0 : std::stoll(fields[0]);
        operation.step = step;
        operation.name = fields[1];
        operation.path = fields[2];
        if (fields.size() > 3) operation.second = fields[3];
        operations.push_back(operation);
    }
    return operations;
}

// Takes one line the start said into `start`; true for the driver's line
// that it ended.
bool Take(const std::string& line, StorageStart& start) {
    std::istringstream fields(line);
    std::string word;
    fields >> word;
    StoredRow row;
    // Malformed "holds" or "ack" lines, and unknown words, are ignored.
    if (word == "holds" && fields >> row.first >> row.second) {
        start.held.insert(row);
    } else if (word == "ack" && fields >> row.first >> row.second) {
        start.acknowledged.insert(row);
    } else if (word == "check") {
        // The substrings skip "check " (6 characters) and "refused " (8); the bare word gets a
        // placeholder.
        start.check = line.size() > 6 ? line.substr(6) : "(nothing)";
    } else if (word == "stopped") {
        start.stopped = true;
    } else if (word == "refused") {
        start.refused = line.size() > 8 ? line.substr(8) : "(no reason)";
    } else if (word == "ended") {
        // For example, "ended killed" sets killed, while "ended 1" sets status 1 and leaves killed
        // false.
        std::string how;
        fields >> how;
        start.killed = how == "killed";
        if (!start.killed) start.status = std::atoi(how.c_str());
        return true;
    }
    return false;
}

}  // namespace

// Rows come in set order, by id and then origin; for example, seven rows give "1/4, 2/4, 3/4, 4/4,
// 5/4 and 2 more".
std::string RowsText(const StoredRows& rows) {
    std::string text;
    size_t shown = 0;
    for (const StoredRow& row : rows) {
        if (shown++ == 5) return text + " and " + std::to_string(rows.size() - 5) + " more";
        text += (text.empty() ? "" : ", ") + std::to_string(row.first) + "/" + std::to_string(row.second);
    }
    return text;
}

std::string FileOperation::Text() const {
    return step + ": " + name + " " + path + (second.empty() ? "" : " " + second);
}

// Linear search for the first match; index 0 finds the first failed operation.
const FileOperation* StorageStart::Operation(int64_t index) const {
    for (const FileOperation& operation : operations)
        if (operation.index == index) return &operation;
    return nullptr;
}

std::vector<int64_t> StorageStart::IndexesOf(const std::string& step) const {
    std::vector<int64_t> indexes;
    for (const FileOperation& operation : operations)
        if (operation.index > 0 && operation.step == step) indexes.push_back(operation.index);
    return indexes;
}

int64_t StorageStart::Count() const {
    int64_t count = 0;
    for (const FileOperation& operation : operations)
        if (operation.index > 0) ++count;
    return count;
}

// The first condition that holds wins, in the order hung, killed, stopped, refused, then the exit
// status.
std::string StorageStart::Ending() const {
    if (hung) return "hung";
    if (killed) return "killed";
    if (stopped) return "stopped";
    if (!refused.empty()) return "refused the database: " + refused;
    return "ended with status " + std::to_string(status) + " before its stop";
}

bool StorageDriver::Available() {
    return Variable("NIMBRA_STORAGE_DRIVER") != nullptr && Variable("NIMBRA_FILE_RECORDER_LIBRARY") != nullptr;
}

StorageDriver::StorageDriver(const std::string& watched, const std::string& scratch) : scratch_(scratch) {
    const char* driver = Variable("NIMBRA_STORAGE_DRIVER");
    const char* recorder = Variable("NIMBRA_FILE_RECORDER_LIBRARY");
    if (driver == nullptr || recorder == nullptr) throw std::runtime_error("no storage driver in this build");
    // The recorder's two variables come first, and the inherited LD_PRELOAD and
    // NIMBRA_FILE_RECORDER_ entries are dropped, so these two are the only ones the driver sees.
    std::vector<std::string> environment = {std::string("LD_PRELOAD=") + recorder,
                                            "NIMBRA_FILE_RECORDER_FOLDER=" + watched};
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string text = *variable;
        if (text.rfind("LD_PRELOAD=", 0) != 0 && text.rfind("NIMBRA_FILE_RECORDER_", 0) != 0)
            environment.push_back(text);
    }
    // Made before the fork: the child only opens, duplicates and runs.
    std::string program = driver;
    char* argv[] = {program.data(), nullptr};
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const std::string errors = scratch + "/driver-errors";
    int32_t commands[2];
    int32_t said[2];
    // Both pipes close on exec; dup2 makes copies without that flag, so only the child's standard
    // input and output carry into the driver.
    if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(said, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // A group of its own, so that a driver that hangs ends with the start it runs.
        setpgid(0, 0);
        const int32_t errorFile = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (dup2(commands[0], STDIN_FILENO) < 0 || dup2(said[1], STDOUT_FILENO) < 0 || errorFile < 0 ||
            dup2(errorFile, STDERR_FILENO) < 0)
            _exit(126);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    // The parent also sets the group, so kill(-pid_) finds the group even before the child has run
    // its own setpgid.
    setpgid(pid_, pid_);
    // Closing the child's ends here lets a read of said_ see end of file once the driver exits.
    close(commands[0]);
    close(said[1]);
    commands_ = commands[1];
    said_ = said[0];
}

StorageDriver::~StorageDriver() { End(); }

void StorageDriver::End() {
    // Closing the command pipe gives the driver end of file on its input, which ends its loop so
    // that waitpid returns. The descriptors and pid are reset, so a second call does nothing.
    if (commands_ >= 0) close(commands_);
    commands_ = -1;
    if (said_ >= 0) close(said_);
    said_ = -1;
    if (pid_ <= 0) return;
    int32_t status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

StorageStart StorageDriver::Start(const Place& place, int64_t killAfter, const Plan& plan, uint32_t boundMs) {
    if (pid_ <= 0) throw std::runtime_error("the storage driver has ended");
    const std::string operations = scratch_ + "/operations.log";
    const std::string log = scratch_ + "/server.log";
    // Removed first, so a start that never writes them leaves no text from the previous start.
    for (const std::string& file : {operations, log}) ::unlink(file.c_str());
    // The seven fields in the order the driver parses them, for example
    // ".../data/nimbra.db<TAB>.../run<TAB>.../server.log<TAB>.../operations.log<TAB>5<TAB>0<TAB>2"
    // and a newline.
    const std::string command = place.DiskPath() + "\t" + place.RunDirectory() + "\t" + log + "\t" + operations + "\t" +
                                std::to_string(killAfter) + "\t" + (plan.last ? "1" : "0") + "\t" +
                                std::to_string(plan.steppedSaves) + "\n";
    if (write(commands_, command.data(), command.size()) != static_cast<ssize_t>(command.size())) {
        End();
        throw std::runtime_error("the storage driver takes no start");
    }
    StorageStart start;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    for (bool ended = false; !ended;) {
        // Complete buffered lines are taken before any wait. Take returns true at the "ended"
        // line, and whatever follows it stays in pending_.
        const size_t lineEnd = pending_.find('\n');
        if (lineEnd != std::string::npos) {
            ended = Take(pending_.substr(0, lineEnd), start);
            pending_.erase(0, lineEnd + 1);
            continue;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{said_, POLLIN, 0};
        // Once the deadline has passed, polled is 0 without any poll, which leads to the hung
        // branch below.
        const int32_t polled = left.count() > 0 ? poll(&ready, 1, static_cast<int>(left.count())) : 0;
        if (polled < 0 && errno == EINTR) continue;
        char buffer[4096];
        const ssize_t count = polled > 0 ? read(said_, buffer, sizeof buffer) : 0;
        if (count < 0 && errno == EINTR) continue;
        // A read of 0 means the driver closed its output; polled was positive then, so hung stays
        // false.
        if (count <= 0) {
            // Out of time, or the driver is gone: it and its start end now.
            start.hung = polled == 0;
            // The negative pid targets the whole group: the driver and the start process it
            // forked.
            kill(-pid_, SIGKILL);
            End();
            break;
        }
        pending_.append(buffer, static_cast<size_t>(count));
    }
    start.operations = ReadOperations(operations);
    // The driver's error file is truncated only when the driver is forked, so every start's log
    // carries all of the driver's standard error so far.
    start.log = ReadText(log) + ReadText(scratch_ + "/driver-errors");
    return start;
}
