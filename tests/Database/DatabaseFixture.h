#pragma once
// A database created at the latest schema in a fresh folder, which also serves
// as the platform root (so exported files land there), with a profile
// directory the tests fill.

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Database/LoraDatabase.h"
#include "Database/ProfileDirectory.h"
#include "Support/TempDir.h"

// An IPv4 socket address.
sockaddr_in Address(const char* ip, uint16_t port);

class TestProfileDirectory : public IProfileDirectory {
public:
    bool FindDeviceProfileRowId(const std::string& id, int32_t& rowId) override { return Find(device, id, rowId); }
    bool FindNetworkProfileRowId(const std::string& id, int32_t& rowId) override { return Find(network, id, rowId); }

    std::map<std::string, int32_t> device;
    std::map<std::string, int32_t> network;

private:
    static bool Find(const std::map<std::string, int32_t>& list, const std::string& id, int32_t& rowId) {
        auto found = list.find(id);
        if (found == list.end()) return false;
        rowId = found->second;
        return true;
    }
};

class DatabaseFixture : public ::testing::Test {
protected:
    DatabaseFixture();
    ~DatabaseFixture() override;

    // Every row of `sql` on `database`'s work copy, columns joined by '|', NULL as "".
    static std::vector<std::string> RowsOf(LoraDatabase& database, const std::string& sql,
                                           const SqlParams& params = SqlParams());
    // RowsOf the fixture's database.
    std::vector<std::string> Rows(const std::string& sql, const SqlParams& params = SqlParams());
    // The only row of `sql`, or "(no row)".
    std::string Row(const std::string& sql, const SqlParams& params = SqlParams());
    void Exec(const std::string& sql);

    TempDir temp;
    std::string savedRoot;
    TestProfileDirectory profiles;
    std::unique_ptr<LoraDatabase> db;
};
