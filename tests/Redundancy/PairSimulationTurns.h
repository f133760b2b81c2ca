#pragma once
// Threads that take turns: each simulated process runs its real loop on a
// thread of its own, and only one thread runs at a time, the simulation's or
// one process's, handed over explicitly. A process runs until it waits (for
// its link, the time or a pause, which only the simulation can end) and then
// hands the turn back; the simulation moves the simulated clock only while
// it holds the turn. So a run does the same every time, whatever the
// machine's load, and the code the processes run needs no change for it.
//
// Start, Run and Join are called by the simulation's thread; Wait by the
// thread whose turn it is. A thread's body must end (its
// process told to stop) before Join.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace PairSimulation {

class Turns {
public:
    using Id = uint32_t;

    Turns() = default;
    // Every thread started must have been joined.
    ~Turns() = default;
    Turns(const Turns&) = delete;
    Turns& operator=(const Turns&) = delete;

    // Starts `body` on a thread of its own and lets it run until it first
    // waits or ends.
    Id Start(std::function<void()> body);
    // Lets `id` run until it waits again or ends.
    void Run(Id id);
    bool Ended(Id id) const;
    // Runs `id` to its end (its body returns once told to stop) and joins it.
    void Join(Id id);

    // On the thread whose turn it is: hands the turn back and waits for its next one.
    void Wait();

private:
    static constexpr Id Simulation = 0;

    struct Thread {
        std::thread thread;
        bool ended = false;
        // Told when the turn comes to this thread.
        std::condition_variable turn;
    };

    void HandTo(Id next, std::unique_lock<std::mutex>& lock);
    // Waits until the turn is `id`'s.
    void AwaitTurn(Id id, std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::condition_variable simulationTurn_;
    Id turn_ = Simulation;
    Id nextId_ = 1;
    std::map<Id, Thread> threads_;
};

}  // namespace PairSimulation
