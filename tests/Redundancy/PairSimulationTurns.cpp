/*
 * Hands one turn among threads under a single mutex. turn_ names the holder, with id 0 for the
 * simulation, and each thread waits on its own condition variable until turn_ names it. The
 * simulation gives a turn with HandTo and blocks until it returns; a process thread gives it back
 * with Wait or by ending.
 */
#include "Redundancy/PairSimulationTurns.h"

#include <utility>

namespace PairSimulation {

void Turns::AwaitTurn(Id id, std::unique_lock<std::mutex>& lock) {
    std::condition_variable& turn = id == Simulation ? simulationTurn_ : threads_[id].turn;
    turn.wait(lock, [this, id] { return turn_ == id; });
}

// Gives the turn to `next` and waits until it comes back to the simulation.
void Turns::HandTo(Id next, std::unique_lock<std::mutex>& lock) {
    turn_ = next;
    threads_[next].turn.notify_one();
    AwaitTurn(Simulation, lock);
}

Turns::Id Turns::Start(std::function<void()> body) {
    std::unique_lock<std::mutex> lock(mutex_);
    const Id id = nextId_++;
    // The new thread cannot see turn_ until Start's HandTo releases the mutex while waiting, so
    // its map entry is complete first.
    threads_[id].thread = std::thread([this, id, body = std::move(body)] {
        {
            std::unique_lock<std::mutex> own(mutex_);
            AwaitTurn(id, own);
        }
        body();
        std::lock_guard<std::mutex> own(mutex_);
        threads_[id].ended = true;
        turn_ = Simulation;
        simulationTurn_.notify_one();
    });
    HandTo(id, lock);
    return id;
}

void Turns::Run(Id id) {
    std::unique_lock<std::mutex> lock(mutex_);
    // An ended thread is never handed the turn, because nothing would hand it back.
    if (threads_[id].ended) return;
    HandTo(id, lock);
}

bool Turns::Ended(Id id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = threads_.find(id);
    return found == threads_.end() || found->second.ended;
}

void Turns::Join(Id id) {
    while (!Ended(id)) Run(id);
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        thread = std::move(threads_[id].thread);
        threads_.erase(id);
    }
    thread.join();
}

void Turns::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    const Id id = turn_;
    turn_ = Simulation;
    simulationTurn_.notify_one();
    AwaitTurn(id, lock);
}

}  // namespace PairSimulation
