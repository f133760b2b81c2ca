#pragma once
// The output forms shared by the console's listings: a text table of
// left-aligned cells, a JSON array on the reply channel ("[", objects
// separated by ",", "]\r\n", one write each), or the same array in a file
// followed by {"status":"success"} on the channel; and the walk over the rows
// of a listing statement.

#include <json/json.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "Database/DatabaseClient.h"
#include "Database/ILoraDatabase.h"
#include "Database/ProcessDatabase.h"

namespace Console {

enum class ListingForm { Table, Json, JsonFile };

struct ListingTarget {
    ListingForm form = ListingForm::Table;
    std::string path;  // JsonFile only
};

// `text` padded with blanks on the right to `width` (never cut).
std::string Cell(const std::string& text, size_t width);
// `text` padded with blanks on the left to `width` (never cut).
std::string RightCell(const std::string& text, size_t width);
// A float as a decimal number of up to six significant digits.
std::string Decimal(double value);

// Writes a JSON array of objects to the target's destination.
class JsonArrayWriter {
public:
    // `pauseEvery`: pause 1 ms after every that many objects on the channel
    // (0: never).
    JsonArrayWriter(const ListingTarget& target, uint32_t pauseEvery);
    JsonArrayWriter(const JsonArrayWriter&) = delete;
    JsonArrayWriter& operator=(const JsonArrayWriter&) = delete;

    void Add(const Json::Value& object);
    // Closes the array; a file target then answers success on the channel.
    void Finish();

private:
    void Put(const std::string& text);

    ListingTarget target_;
    uint32_t pauseEvery_;
    uint32_t count_ = 0;
    std::ofstream file_;
};

// Runs `select` on the process database and hands every readable row (id not
// -1) to `visit`, in one pass. Nothing without a database or when the
// statement fails.
template <typename Row, typename Visit>
void ForEachRow(const std::string& select, Visit visit) {
    ILoraDatabase* db = ProcessDatabase();
    if (db == nullptr) return;
    DatabaseClient reader(db->GetSqlDb(), select);
    for (size_t rows = reader.GetRowCount(); rows > 0; --rows) {
        Row row(reader);
        if (row.id != -1) visit(row);
    }
}

}  // namespace Console
