// Checksum, byte-order readers, IF register conversions and waits.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>

#include "sx1301ar_aux.h"

namespace {

TEST(Fletcher, SumsAndSumOfSums)
{
    // Each case gives bytes and the two expected 8-bit results.
    struct Case {
        std::vector<uint8_t> bytes;
        uint8_t a, b;
    };
    // Sums wrap modulo 256: for FF FF, a becomes 0xFF then 0x1FE, kept as 0xFE, and b becomes 0xFF
    // + 0xFE, kept as 0xFD. For 01 02 03, a runs 1, 3, 6 and b runs 1, 4, 10.
    const Case cases[] = {
        {{}, 0x00, 0x00},
        {{0x01, 0x02, 0x03}, 0x06, 0x0A},
        {{0xFF, 0xFF}, 0xFE, 0xFD},
    };
    for (const Case &c : cases) {
        // Outputs start at 0x55, so the empty case shows the function zeroes them itself.
        uint8_t a = 0x55, b = 0x55;
        sx1301ar_calculate_fletcher_checksum(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &a, &b);
        EXPECT_EQ(c.a, a);
        EXPECT_EQ(c.b, b);
    }
}

TEST(ByteOrder, ReadersAndNullPointers)
{
    const uint8_t bytes[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    EXPECT_EQ(0x12345678u, bytes_be_to_uint32_le(bytes));
    EXPECT_EQ(0x78563412u, bytes_le_to_uint32_le(bytes));
    EXPECT_EQ(0x3412u, bytes_le_to_uint16_le(bytes));
    EXPECT_EQ(0x1234u, bytes_be_to_uint16_le(bytes));
    // Bytes 9A BC give 0x9ABC = 39612, which as a signed 16-bit value is 39612 - 65536 = -25924.
    EXPECT_EQ(-25924, bytes_be_to_int16_le(bytes + 4));
    EXPECT_EQ(0x123456789ABCDEF0ull, bytes_be_to_uint64_le(bytes));
    // The IEEE 754 single 0x3F800000 stored low byte first.
    const uint8_t one[4] = {0x00, 0x00, 0x80, 0x3F};
    EXPECT_EQ(1.0f, bytes_to_float(one));
    // Every reader returns zero for a null pointer instead of dereferencing it.
    EXPECT_EQ(0u, bytes_be_to_uint32_le(nullptr));
    EXPECT_EQ(0u, bytes_be_to_uint64_le(nullptr));
    EXPECT_EQ(0, bytes_be_to_int16_le(nullptr));
    EXPECT_EQ(0.0f, bytes_to_float(nullptr));
}

TEST(IfConversion, ChipRegisterFromFrequency)
{
    struct Case {
        int32_t hz;
        int16_t reg, bias;
    };
    // One register step is 16 MHz / 8192 = 1953.125 Hz. Frequencies from -15996094 to 16000000 Hz
    // are accepted; outside that range the result is -32768 and the bias is 0. For -400000 Hz,
    // -204.8 steps rounds to -205, which stands for -400390.625 Hz, so the bias is -391.
    const Case cases[] = {
        {16000000, 8192, 0},
        {16000001, -32768, 0},
        {-15996094, -8190, 0},
        {-15996095, -32768, 0},
        {0, 0, 0},
        {1000, 1, 953},          /* 0.512 steps rounds up: 1953 - 1000 */
        {-977, -1, -976},        /* -0.50022 steps rounds away from zero */
        {-400000, -205, -391},   /* 204.8 steps */
    };
    for (const Case &c : cases) {
        // Starting from 99 shows that every case writes the bias, the refused ones included.
        int16_t bias = 99;
        EXPECT_EQ(c.reg, chip_if_freq2reg(c.hz, &bias)) << c.hz;
        EXPECT_EQ(c.bias, bias) << c.hz;
    }
    // The bias pointer may be null.
    EXPECT_EQ(8192, chip_if_freq2reg(16000000, nullptr));
}

TEST(IfConversion, ChipFrequencyFromRegisterHasTheSignInverted)
{
    struct Case {
        int16_t reg;
        int32_t hz;
    };
    // The result is floor(-reg × 1953.125): 1 gives -1953.125, floored to -1954, and -1 gives
    // 1953. Registers outside -4096..4095 give INT32_MIN.
    const Case cases[] = {{8, -15625}, {-8, 15625}, {1, -1954}, {-1, 1953}, {4095, -7998047},
                          {-4096, 8000000}, {4096, INT32_MIN}, {-4097, INT32_MIN}};
    for (const Case &c : cases)
        EXPECT_EQ(c.hz, chip_if_reg2freq(c.reg)) << c.reg;
}

TEST(IfConversion, ChannelRegisterFromFrequency)
{
    struct Case {
        int32_t hz;
        int16_t reg, bias;
    };
    // One step is 2 MHz / 4096 = 488.28125 Hz, and the sign is inverted. Accepted frequencies run
    // from -1999512 to 2000000 Hz; outside them the result is -32768 with bias 0. For -400000 Hz,
    // 819.2 steps rounds to 819.
    const Case cases[] = {
        {2000000, -4096, 0},
        {2000001, -32768, 0},
        {-1999512, 4095, 0},
        {-1999513, -32768, 0},
        {-400000, 819, -98}, /* 819.2 steps rounds down */
        {100000, -205, -98}, /* -204.8 steps rounds away from zero */
    };
    for (const Case &c : cases) {
        int16_t bias = 99;
        EXPECT_EQ(c.reg, chan_if_freq2reg(c.hz, &bias)) << c.hz;
        EXPECT_EQ(c.bias, bias) << c.hz;
    }
}

// Wall time of a single call, measured on the monotonic clock, in microseconds.
double elapsed_us(void (*wait)(uint32_t), uint32_t amount)
{
    auto start = std::chrono::steady_clock::now();
    wait(amount);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

TEST(Wait, SleepsAtLeastTheDelay)
{
    // Only lower bounds are checked, because the scheduler may oversleep by any amount.
    EXPECT_GE(elapsed_us(sx1301ar_wait_ms, 20), 20000.0);
    EXPECT_GE(elapsed_us(sx1301ar_wait_us, 1500), 1500.0);
    EXPECT_GE(elapsed_us(sx1301ar_wait_us, 2), 2.0);
}

TEST(Wait, OneMicrosecondOrLessReturnsAtOnce)
{
    // No sleep at all: far below any scheduler's sleep granularity.
    double shortest = 1e9;
    // Taking the fastest of twenty runs filters out preemption noise before comparing with the 50
    // µs bound.
    for (int i = 0; i < 20; i++) {
        double t = elapsed_us(sx1301ar_wait_us, 1);
        shortest = t < shortest ? t : shortest;
    }
    EXPECT_LT(shortest, 50.0);
}

TEST(Timestamp, IsWallClockMicroseconds)
{
    uint64_t now = sx1301ar_timestamp();
    uint64_t system = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // The library stamp is read first, so system - now is expected to be small and non-negative. A
    // stamp ahead of the system clock would wrap the unsigned difference to a huge value and fail.
    EXPECT_LT(system - now, 1000000u);
}

} // namespace
