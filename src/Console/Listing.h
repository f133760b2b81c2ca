#pragma once
// The output forms shared by the console's listings: a text table of
// left-aligned cells, a JSON array on the reply channel ("[", objects
// separated by ",", "]\r\n", one write each), or the same array in a file
// followed by {"status":"success"} on the channel; and the walk over the rows
// of a listing statement. A listing's file is a regular file or a new one
// (Utilities/RegularFile.h): a FIFO, a device or a folder is refused at once
// with the reason and never holds the console.

#include <json/json.h>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "Database/DatabaseClient.h"
#include "Database/ILoraDatabase.h"
#include "Database/ProcessDatabase.h"
#include "Utilities/RegularFile.h"
#include "Utilities/UdpReceiveQueue.h"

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
// One write of a listing to the channel, and its 1 ms pause.
void WriteListingText(const std::string& text);
void PauseListing();

// Whether a JSON listing on the remote channel is paced (ListingPace); a
// listing written under a device's lock is not.
enum class Pacing { None, ByBytes };

// Paces what a listing sends to a remote client by the room its datagrams
// take in the client's receive buffer (of the system's default size). After
// every burst of an eighth of the buffer it looks at the client's socket
// (UdpReceiveQueue) and pauses, 1 ms at a time, while more than half of the
// buffer is queued there: so at most five eighths are ever queued, however
// long the client stops reading, and a client that reads, however slowly,
// keeps the listing waiting for it. A client whose socket is gone, or that
// read nothing for ClientWaitMs (the system's tables listing it or not), is
// given up: the rest of the listing is not sent (its datagrams could only be
// dropped), and the console goes on. Where the system shows no client queues
// at all, the listing is paced by time instead: at most the buffer less a
// burst in any ClientStopMs, so that a client that stops reading that long
// loses nothing. Writes to standard output are not paced.
// One listing's thread only (the command thread, which owns the channel's
// peer while the listing runs).
class ListingPace {
public:
    // The longest stop of a reading client, paced by time, that loses nothing.
    static constexpr uint32_t ClientStopMs = 40;
    // The longest pause for a client whose queue stays more than half full
    // and does not shrink: one held up that long on a busy machine still
    // loses nothing, one that stopped for good holds the console that long.
    static constexpr uint32_t ClientWaitMs = 5000;

    ListingPace();
    // Counts the datagrams of one reply text of `bytes`; pauses when the
    // listing is ahead of its client.
    void Sent(size_t bytes);
    // Whether the client was given up: the rest of the listing is not sent.
    bool ClientGivenUp() const { return givenUp_; }

    // The room `bytes` of reply text take in a receive buffer, cut into
    // datagrams of at most CommandChannel::DatagramLimit bytes.
    static uint64_t Room(size_t bytes);
    // The receive buffer a socket gets by default; 212,992 bytes when the
    // system does not say.
    static uint32_t DefaultReceiveBuffer();

private:
    enum class Client { Ready, Gone, Stopped, Unseen, Unseeable };
    // Pauses until the client's queue is at most half the buffer (Ready), or
    // says why it cannot wait on: its socket is gone, it read nothing for
    // ClientWaitMs (Stopped; Unseen when the tables no longer list it), or
    // the system shows no queues (Unseeable).
    Client WaitForClient();
    // Gives the client up, saying why in the log.
    void GiveUp(Client why);
    // Pauses until the time pace allows what was sent.
    void KeepTimePace(uint64_t room);

    uint64_t buffer_;
    uint64_t burst_;       // room sent between two looks
    uint64_t roomPerMs_;   // the time pace
    uint64_t pending_ = 0; // room sent since the last look
    uint64_t dueUs_;       // when the time pace allows what was sent before
    bool timePaced_ = false;
    bool givenUp_ = false;
    // Made at the first look.
    std::optional<UdpReceiveQueue> queue_;
};

// Writes a JSON array of objects to the target's destination. A file that
// cannot be opened for writing (or is no regular file) takes nothing: Opened()
// is false, and Finish answers why.
class JsonArrayWriter {
public:
    // `pacing`: whether the array on the channel is paced by ListingPace.
    JsonArrayWriter(const ListingTarget& target, Pacing pacing);
    ~JsonArrayWriter();
    JsonArrayWriter(const JsonArrayWriter&) = delete;
    JsonArrayWriter& operator=(const JsonArrayWriter&) = delete;

    bool Opened() const { return opening_ == FileOpening::Regular; }
    // Whether objects added are still sent: false once the pace gave the
    // client up.
    bool Sending() const { return !pace_.ClientGivenUp(); }
    void Add(const Json::Value& object);
    // Closes the array; a file target then answers success, or why not, on
    // the channel.
    void Finish();

private:
    void Put(const std::string& text);
    // Writes the collected file text; false once a write failed.
    bool Flush();

    ListingTarget target_;
    Pacing pacing_;
    ListingPace pace_;
    uint32_t count_ = 0;
    FileOpening opening_ = FileOpening::Regular;
    int32_t descriptor_ = -1;
    std::string pending_;  // file text not written yet
    bool failed_ = false;
};

// One column of a text table: its header, the width its cells are padded to
// (0: none) and the cell of a row. `headerWidth` pads the header instead
// when it is not 0.
template <typename Row>
struct Column {
    const char* header;
    size_t width;
    std::string (*cell)(const Row& row);
    size_t headerWidth = 0;
};

// Runs `select` on the process database and hands every readable row (id not
// -1) to `visit`, in one pass; a `visit` that returns a bool ends the pass
// with false. Nothing without a database or when the statement fails.
template <typename Row, typename Visit>
void ForEachRow(const std::string& select, Visit visit) {
    ILoraDatabase* db = ProcessDatabase();
    if (db == nullptr) return;
    DatabaseClient reader(db->GetSqlDb(), select);
    for (size_t rows = reader.GetRowCount(); rows > 0; --rows) {
        Row row(reader);
        if (row.id == -1) continue;
        if constexpr (std::is_same_v<decltype(visit(row)), bool>) {
            if (!visit(row)) return;
        } else {
            visit(row);
        }
    }
}

// The rows of `select` as a text table: the header in one write, then one
// write per row, pausing 1 ms after every `rowsPerPause` rows.
template <typename Row>
void WriteTable(const std::string& select, const std::vector<Column<Row>>& columns, uint32_t rowsPerPause) {
    std::string header;
    for (const Column<Row>& column : columns)
        header += Cell(column.header, column.headerWidth != 0 ? column.headerWidth : column.width);
    WriteListingText(header + "\n");
    uint32_t rows = 0;
    ForEachRow<Row>(select, [&columns, &rows, rowsPerPause](const Row& row) {
        std::string line;
        for (const Column<Row>& column : columns) line += Cell(column.cell(row), column.width);
        WriteListingText(line + "\n");
        if (++rows % rowsPerPause == 0) PauseListing();
    });
}

// The rows of `select` as a JSON array of the renderer's objects, paced on
// the channel.
template <typename Row>
void WriteJsonRows(const std::string& select, Json::Value& (*render)(Json::Value& out, const Row& row),
                   const ListingTarget& target) {
    JsonArrayWriter array(target, Pacing::ByBytes);
    if (array.Opened()) {
        ForEachRow<Row>(select, [&array, render](const Row& row) {
            Json::Value object;
            array.Add(render(object, row));
            return array.Sending();
        });
    }
    array.Finish();
}

}  // namespace Console
