/*
 * Forks and execs nimbra with its standard output and error sent to files in capture_, then
 * watches it by polling: a non-blocking waitpid for the exit, and re-reading those files for text.
 * pid_ turns -1 once the child is reaped, after which Signal, WaitForExit and the destructor leave
 * it alone.
 */
#include "Support/NimbraProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Support/FreePort.h"
#include "Support/WaitUntil.h"

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

NimbraProcess::NimbraProcess(const std::vector<std::string>& arguments, const std::string& root,
                             const std::map<std::string, std::string>& environment, const std::string& input,
                             const std::vector<std::string>& launcher) {
    const char* binary = std::getenv("NIMBRA_BINARY");
    if (!binary) throw std::runtime_error("NIMBRA_BINARY is not set");
    std::string out = capture_.File("stdout");
    std::string err = capture_.File("stderr");
    std::map<std::string, std::string> variables = environment;
    // Chosen in the parent before the fork; a port the caller set is kept.
    if (variables.count("NIMBRA_COMMAND_PORT") == 0) variables["NIMBRA_COMMAND_PORT"] = std::to_string(FreeUdpPort());
    std::vector<std::string> argv = launcher;
    argv.push_back(binary);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Exit 126 when a standard stream cannot be redirected, 127 when exec fails.
        if (!freopen(input.c_str(), "r", stdin) || !freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr))
            _exit(126);
        setenv("NIMBRA_PLATFORM_ROOT", root.c_str(), 1);
        // Set after NIMBRA_PLATFORM_ROOT, so an entry of that name overrides root; setenv here
        // changes only the child.
        for (const auto& [name, value] : variables) setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> pointers;
        for (std::string& argument : argv) pointers.push_back(argument.data());
        pointers.push_back(nullptr);
        // execvp searches PATH for the first word: the launcher's command when there is one, else
        // the binary.
        execvp(pointers[0], pointers.data());
        _exit(127);
    }
    pid_ = pid;
}

NimbraProcess::~NimbraProcess() {
    if (pid_ > 0) {
        // SIGKILL then a blocking waitpid reaps the child, leaving no zombie.
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
}

bool NimbraProcess::WaitForExit(uint32_t timeoutMs, int& status) {
    if (pid_ <= 0) return false;
    return WaitUntil(
        [&] {
            int raw;
            if (waitpid(pid_, &raw, WNOHANG) != pid_) return false;
            pid_ = -1;
            // The exit code when it exited, else 128 plus the signal: a SIGKILL gives 137.
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return true;
        },
        std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(20));
}

void NimbraProcess::Signal(int signalNumber) {
    if (pid_ > 0) kill(pid_, signalNumber);
}

bool NimbraProcess::WaitForOutput(const std::string& text, uint32_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Checked before the deadline, so even a zero timeout looks once.
        if (Output().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool NimbraProcess::WaitUntilServing(uint16_t upstreamPort, uint32_t timeoutMs) {
    // Each wait gets the full timeoutMs, so the whole can take up to twice it; the port is looked
    // at only after the text appeared.
    return WaitForOutput("Start GatewayReceive thread", timeoutMs) && WaitUntilUdpPortBound(upstreamPort, timeoutMs);
}

std::string NimbraProcess::Output() const { return ReadAll(capture_.Path() + "/stdout"); }

size_t NimbraProcess::OutputCount(const std::string& text) const {
    const std::string output = Output();
    size_t count = 0;
    // The search resumes after each match, so matches do not overlap: "aa" in "aaa" counts once.
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size())) ++count;
    return count;
}

std::string NimbraProcess::Errors() const { return ReadAll(capture_.Path() + "/stderr"); }

int NimbraProcess::Run(const std::vector<std::string>& arguments, const std::string& root, std::string& output,
                       std::string& errors, uint32_t timeoutMs) {
    NimbraProcess process(arguments, root);
    int status = -1;
    bool ended = process.WaitForExit(timeoutMs, status);
    output = process.Output();
    errors = process.Errors();
    // After a time-out the output so far is still returned, and the destructor kills the process
    // as it leaves scope.
    return ended ? status : -1;
}
