#pragma once
// Insert and update statements assembled from a JSON object whose member
// names are column names: the profile, ADR-policy and application-network
// tables. Only members named in the table's list of writable columns become
// columns, so no name from outside reaches the SQL text; every value is
// bound. Members are taken in the JSON library's (sorted) order.

#include <json/json.h>

#include <string>
#include <utility>
#include <vector>

#include "Database/SqlValue.h"

struct JsonTable {
    // How a column's value is written.
    enum class Kind {
        Integer,    // whole numbers and booleans as integers
        Text,       // the value as text, double quotes removed
        Frequency,  // any number in the six-digit decimal form
        Boolean,    // device profiles: on insert also any number cut to an unsigned integer
        JsonArray,  // an array as its compact JSON text
        JsonObject, // an object (text members without double quotes) as its compact JSON text
        Eui,        // a hex text as the EUI's 16 lower-case hex digits
    };
    struct Column {
        const char* name;
        Kind kind;
    };

    const char* table;
    // The column a row is known by: an insert adds no row whose value there
    // is already stored.
    const char* identity;
    std::vector<Column> columns;       // the writable columns
    std::vector<const char*> keys;     // columns an update never writes
    bool booleansOnlyInBooleanColumnsOnInsert;

    // The statement and its values: one statement that inserts the row only
    // when no row holds its identity (the object's member of that name,
    // double quotes removed), so that two threads adding one id at once
    // store one row. A member whose value its column cannot take leaves an
    // empty value slot, so the statement fails when run.
    // JSON objects of JsonObject columns lose the double quotes of their text
    // members in `object` itself. JSON conversion errors pass to the caller.
    std::pair<std::string, SqlParams> Insert(Json::Value& object, const std::string& now) const;
    // Sets every listed member but the keys, then `updated_at` to `now`.
    std::pair<std::string, SqlParams> Update(Json::Value& object, const std::string& now,
                                             const std::string& where, const SqlParams& whereParams) const;

    static const JsonTable DeviceProfiles;
    static const JsonTable NetworkProfiles;
    static const JsonTable AdrPolicies;
    static const JsonTable ApplicationNetworks;

private:
    const Column* Find(const std::string& name) const;
    bool Value(const Column& column, Json::Value& member, bool insert, SqlValue& value) const;
};
