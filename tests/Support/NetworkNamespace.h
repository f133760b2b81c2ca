#pragma once
// A network namespace of the test's own, for black-box tests that need an
// outside of their own (a name server on port 53): only its loopback, up,
// and a resolv.conf of its own, which `ip netns exec` puts in place of the
// system's for the programs it runs (Launcher()). Needs root and `ip`
// (Available()). The destructor removes the namespace and its files.

#include <string>
#include <vector>

class NetworkNamespace {
public:
    static bool Available();

    // Throws std::runtime_error when the namespace cannot be made.
    explicit NetworkNamespace(const std::string& resolvConf);
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    // `ip netns exec <name>`: runs the program that follows in the namespace
    // with its resolv.conf.
    std::vector<std::string> Launcher() const;

    // While it lives, the thread that made it is in the namespace: the
    // sockets it opens and the processes it starts are there too. Its
    // destructor takes the thread back.
    class Entered {
    public:
        explicit Entered(const NetworkNamespace& space);
        ~Entered();
        Entered(const Entered&) = delete;
        Entered& operator=(const Entered&) = delete;

    private:
        int original_;
    };

private:
    std::string name_;
    std::string folder_;
};
