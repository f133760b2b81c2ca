#pragma once
// The output forms shared by the console's listings: a text table of
// left-aligned cells, a JSON array on the reply channel ("[", objects
// separated by ",", "]\r\n", one write each), or the same array in a file
// followed by {"status":"success"} on the channel; and the walk over the rows
// of a listing, a page at a time. A listing's file is a regular file or a new one
// (Utilities/RegularFile.h): a FIFO, a device or a folder is refused at once
// with the reason and never holds the console.

#include <json/json.h>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Database/ILoraDatabase.h"
#include "Database/PagedRows.h"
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

// Paces what a listing sends to a remote client by the room its datagrams
// take in the client's receive buffer (of the system's default size). Before
// its first text, after every burst of an eighth of the buffer, and before a
// text that follows a pause of the listing (its statement ran, its rows came
// slowly) it looks at the client's socket (UdpReceiveQueue) and pauses, 1 ms
// at a time, while more than half of the buffer is queued there: so at most
// five eighths are ever queued, however long the client stops reading, and a
// client that reads, however slowly, keeps the listing waiting for it. A
// look sees the client read when its queue holds less than the look before
// found and the bytes sent since. A client whose socket is gone, or that
// read nothing for ClientWaitMs (the system's tables listing it or not), is
// given up: the rest of the listing is not sent (its datagrams could only be
// dropped), and the console goes on. That time is read from the clock: for a
// client seen reading, from the start of the wait or its last read seen,
// whichever is later; for one that read nothing of the listing, from the
// listing's first look, so that the time its statement and first rows take
// on a busy machine is part of it. A client given up is remembered with what
// its queue held and since when it read nothing: a later listing to it (the
// next command, the next line of an include file) is given up at its first
// look while the queue has not shrunk since, so a client that stops for good
// holds the console ClientWaitMs after its last read, whatever it asked for
// (one that never reads, after its first listing began). Where the system
// shows no client queues at all, the listing is paced by time instead: at
// most the buffer less a burst in any ClientStopMs, so that a client that
// stops reading that long loses nothing. Writes to standard output are not
// paced.
// One listing's thread only (the command thread, which owns the channel's
// peer while the listing runs).
class ListingPace {
public:
    // The longest stop of a reading client, paced by time, that loses nothing.
    static constexpr uint32_t ClientStopMs = 40;
    // The longest a client whose queue is more than half full may read
    // nothing: one held up that long on a busy machine still loses nothing,
    // one that stopped for good holds the console that long.
    static constexpr uint32_t ClientWaitMs = 5000;
    // Clients given up that are remembered; beyond these the one given up
    // first is forgotten (its next listing waits ClientWaitMs again).
    static constexpr size_t StoppedClientsKept = 16;
    // A text that follows a pause of the listing this long goes after a look.
    static constexpr uint32_t PauseLookMs = 20;

    ListingPace();
    // Sends one reply text of the listing to the channel, unless the client
    // was given up; pauses when the listing is ahead of its client.
    void Write(const std::string& text);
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
    // Looks at the client and waits for it (WaitForClient); gives it up, or
    // turns to the time pace, as the look says.
    void Look();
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
    bool looked_ = false;  // the look before the first text is made
    bool sent_ = false;    // a text of this listing went out
    bool givenUp_ = false;
    // Since when the client has read nothing, as the looks saw it (the first
    // look when they saw no read: readSeen_ false), and the queue the last
    // look found.
    uint64_t lastReadMs_ = 0;
    bool readSeen_ = false;
    uint64_t lastQueued_ = 0;
    bool queueSeen_ = false;
    uint64_t lastLookMs_ = 0;
    uint64_t sentBytes_ = 0;  // bytes of text sent since the last look
    uint64_t silentMs_ = 0;   // how long the client given up read nothing
    // Made at the first look.
    std::optional<UdpReceiveQueue> queue_;
};

// Writes a JSON array of objects to the target's destination, paced on the
// channel (ListingPace). A file that cannot be opened for writing (or is no
// regular file) takes nothing: Opened() is false, and Finish answers why.
class JsonArrayWriter {
public:
    explicit JsonArrayWriter(const ListingTarget& target);
    ~JsonArrayWriter();
    JsonArrayWriter(const JsonArrayWriter&) = delete;
    JsonArrayWriter& operator=(const JsonArrayWriter&) = delete;

    bool Opened() const { return opening_ == FileOpening::Regular; }
    // Whether objects added are still sent: false once the pace gave the
    // client up (the rows need not be read then).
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
    ListingPace pace_;
    uint32_t count_ = 0;
    FileOpening opening_ = FileOpening::Regular;
    int32_t descriptor_ = -1;
    std::string pending_;  // file text not written yet
    bool failed_ = false;
};

