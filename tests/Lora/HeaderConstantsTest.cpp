/*
 * Checks that MessageTypeText names types 0–5 and answers "Unknown Type" for 6 up to 0xFFFFFFFF,
 * and checks the text of the shared EUI and key constants.
 */
#include <gtest/gtest.h>

#include <string>

#include "Lora/HeaderConstants.h"

TEST(HeaderConstantsTest, MessageTypeNamesAndUnknownTypes) {
    const char* const expected[] = {"Join Request",     "Join Accept",  "Unconfirmed Up", "Unconfirmed Down",
                                    "Confirmed Up",     "Confirmed Down", "Unknown Type", "Unknown Type",
                                    "Unknown Type"};
    for (uint32_t type = 0; type < 9; ++type) {
        EXPECT_STREQ(MessageTypeText(type), expected[type]) << type;
    }
    EXPECT_STREQ(MessageTypeText(0xFFFFFFFF), "Unknown Type");
}

TEST(HeaderConstantsTest, KeyAndEuiConstants) {
    EXPECT_EQ(DefaultEui.text, "ff-ff-ff-ff-ff-ff-ff-ff");
    EXPECT_EQ(ZeroKey.text, std::string(32, '0'));
    EXPECT_EQ(AllOnesKey.text, std::string(32, 'f'));
    EXPECT_EQ(DefaultKey.text, "9d40c6e17a53f8b2e04d7c19a6358fb1");
    // DefaultKey2 is expected to hold the same bytes as DefaultKey.
    EXPECT_TRUE(DefaultKey2 == DefaultKey);
}
