// Error texts of the board library, as callers match them.
#include <gtest/gtest.h>

#include <string>

#include "sx1301ar_err.h"

namespace {

// One expected pairing of an error code with the exact text sx1301ar_err_message returns for it.
struct ErrorText {
    int code;
    const char *text;
};

// Texts are compared character for character, so each expected string must match the library's
// table exactly as it stands, spelling included.
TEST(ErrorModel, EveryCodeHasItsFixedText)
{
    const ErrorText cases[] = {
        {ERR_NO_ERROR, "No error"},
        {ERR_READ_SPI, "SPI function failed to read data"},
        {ERR_BAD_BOARD_REG, "Invalid board register in function parameter"},
        {ERR_FPGA_VZERO, "Version reg for FPGA returned zero, check SPI communication"},
        {ERR_BAD_CFG, "Invalid configuration structure"},
        {ERR_NO_TX_ENABLE, "No TX RF chain enabled enabled"},
        {ERR_INVALID_BR, "Bitrate setting not supportedl"},
        {ERR_AD9361_BBPLL_LOCK, "AD9361 BB PLL failed to lock"},
        {ERR_AD9361_TDD, "AD9361 TDD test failed"},
        {ERR_UNSPECIFIED, "Unspecified error code"},
    };
    for (const ErrorText &c : cases)
        EXPECT_EQ(std::string(c.text), sx1301ar_err_message(c.code)) << c.code;
}

TEST(ErrorModel, CodesOutsideTheTableHaveTheInvalidCodeText)
{
    // A code just above the table, a negative one and a large one all get the same fallback text.
    for (int code : {65, -1, 1000})
        EXPECT_STREQ("** not error message, or invalid error code **", sx1301ar_err_message(code)) << code;
}

} // namespace
