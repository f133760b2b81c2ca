#pragma once
// What a node's process gives its part in a redundant pair: whether the
// process stops, its database (a copy to send, a received file to install,
// the path beside which transfer files and the marker of owed rows are kept)
// and its machine information. The server's host (ServerRedundancyHost) is
// the process itself: the stop flag, the process-wide database with the list
// reloads of an install, and the process-wide machine information. A
// simulation gives each of its nodes a host of its own, so that two nodes
// run side by side in one process.
//
// Called on the role's loop, except Stopping, which any thread may ask.

#include <string>

class RedundancyHost {
public:
    virtual ~RedundancyHost() = default;

    // True once the process stops: the role's loop and a transfer under way
    // end, and nothing more is carried out.
    virtual bool Stopping() const = 0;

    // Writes a consistent copy of this node's database to `path`, taken
    // between joins (each join whole or not at all); false when there is
    // none or the copy failed.
    virtual bool SnapshotDatabase(const std::string& path) = 0;
    // Puts `receivedFile` in place of this node's database, with
    // `keepOwnRows` after merging this node's rows into it, and reloads what
    // the process keeps of it. False: the old database stays. The join
    // accepts planned and not yet handed over count as not sent before (the
    // reload ends them, and the merge must know).
    virtual bool InstallDatabase(const std::string& receivedFile, bool keepOwnRows) = 0;
    // The database file: transfer files are made in its folder, and the
    // marker of owed rows beside it.
    virtual std::string DatabasePath() const = 0;

    // This node stopped serving: what it planned for the gateways does not go
    // out (a planned join accept counts as not sent), before anything is
    // copied of its database. Waits for the joins under way to plan (or drop)
    // their accepts first.
    virtual void LeftService() = 0;

    // This node's machine information, and the peer's taken in its place.
    virtual std::string MachineInfo() const = 0;
    virtual void TakeMachineInfo(const std::string& text) = 0;
};

// The server's host; lives as long as the process.
RedundancyHost& ServerRedundancyHost();
