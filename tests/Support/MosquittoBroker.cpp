/*
 * Runs a mosquitto broker on loopback at a free port with a config written into a temporary
 * folder. The constructor writes the config and calls Start, which forks and execs the broker,
 * then polls until it either accepts TCP connections or exits. Stop sends SIGTERM, escalates to
 * SIGKILL if needed and reaps the child. pid_ is -1 whenever no child is running, which makes both
 * Start and Stop repeatable.
 */
#include "Support/MosquittoBroker.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "Support/FreePort.h"
#include "Support/WaitUntil.h"

namespace {

// The broker listens within this once started, and ends within it once asked.
constexpr auto BrokerActsWithin = std::chrono::seconds(5);

// A successful connect to the loopback port shows that something is listening; the socket is
// closed at once.
bool Accepts(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

}  // namespace

MosquittoBroker::MosquittoBroker() : port_(FreeTcpPort()) {
    folder_.Write("mosquitto.conf", "listener " + std::to_string(port_) +
                                        " 127.0.0.1\nallow_anonymous true\npersistence false\n");
    if (!Start()) throw std::runtime_error("mosquitto did not start");
}

MosquittoBroker::~MosquittoBroker() { Stop(); }

bool MosquittoBroker::Start() {
    if (pid_ > 0) return true;
    std::string config = folder_.File("mosquitto.conf");
    std::string log = folder_.File("mosquitto.log");
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The child's output goes to mosquitto.log; exit code 126 marks a failed redirect and 127
        // a failed exec.
        if (!freopen(log.c_str(), "a", stdout) || !freopen(log.c_str(), "a", stderr)) _exit(126);
        const char* candidates[] = {"/usr/sbin/mosquitto", "mosquitto"};
        // execlp returns only on failure, so the fixed path is tried first and then a PATH lookup.
        for (const char* program : candidates) execlp(program, program, "-c", config.c_str(), nullptr);
        _exit(127);
    }
    pid_ = pid;
    bool ended = false;
    const bool accepts = WaitUntil(
        [&] {
            int status;
            // A child that exits early is reaped here, and ended stops the wait without waiting
            // out the full time.
            ended = waitpid(pid_, &status, WNOHANG) == pid_;
            return ended || Accepts(port_);
        },
        BrokerActsWithin, std::chrono::milliseconds(20));
    if (accepts && !ended) return true;
    // An ended child is already reaped and needs no signal; a child that is still running but not
    // listening is stopped.
    if (ended) pid_ = -1;
    else Stop();
    return false;
}

void MosquittoBroker::Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    const bool ended =
        WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) != 0; }, BrokerActsWithin, std::chrono::milliseconds(20));
    if (!ended) {
        kill(pid_, SIGKILL);
        // The blocking waitpid reaps the killed child, so no zombie is left.
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}
