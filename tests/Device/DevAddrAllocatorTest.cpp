#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "DeviceTestSupport.h"
#include "Device/DevAddrAllocator.h"
#include "Device/DeviceMemoryList.h"
#include "Support/LogCapture.h"
#include "Utilities/Configuration.h"
#include "Utilities/HexCodec.h"
#include "Utilities/StartupValues.h"
#include "Vdr/Logger.h"

namespace {

// NetID 000013: every new address carries NwkID 0x13 in bits 31..25.
class DevAddrAllocatorTest : public DeviceRoadTest {
protected:
    DevAddrAllocatorTest() {
        NetId[2] = 0x13;
        NetIdValue = 0x13;
    }

    void Range(const char* start, const char* end) {
        std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
        Json::Value& section = ConfigurationDocument()["addressRange"];
        section = Json::Value(Json::objectValue);
        if (start != nullptr) section["start"] = start;
        if (end != nullptr) section["end"] = end;
    }

    // Lists a device at `devAddr` (with a session in the database).
    void List(uint32_t devAddr, uint32_t index) {
        AddDevice(0, devAddr, U64ToHex(0x0080000000000000ULL + index, 16, '-').c_str());
    }
};

TEST_F(DevAddrAllocatorTest, StoredAddressComesBackEvenOutsideTheRange) {
    Range("00000001", "000000ff");
    AddDevice(0);
    uint32_t devAddr = 0;
    ASSERT_TRUE(AllocateDevAddr(Lora::EUI(std::string(TestDevEui)), devAddr));
    EXPECT_EQ(devAddr, TestDevAddr);
}

// Every address of a range is given out once, then there is none left: the
// last free addresses of 2000, which random draws mostly miss, are found too.
TEST_F(DevAddrAllocatorTest, NewAddressesFillTheRangeWithTheNwkId) {
    Range("00000000", "000007d0");
    std::set<uint32_t> given;
    for (uint32_t i = 0; i < 2000; ++i) {
        uint32_t devAddr = 0;
        ASSERT_TRUE(AllocateDevAddr(Lora::EUI(0x0080000000010000ULL + i), devAddr)) << i;
        EXPECT_EQ(devAddr >> 25, 0x13u);
        EXPECT_GE(devAddr & 0x1FFFFFF, 1u);
        EXPECT_LE(devAddr & 0x1FFFFFF, 2000u);
        EXPECT_TRUE(given.insert(devAddr).second) << std::hex << devAddr;
        List(devAddr, 0x10000 + i);
    }
    LogCapture log;
    uint32_t devAddr = 0;
    EXPECT_FALSE(AllocateDevAddr(Lora::EUI(0x00800000000001FFULL), devAddr));
    EXPECT_TRUE(log.Contains("No address available for new device."));
}

// A stored session the device list does not hold (its row could not be read
// at start-up) keeps its address; the sweep after the draws finds the last
// free address of a range however few are left.
TEST_F(DevAddrAllocatorTest, StoredSessionsKeepTheirAddressesAndTheLastFreeOneIsFound) {
    Range("00001000", "000017cf");  // 2000 addresses
    const uint32_t nwkId = 0x13u << 25;
    const uint32_t lastFree = nwkId | 0x1234;
    // Sessions at every address but one, none of them listed.
    Rows("WITH RECURSIVE n(a) AS (SELECT ? UNION ALL SELECT a + 1 FROM n WHERE a < ?) "
         "INSERT INTO sessions (device_id, dev_addr, created_at) SELECT 0, a, 'now' FROM n WHERE a != ?;",
         {nwkId | 0x1000, nwkId | 0x17CF, lastFree});
    uint32_t devAddr = 0;
    ASSERT_TRUE(AllocateDevAddr(Lora::EUI(0x0080000000000400ULL), devAddr));
    EXPECT_EQ(devAddr, lastFree);
    List(devAddr, 0x400);

    LogCapture log;
    EXPECT_FALSE(AllocateDevAddr(Lora::EUI(0x0080000000000401ULL), devAddr));
    EXPECT_TRUE(log.Contains("No address available for new device."));
}

// A full range comes free again as sessions are deleted, one at a time or
// all at once; a listed device whose session is gone keeps its address.
TEST_F(DevAddrAllocatorTest, DeletedSessionsFreeTheirAddressesListedDevicesKeepTheirs) {
    Range("00000001", "00000064");  // 100 addresses
    const uint32_t nwkId = 0x13u << 25;
    Rows("WITH RECURSIVE n(a) AS (SELECT ? UNION ALL SELECT a + 1 FROM n WHERE a < ?) "
         "INSERT INTO sessions (device_id, dev_addr, created_at) SELECT 0, a, 'now' FROM n;",
         {nwkId | 1, nwkId | 100});
    uint32_t devAddr = 0;
    EXPECT_FALSE(AllocateDevAddr(Lora::EUI(0x0080000000000600ULL), devAddr));

    db->DeleteSession(nwkId | 42);
    ASSERT_TRUE(AllocateDevAddr(Lora::EUI(0x0080000000000600ULL), devAddr));
    EXPECT_EQ(devAddr, nwkId | 42);
    List(devAddr, 0x600);
    Rows("DELETE FROM sessions WHERE dev_addr = ?;", {nwkId | 42});
    LogCapture log;
    EXPECT_FALSE(AllocateDevAddr(Lora::EUI(0x0080000000000601ULL), devAddr));
    EXPECT_TRUE(log.Contains("No address available for new device."));

    db->DeleteAllSessions();
    std::set<uint32_t> given;
    for (uint32_t i = 0; i < 99; ++i) {
        ASSERT_TRUE(AllocateDevAddr(Lora::EUI(0x0080000000000700ULL + i), devAddr)) << i;
        EXPECT_NE(devAddr, nwkId | 42);
        EXPECT_TRUE(given.insert(devAddr).second);
        Rows("INSERT INTO sessions (device_id, dev_addr, created_at) VALUES (0, ?, 'now');", {devAddr});
    }
    EXPECT_FALSE(AllocateDevAddr(Lora::EUI(0x0080000000000800ULL), devAddr));
}

// Without the stored addresses no address is known to be free: here a
// database received from the other node of a pair, loaded in place, that
// has no sessions table.
TEST_F(DevAddrAllocatorTest, UnreadableStoredAddressesGiveNoAddress) {
    Range("00000001", "000000ff");
    Rows("ALTER TABLE sessions RENAME TO sessions_away;");
    ASSERT_EQ(db->Backup(true), SQLITE_OK);
    std::string why;
    ASSERT_TRUE(db->GetSqlDb().Replace(db->GetSqlDb().DiskPath(), nullptr, why)) << why;
    LogCapture log;
    uint32_t devAddr = 0;
    EXPECT_FALSE(AllocateDevAddr(Lora::EUI(0x0080000000000450ULL), devAddr));
    EXPECT_TRUE(log.Contains("No address available for new device."));
    Rows("ALTER TABLE sessions_away RENAME TO sessions;");
}

// A stored address that a listed device of another DevEUI holds (left by an
// older server) is not handed back: the device gets a new one.
TEST_F(DevAddrAllocatorTest, StoredAddressHeldByAnotherDeviceIsReplaced) {
    Range("00000001", "00000002");
    const uint32_t nwkId = 0x13u << 25;
    List(nwkId | 1, 0x500);
    Rows("INSERT INTO end_devices (device_eui, created_at) VALUES ('0080000000000501', 'now');"
         "INSERT INTO sessions (device_id, dev_addr, created_at) VALUES (last_insert_rowid(), ?, 'now');",
         {nwkId | 1});
    LogCapture log;
    uint32_t devAddr = 0;
    ASSERT_TRUE(AllocateDevAddr(Lora::EUI(0x0080000000000501ULL), devAddr));
    EXPECT_EQ(devAddr, nwkId | 2);
    EXPECT_TRUE(log.Contains("|DEV-ADDR|Stored DevAddr 26000001 is held by another device, assigning a new one"));
}

TEST_F(DevAddrAllocatorTest, DrawsSpreadOverTheWholeRange) {
    struct Case {
        const char* start;
        const char* end;
        uint32_t low;
        uint32_t high;
    };
    const Case cases[] = {
        {"00000100", "000001ff", 0x100, 0x1FF},
        {nullptr, nullptr, 1, 0x1FFFFFE},
        {"01FFFF00", "01FFFFFF", 0x1FFFF00, 0x1FFFFFE},
    };
    for (const Case& c : cases) {
        Range(c.start, c.end);
        std::set<uint32_t> drawn;
        for (uint32_t i = 0; i < 1000; ++i) {
            uint32_t devAddr = 0;
            ASSERT_TRUE(AllocateDevAddr(Lora::EUI(0x0080000000000200ULL), devAddr));
            const uint32_t nwkAddr = devAddr & 0x1FFFFFF;
            EXPECT_GE(nwkAddr, c.low);
            EXPECT_LE(nwkAddr, c.high);
            drawn.insert(nwkAddr);
        }
        EXPECT_GT(drawn.size(), 200u) << c.low;
    }
}

TEST_F(DevAddrAllocatorTest, EmptyRangeGivesNoAddress) {
    Range("00000100", "00000010");
    LogCapture log;
    uint32_t devAddr = 0;
    EXPECT_FALSE(AllocateDevAddr(Lora::EUI(0x0080000000000300ULL), devAddr));
    EXPECT_TRUE(log.Contains("No address available for new device."));
}

TEST_F(DevAddrAllocatorTest, RangeTestTakesTheWholeAddressOrTheNwkAddr) {
    struct Case {
        const char* start;
        const char* end;
        uint32_t devAddr;
        bool inside;
    };
    const Case cases[] = {
        {"00000001", "000000ff", 0x00000010, true},
        {"00000001", "000000ff", 0x26000010, true},
        {"00000001", "000000ff", 0x26000100, false},
        {"00000001", "000000ff", 0x00000000, false},
        {"26000000", "27ffffff", 0x26000100, true},
        {nullptr, "000000ff", 0x49BE7DF1, true},
        {"00000001", nullptr, 0x49BE7DF1, true},
    };
    for (const Case& c : cases) {
        Range(c.start, c.end);
        EXPECT_EQ(IsInAddressRange(c.devAddr), c.inside) << std::hex << c.devAddr;
    }
}

// A mistyped range keeps every stored device; a sound one deletes those outside.
TEST_F(DevAddrAllocatorTest, MistypedRangeCostsNoStoredDevice) {
    struct Case {
        const char* start;
        const char* end;
        bool inside;
    };
    const Case cases[] = {
        {"00000100", "000001ff", false},
        {"00000100", "000001fg", true},  // not hex
        {"0x100", "000001ff", true},
        {"00000200", "00000100", true},  // end below start
        {"00000100", "1000000ff", true},  // more than 4 bytes
    };
    for (const Case& c : cases) {
        Range(c.start, c.end);
        EXPECT_EQ(IsInAddressRange(0x26000500), c.inside) << c.start << " " << c.end;
    }
    SetKey("addressRange", "start", 256);
    EXPECT_TRUE(IsInAddressRange(0x26000500));
}

// What is wrong with the range is said, with what follows from it; a sound
// or missing range says nothing.
TEST_F(DevAddrAllocatorTest, MistypedRangeIsReportedWithWhatFollows) {
    struct Case {
        const char* start;
        const char* end;
        std::vector<std::string> lines;
    };
    const std::string kept = "Invalid addressRange: stored devices outside it are kept";
    const Case cases[] = {
        {"00000100", "000001ff", {}},
        {nullptr, nullptr, {}},
        {"00000001", nullptr, {}},
        {"00000100", "000001fg",
         {"Invalid addressRange end [000001fg], must be a hex string of 4 bytes. Read as 00000000",
          "Invalid addressRange: end 00000000 is below start 00000100. No new device gets an address", kept}},
        {"0x100", "000001ff", {"Invalid addressRange start [0x100], must be a hex string of 4 bytes. Read as 00000100",
                               kept}},
        {"00000200", "00000100",
         {"Invalid addressRange: end 00000100 is below start 00000200. No new device gets an address", kept}},
        {"00000001", "01ffffff", {}},
        {"02000000", "02000010",
         {"Invalid addressRange: start 02000000 is above the highest NwkAddr given, 01FFFFFE. No new device gets an "
          "address"}},
        {"00000001", "03ffffff",
         {"Invalid addressRange: end 03FFFFFF is beyond the 25-bit NwkAddr. New addresses end at 01FFFFFE"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.start ? c.start : "-") + " " + (c.end ? c.end : "-"));
        Range(c.start, c.end);
        LogCapture log;
        ReportAddressRange();
        std::vector<std::string> said = log.LinesAt(VDR::Logger::ERROR_LEVEL);
        for (const std::string& line : log.LinesAt(VDR::Logger::WARNING_LEVEL)) said.push_back(line);
        std::sort(said.begin(), said.end());
        std::vector<std::string> expected = c.lines;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(said, expected);
    }
    SetKey("addressRange", "start", 256);
    LogCapture log;
    ReportAddressRange();
    EXPECT_TRUE(log.Contains("Invalid addressRange start, must be a hex string. Ignored"));
}

// The load at start-up keeps the devices the allocator gave addresses.
TEST_F(DevAddrAllocatorTest, StartUpLoadKeepsAllocatedDevices) {
    Range("00000001", "000000ff");
    List(0x26000005, 1);
    List(0x26000105, 2);
    {
        std::lock_guard<std::mutex> guard(Devices().ListMutex());
        while (auto first = Devices().AtUnlocked(0)) Devices().Remove(first->key, false);
    }
    LogCapture log;
    Devices().LoadFromDatabase();
    EXPECT_TRUE(Devices().Find(0x26000005));
    EXPECT_FALSE(Devices().Find(0x26000105));
    EXPECT_TRUE(log.Contains("Deleting saved device 26:00:01:05, address out of range"));
}

}  // namespace
