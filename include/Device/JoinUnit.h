#pragma once
// A join's writes as one unit: from finding or making its device to its
// planned window (or the drop of its accept as not sent): the device's row
// and session, its nonces, the window row and the unsent mark. What is done
// between units (BetweenJoins) never sees half a join: a copy of the
// database for the peer, an install of the peer's, and a node's leaving the
// service (after which a join that plans finds the node out of service and
// stores nothing). So every copy between the nodes carries each join whole
// or not at all.
//
// Lock order: a join enters its unit before it takes a device's lock, so the
// unit comes first (unit -> device -> bookings -> gateway list -> gateway ->
// scheduled-transmission list), and a join never waits for the remote join
// server inside it. BetweenJoins' holder takes the same locks in that order
// after it; a thread never enters a unit while it holds BetweenJoins.

#include <cstdint>

class JoinUnit {
public:
    // Waits while something runs between joins.
    JoinUnit();
    ~JoinUnit();
    JoinUnit(const JoinUnit&) = delete;
    JoinUnit& operator=(const JoinUnit&) = delete;
};

// While it lives, no join is inside its unit: it waits for those inside to
// leave, and new ones wait until it ends. One at a time. `installs`: it puts
// the peer's database in place of this node's (LastInstallEndMs).
class BetweenJoins {
public:
    explicit BetweenJoins(bool installs = false);
    ~BetweenJoins();
    BetweenJoins(const BetweenJoins&) = delete;
    BetweenJoins& operator=(const BetweenJoins&) = delete;

private:
    bool installs_;
};

// When the last install of the peer's database ended (monotonic ms; 0 for
// none). A join request heard before it may have been answered by the peer,
// whose session the install brought.
uint64_t LastInstallEndMs();
