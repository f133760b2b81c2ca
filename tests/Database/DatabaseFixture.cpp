/*
 * Gives each test a fresh temporary folder that serves as both the platform root and the home of a
 * newly initialized LoraDatabase, and installs the fixture's TestProfileDirectory as the global
 * profile lookup. The destructor undoes these steps in reverse order. The query helpers open an
 * SqlDb::Client on the database's SqlDb and flatten each result row into one '|'-joined string, so
 * tests can compare whole rows as text.
 */
#include "DatabaseFixture.h"

#include <arpa/inet.h>

#include "Vdr/PlatformPaths.h"

sockaddr_in Address(const char* ip, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, ip, &address.sin_addr);
    return address;
}

// savedRoot is captured before SetRoot changes the root, so the destructor can put back whatever
// root was in effect before this test.
DatabaseFixture::DatabaseFixture() : savedRoot(PlatformPaths::Root()) {
    PlatformPaths::SetRoot(temp.Path());
    ProfileDirectory::Install(&profiles);
    db = std::make_unique<LoraDatabase>(temp.Path() + "/disk.db", temp.Path());
    db->Initialize();
}

DatabaseFixture::~DatabaseFixture() {
    // The database is released first, while the profile directory and root it was created under
    // are still installed.
    db.reset();
    ProfileDirectory::Install(nullptr);
    PlatformPaths::SetRoot(savedRoot);
}

std::vector<std::string> DatabaseFixture::Rows(const std::string& sql, const SqlParams& params) {
    return RowsOf(*db, sql, params);
}

std::vector<std::string> DatabaseFixture::RowsOf(LoraDatabase& database, const std::string& sql,
                                                 const SqlParams& params) {
    SqlDb::Client client(&database.GetSqlDb());
    // EXPECT rather than ASSERT lets the helper still return a vector, and the failing statement
    // is printed with the failure.
    EXPECT_TRUE(client.Execute(sql, true, params)) << sql;
    std::vector<std::string> rows;
    while (client.Next()) {
        std::string row;
        // Columns "a", NULL and "3" give "a||3"; a one-column row has no separator at all.
        for (int32_t column = 0; column < client.GetColumnCount(); ++column)
            row += (column > 0 ? "|" : "") + client.GetItem(column);
        rows.push_back(row);
    }
    return rows;
}

std::string DatabaseFixture::Row(const std::string& sql, const SqlParams& params) {
    std::vector<std::string> rows = Rows(sql, params);
    // Both zero rows and two or more rows give "(no row)", so a query expected to yield exactly
    // one row fails the comparison in either case.
    return rows.size() == 1 ? rows[0] : "(no row)";
}

void DatabaseFixture::Exec(const std::string& sql) {
    SqlDb::Client client(&db->GetSqlDb());
    // ASSERT inside a void helper returns only from Exec, not from the calling test, which goes on
    // after the failure is recorded.
    ASSERT_TRUE(client.Execute(sql, false)) << sql;
}
