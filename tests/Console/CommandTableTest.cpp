// The command table's listings given a DevEUI, through the command port: the
// one with a device filter lists that device's rows in every form, its file
// among them; every other one refuses the EUI and writes no file.

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Console/ConsoleFixture.h"
#include "Utilities/JsonText.h"

namespace ConsoleTest {
namespace {

// Devices 1 and 2 of StoreSessions.
const std::string FirstEui = "0e-5a-3c-00-00-00-00-01";
const std::string SecondEui = "0e5a3c0000000002";
// Stored, with nothing queued.
const std::string QuietEui = "0e5a3c0000000003";

// The record ids of a queue listing's text table (the first cell of each line below the header).
std::set<std::string> TableIds(const std::string& table) {
    std::set<std::string> ids;
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream cells(line);
        std::string id;
        if (cells >> id) ids.insert(id);
    }
    return ids;
}

// The record ids of a queue listing's JSON array; a text that is no array gives "not an array".
std::set<std::string> JsonIds(const std::string& text) {
    Json::Value rows;
    if (!ParseJsonText(text, rows) || !rows.isArray()) return {"not an array: " + text};
    std::set<std::string> ids;
    for (const Json::Value& row : rows) ids.insert(row["id"].asString());
    return ids;
}

TEST_F(BlackBoxConsoleTest, ListingsGivenADevEuiListItsRowsInEveryFormOrRefuseIt) {
    StoreSessions(3);
    Start();
    // Two downlinks of the first device, one of the second.
    const auto queue = [this](const std::string& eui) {
        const Json::Value queued = JsonReply("packet queue add {\"deveui\":\"" + eui + "\",\"data\":\"AQI=\"}");
        EXPECT_EQ(queued["status"], "success") << queued;
        return queued["id"].asString();
    };
    const std::set<std::string> firstIds = {queue(FirstEui), queue(FirstEui)};
    const std::set<std::string> secondIds = {queue(SecondEui)};
    std::set<std::string> allIds = firstIds;
    allIds.insert(secondIds.begin(), secondIds.end());
    ASSERT_EQ(allIds.size(), 3u);

    // One device's rows, or every row, in each form of the queue's listing.
    const struct {
        std::string filter;
        std::set<std::string> ids;
    } filters[] = {{"", allIds},
                   {" " + FirstEui, firstIds},
                   {" 0E:5A:3C:00:00:00:00:01", firstIds},
                   {" " + SecondEui, secondIds},
                   {" " + QuietEui, {}}};
    const std::string file = root_.File("queue.json");
    for (const std::string listing : {"packet queue", "packet queue list", "packets queue"}) {
        for (const auto& filter : filters) {
            const std::string command = listing + filter.filter;
            SCOPED_TRACE(command);
            EXPECT_EQ(TableIds(Reply(command)), filter.ids);
            EXPECT_EQ(JsonIds(Reply(command + " json")), filter.ids);
            for (const std::string fileForm : {" json file ", " file "}) {
                ASSERT_EQ(Reply(command + fileForm + file), "{\"status\":\"success\"}\n") << fileForm;
                EXPECT_EQ(JsonIds(ReadText(file)), filter.ids) << fileForm;
                std::remove(file.c_str());
            }
        }
    }

    // Listings of a whole table take no filter: an EUI as their first word is
    // refused, in every form, and no file is written. Where a level's own row
    // lists, the EUI names no row of the level: a syntax error there, which
    // reads nothing after it.
    const struct {
        std::string listing;
        bool levelRow;
    } wholeListings[] = {
        {"device", true},          {"device list", false},    {"device stats", false},
        {"join", false},           {"packet", true},          {"packet list", false},
        {"packet join", false},    {"packets joins", false},  {"packet up", false},
        {"packet down", false},    {"packet recent", false},  {"session", true},
        {"session list", false},   {"gateway", true},         {"gateway list", false},
        {"profile device", true},  {"profile device list", false}, {"profile network", true},
        {"profile network list", false}, {"appnet", true},    {"appnet list", false},
        {"adr", true},             {"adr list", false}};
    for (const auto& whole : wholeListings) {
        const std::string& listing = whole.listing;
        const uint32_t euiWord = static_cast<uint32_t>(std::count(listing.begin(), listing.end(), ' ')) + 2;
        const std::string path = listing == "packets joins" ? "packet join" : listing;
        const std::vector<std::string> forms =
            whole.levelRow ? std::vector<std::string>{" json file " + file}
                           : std::vector<std::string>{"", " json", " json file " + file, " file " + file};
        for (const std::string& form : forms) {
            const std::string command = listing + " " + FirstEui + form;
            EXPECT_EQ(Reply(command), whole.levelRow ? SyntaxReport(command, euiWord)
                                                     : "{\"message\":\"'" + path +
                                                           "' takes no EUI filter, it lists every row: '" +
                                                           FirstEui + "' refused\",\"status\":\"fail\"}\n");
            EXPECT_EQ(ReadText(file), "") << command;
        }
    }
    // The queue is as it was.
    EXPECT_EQ(JsonIds(Reply("packet queue json")), allIds);
}

}  // namespace
}  // namespace ConsoleTest
