/*
 * Makes a named network namespace through `ip` commands run by the shell, and Entered moves the
 * calling thread into it with setns and back again. A setup that fails is undone before throwing,
 * since no destructor runs then.
 */
#include "Support/NetworkNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace {

bool Runs(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

bool NetworkNamespace::Available() { return geteuid() == 0 && Runs("ip netns list"); }

NetworkNamespace::NetworkNamespace(const std::string& resolvConf) {
    static std::atomic<unsigned> made{0};
    // The process id plus a per-process counter keeps names apart across test processes and across
    // namespaces made in one process.
    name_ = "nimbra-test-" + std::to_string(getpid()) + "-" + std::to_string(made++);
    folder_ = "/etc/netns/" + name_;
    if (!Runs("ip netns add " + name_)) throw std::runtime_error("cannot add network namespace " + name_);
    if (!Runs("ip netns exec " + name_ + " ip link set lo up") || !Runs("mkdir -p " + folder_) ||
        !(std::ofstream(folder_ + "/resolv.conf") << resolvConf)) {
        Runs("ip netns del " + name_);
        throw std::runtime_error("cannot set network namespace " + name_ + " up");
    }
}

NetworkNamespace::~NetworkNamespace() {
    Runs("ip netns del " + name_);
    Runs("rm -rf " + folder_);
}

std::vector<std::string> NetworkNamespace::Launcher() const { return {"ip", "netns", "exec", name_}; }

NetworkNamespace::Entered::Entered(const NetworkNamespace& space)
    : original_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    const int target = open(("/run/netns/" + space.name_).c_str(), O_RDONLY | O_CLOEXEC);
    // setns moves only this thread, and is tried only when both descriptors opened.
    const bool entered = original_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
    if (!entered) {
        if (original_ >= 0) close(original_);
        throw std::runtime_error("cannot enter network namespace " + space.name_);
    }
}

NetworkNamespace::Entered::~Entered() {
    setns(original_, CLONE_NEWNET);
    close(original_);
}
