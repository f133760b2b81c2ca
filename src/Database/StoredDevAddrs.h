#pragma once
// The DevAddrs that stored sessions hold, kept in memory: every row of the
// `sessions` table counts, also one the device list could not load. The
// database fills it when it is initialised and keeps it current through a
// watch of `sessions`.`dev_addr` (SqlDb::WatchColumn), so that the DevAddr
// allocation asks it instead of querying the table.
//
// Thread-safe: its own mutex guards it, and it takes no other lock. The
// database's statements change it under the SqlDb mutex (inside that one,
// never the other way round); readers need no database lock.

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Database/SqlDb.h"

class StoredDevAddrs : public SqlDb::ColumnWatch {
public:
    // False until the first read, and again once the database can no longer
    // vouch for it (its work copy was loaded again, or a commit failed after
    // its changes were told); the database then reads it again.
    bool IsCurrent() const;

    bool Holds(uint32_t devAddr) const;
    // How many of the DevAddrs [first, last] are held.
    uint32_t CountHeld(uint32_t first, uint32_t last) const;
    // The lowest DevAddr of [first, last] that no stored session holds; false
    // when every one is held (or `first` is above `last`).
    bool FirstFree(uint32_t first, uint32_t last, uint32_t& devAddr) const;

    void Reset(std::vector<int64_t> values) override;
    void Apply(const std::vector<int64_t>& taken, const std::vector<int64_t>& given) override;
    void Unsure() override;

    // Changes of more rows than this are merged in one pass instead of one
    // row at a time, so that a statement over every row costs no more than
    // reading them all again.
    static constexpr size_t MergeFromChanges = 64;

private:
    // The caller holds mutex_.
    void Hold(uint32_t devAddr);
    void Release(uint32_t devAddr);
    void Merge(std::vector<uint32_t> taken, std::vector<uint32_t> given);
    // Rebuilds addrs_ and extra_ from all held DevAddrs, once per row, sorted.
    void Assign(const std::vector<uint32_t>& rows);
    std::vector<uint32_t> Rows() const;

    mutable std::mutex mutex_;
    // Every held DevAddr once, ascending: 4 bytes per address.
    std::vector<uint32_t> addrs_;
    // The rows beyond the first of a DevAddr that more rows hold (rare).
    std::unordered_map<uint32_t, uint32_t> extra_;
    bool current_ = false;
};
