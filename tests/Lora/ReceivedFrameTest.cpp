/*
 * Checks the received-frame record: its values before anything is received, the class B bit read
 * from the frame header, picking the antenna with the strongest channel RSSI, deep copying of its
 * JSON document, and the rejection exception that carries a copy of the frame. Each test builds
 * frames directly with Assign or by filling fields, so no radio or socket is involved. CompactJson
 * turns a rapidjson value into text so that document contents can be compared as strings.
 */
#include <gtest/gtest.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

#include "Lora/ReceivedFrame.h"
#include "Support/ManualClock.h"

namespace {

// Writes without any whitespace, so expected strings must match member order and spacing exactly,
// e.g. {"tmst":123,"datr":"SF7BW125"}.
std::string CompactJson(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return buffer.GetString();
}

}  // namespace

TEST(ReceivedFrameTest, NewFrameHoldsTheNothingReceivedValues) {
    // The clock is set before the frame is built because the test expects receivedAtMs to take the
    // clock's time at construction.
    ManualClock clock(777000);
    const Lora::ReceivedFrame frame;
    EXPECT_EQ(frame.length, 0);
    EXPECT_EQ(frame.receivedAtMs, 777000u);
    // -32768 is the int16 minimum and serves as the no-reading value for both RSSI and SNR.
    EXPECT_EQ(frame.rssi, -32768);
    EXPECT_EQ(frame.snr, -32768);
    EXPECT_EQ(frame.channel, -1);
    EXPECT_EQ(frame.bandwidthKhz, 125u);
    EXPECT_EQ(frame.spreadingFactor, 12);
    EXPECT_EQ(frame.jsonVersion, 1);
    EXPECT_EQ(frame.rxTime.valid, 0);
    EXPECT_TRUE(frame.rxpkDocument.IsNull());
}

TEST(ReceivedFrameTest, ClassBIsBitFourOfFCtrl) {
    struct Case {
        uint16_t length;
        uint8_t fctrl;
        uint8_t classB;
    };
    // Byte 5 is FCtrl, after the one-byte header and four address bytes. 0x10 sets only bit 4,
    // 0xEF clears only bit 4, and 0xFF has it set among all the others. The 5-byte case ends
    // before FCtrl, so the flag must read 0 even though the buffer holds 0x10 there.
    const Case cases[] = {{12, 0x10, 1}, {12, 0xEF, 0}, {12, 0xFF, 1}, {5, 0x10, 0}};
    for (const Case& c : cases) {
        Lora::ReceivedFrame frame;
        uint8_t bytes[12] = {0x40, 0xF1, 0x7D, 0xBE, 0x49, c.fctrl};
        frame.Assign(bytes, c.length);
        EXPECT_EQ(frame.IsClassB(), c.classB) << int(c.fctrl) << " length " << c.length;
    }
}

TEST(ReceivedFrameTest, BestAntennaHasTheHighestChannelRssiFirstOnTies) {
    Lora::ReceivedFrame frame;
    // Antennas 1 and 2 tie at -70. The expected index 1 shows that the first of equal maxima wins,
    // and channel 11 with SNR -21 shows that every radio field is taken from that same antenna.
    const int16_t rssics[] = {-80, -70, -70};
    for (size_t i = 0; i < 3; ++i) {
        AntennaReception antenna;
        antenna.ant = static_cast<uint8_t>(i);
        antenna.rssic = rssics[i];
        antenna.chan = static_cast<uint16_t>(10 + i);
        antenna.lsnr = static_cast<int16_t>(-20 - i);
        frame.antennas.push_back(antenna);
    }
    frame.SelectBestAntenna();
    EXPECT_EQ(frame.bestAntenna, 1);
    EXPECT_EQ(frame.rssi, -70);
    EXPECT_EQ(frame.channel, 11);
    EXPECT_EQ(frame.snr, -21);

    // With no antennas the selection leaves the no-reading RSSI in place.
    Lora::ReceivedFrame empty;
    empty.SelectBestAntenna();
    EXPECT_EQ(empty.rssi, -32768);
}

TEST(ReceivedFrameTest, CopiesOwnTheirJsonDocument) {
    Lora::ReceivedFrame original;
    const uint8_t bytes[] = {0x40, 0x01, 0x02};
    original.Assign(bytes, sizeof bytes);
    original.gatewayEui = 0x0102030405060708ULL;
    original.rxpkDocument.Parse("{\"tmst\":123,\"datr\":\"SF7BW125\"}");
    // Both copy construction and copy assignment over a frame that already holds its own document
    // are checked.
    Lora::ReceivedFrame copy(original);
    Lora::ReceivedFrame assigned;
    assigned.rxpkDocument.Parse("{\"old\":true}");
    assigned = original;

    // These edits to the original must not show in either copy, which proves that each copy holds
    // its own JSON values.
    original.rxpkDocument["tmst"].SetUint(999);
    original.rxpkDocument.RemoveMember("datr");
    for (const Lora::ReceivedFrame* frame : {&copy, &assigned}) {
        EXPECT_EQ(CompactJson(frame->rxpkDocument), "{\"tmst\":123,\"datr\":\"SF7BW125\"}");
        EXPECT_EQ(frame->gatewayEui, 0x0102030405060708ULL);
        EXPECT_EQ(frame->length, 3);
    }
}

TEST(ReceivedFrameTest, RejectionCarriesTheFrameWithoutRadioData) {
    Lora::ReceivedFrame frame;
    const uint8_t bytes[] = {0x80, 0x11, 0x22};
    frame.Assign(bytes, sizeof bytes);
    frame.recordId = 7;
    try {
        // The exception keeps a copy of the frame's bytes and recordId alongside the message text
        // and numeric code.
        throw Lora::ReceivedFrame::MessageRejectException(frame, "Frame too short ", 3);
    } catch (const Lora::ReceivedFrame::MessageRejectException& rejection) {
        EXPECT_EQ(rejection.message, "Frame too short ");
        EXPECT_EQ(rejection.code, 3);
        EXPECT_EQ(rejection.frame.length, 3);
        EXPECT_EQ(rejection.frame.bytes[2], 0x22);
        EXPECT_EQ(rejection.frame.recordId, 7);
    }
    // A null C string becomes an empty message, and the std::string overload keeps its text
    // unchanged.
    const Lora::ReceivedFrame::MessageRejectException fromNull(frame, static_cast<const char*>(nullptr), 0);
    EXPECT_EQ(fromNull.message, "");
    const Lora::ReceivedFrame::MessageRejectException fromString(frame, std::string("Incorrect version "), 2);
    EXPECT_EQ(fromString.message, "Incorrect version ");
}