// Writes a text table to the channel: the header line in one write, then
// one write per row, pausing 1 ms after every `rowsPerPause` rows (0: no
// pauses); paced as the JSON listings are (ListingPace).
class TableWriter {
public:
    // `header` is the whole header text, its line feed included.
    TableWriter(const std::string& header, uint32_t rowsPerPause);
    TableWriter(const TableWriter&) = delete;
    TableWriter& operator=(const TableWriter&) = delete;

    // Whether rows added are still sent: false once the pace gave the client
    // up (the rows need not be read then).
    bool Sending() const { return !pace_.ClientGivenUp(); }
    // `line`: the row's text, its line feed included.
    void Add(const std::string& line);

private:
    ListingPace pace_;
    uint32_t rowsPerPause_;
    uint32_t rows_ = 0;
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

// What a listing reads: one paged statement, or two whose rows are merged
// newest first by the text of a time column both give; each of the two walks
// its keys down, so the merge is in time order where a table's times grow
// with its keys (records stamped as they are stored).
struct ListingSelect {
    ListingSelect(PagedSelect only) : first(std::move(only)) {}
    ListingSelect(PagedSelect one, PagedSelect other, int32_t timeColumn)
        : first(std::move(one)), second(std::move(other)), timeColumn(timeColumn) {}

    PagedSelect first;
    std::optional<PagedSelect> second;
    int32_t timeColumn = -1;
};

namespace ListingRows {

// One statement of a listing with the row it holds next.
template <typename Row>
struct Source {
    Source(SqlDb& db, const PagedSelect& select, int32_t timeColumn) : rows(db, select), timeColumn(timeColumn) {
        Advance();
    }
    void Advance() {
        held = rows.Read(row);
        if (held && timeColumn >= 0) time = rows.Item(timeColumn);
    }

    PagedRows rows;
    int32_t timeColumn;
    Row row;
    std::string time;
    bool held = false;
};

}  // namespace ListingRows

// Reads `select` on the process database a page at a time (PagedRows) and
// hands every readable row (id not -1) to `visit`, in one pass; a `visit`
// that returns a bool ends the pass with false. Nothing without a database;
// the pass ends where a statement fails.
template <typename Row, typename Visit>
void ForEachRow(const ListingSelect& select, Visit visit) {
    ILoraDatabase* db = ProcessDatabase();
    if (db == nullptr) return;
    ListingRows::Source<Row> first(db->GetSqlDb(), select.first, select.timeColumn);
    std::optional<ListingRows::Source<Row>> second;
    if (select.second) second.emplace(db->GetSqlDb(), *select.second, select.timeColumn);
    for (;;) {
        ListingRows::Source<Row>* next = first.held ? &first : nullptr;
        if (second && second->held && (next == nullptr || second->time > next->time)) next = &*second;
        if (next == nullptr) return;
        if (next->row.id != -1) {
            if constexpr (std::is_same_v<decltype(visit(next->row)), bool>) {
                if (!visit(next->row)) return;
            } else {
                visit(next->row);
            }
        }
        next->Advance();
    }
}

// The rows of `select` as a text table under `header` (its line feed
// included), each row's text (its line feed included) made by `line`
// (TableWriter); the walk ends once the client is given up.
template <typename Row, typename Line>
void WriteTableRows(const ListingSelect& select, const std::string& header, Line line, uint32_t rowsPerPause) {
    TableWriter table(header, rowsPerPause);
    if (!table.Sending()) return;
    ForEachRow<Row>(select, [&table, &line](const Row& row) {
        table.Add(line(row));
        return table.Sending();
    });
}

// The rows of `select` as a text table of `columns`.
template <typename Row>
void WriteTable(const ListingSelect& select, const std::vector<Column<Row>>& columns, uint32_t rowsPerPause) {
    std::string header;
    for (const Column<Row>& column : columns)
        header += Cell(column.header, column.headerWidth != 0 ? column.headerWidth : column.width);
    WriteTableRows<Row>(
        select, header + "\n",
        [&columns](const Row& row) {
            std::string line;
            for (const Column<Row>& column : columns) line += Cell(column.cell(row), column.width);
            return line + "\n";
        },
        rowsPerPause);
}

// The rows of `select` as a JSON array of the renderer's objects, paced on
// the channel.
template <typename Row>
void WriteJsonRows(const ListingSelect& select, Json::Value& (*render)(Json::Value& out, const Row& row),
                   const ListingTarget& target) {
    JsonArrayWriter array(target);
    if (array.Opened() && array.Sending()) {
        ForEachRow<Row>(select, [&array, render](const Row& row) {
            Json::Value object;
            array.Add(render(object, row));
            return array.Sending();
        });
    }
    array.Finish();
}

}  // namespace Console
