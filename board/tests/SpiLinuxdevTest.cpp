// The spidev framing, byte by byte, against a fake spidev node: the unit's
// ioctl calls land in __wrap_ioctl below, which decodes each command and
// hands it to the simulated board.
#include <gtest/gtest.h>

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/spi/spidev.h>

#include <cstdarg>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "sim_board.h"
#include "sorrel.h"
#include "i2c_linuxdev.h"
#include "spi_linuxdev.h"
#include "sx1301ar_err.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One SPI_IOC_MESSAGE as it went out: the bytes of each transfer.
struct Message {
    // Empty transfers are never recorded; a transfer without a tx buffer is stored as zeros of its
    // length.
    std::vector<Bytes> transfers;
};

struct FakeSpidev {
    std::vector<Message> messages;
    // These start at 0xFF so a test can tell whether open wrote each setting; writing 0 changes
    // them.
    uint8_t mode = 0xFF, lsb_first = 0xFF, bits = 0xFF;
    uint32_t speed = 0;
    // Subtracted from every message's return value, so each SPI message reports fewer bytes than
    // it carried.
    int shorten_by = 0;   // bytes the next messages come back short
    // Compared with every request before dispatch; a match fails with EINVAL.
    int refuse_request = 0; // a setting request that fails
    // Put into the second received byte of a single-transfer message, where the unit reads its
    // status.
    uint8_t status_byte = 0xA5;
    // When false, messages are only recorded and their bytes are not sent to the simulated board,
    // for traffic like flash commands that has no register meaning.
    bool to_board = true; // decode register frames for the simulated board
    unsigned long i2c_slave = 0;
    std::vector<i2c_msg> i2c_messages; // of the last I2C_RDWR
    std::vector<Bytes> i2c_written;
} fake;

// fake_ioctl accepts this descriptor without the fcntl check, so tests can drive the unit without
// any real file being open.
constexpr int kFakeFd = 4242;

int command_length(uint8_t header)
{
    // Headers 2 and 14 take a two-byte address (3-byte command); every other header takes one
    // address byte.
    return header == 2 || header == 14 ? 3 : 2;
}

uint16_t command_address(const uint8_t *command)
{
    // Bit 7 of the first address byte is the write flag and is masked off. For example {0x02,
    // 0x82, 0x81} is a write to 0x0281.
    if (command_length(command[0]) == 3)
        return static_cast<uint16_t>(((command[1] & 0x7F) << 8) | command[2]);
    return command[1] & 0x7F;
}

// Runs one data phase on the simulated board.
void run_on_board(const uint8_t *command, const uint8_t *out, uint8_t *in, uint32_t size)
{
    // The write flag sits in the top bit of the first address byte for both command lengths.
    bool write = (command[1] & 0x80) != 0;
    if (write)
        sim_spi_write(command[0], command_address(command), out, size, nullptr);
    else
        sim_spi_read(command[0], command_address(command), in, size, nullptr);
}

// A message is one command followed by data. With one transfer, command and data share a buffer.
// With two, the first transfer is the command and the second is the data phase, whose rx buffer
// receives read data.
int message(int count, spi_ioc_transfer *transfers)
{
    Message recorded;
    int total = 0;
    for (int i = 0; i < count; i++) {
        // spi_ioc_transfer keeps buffers as 64-bit integers, so the pointer is recovered through
        // uintptr_t.
        const uint8_t *tx = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(transfers[i].tx_buf));
        recorded.transfers.push_back(tx != nullptr ? Bytes(tx, tx + transfers[i].len) : Bytes(transfers[i].len, 0));
        total += static_cast<int>(transfers[i].len);
    }
    fake.messages.push_back(recorded);
    if (!fake.to_board)
        return total - fake.shorten_by;
    const uint8_t *first = recorded.transfers[0].data();
    if (count == 1) {
        int header_size = command_length(first[0]);
        uint8_t *rx = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(transfers[0].rx_buf));
        // rx[1] lies inside the command bytes (2 or 3 long), so the data written after the header
        // cannot overwrite the status.
        rx[1] = fake.status_byte;
        run_on_board(first, first + header_size, rx + header_size, transfers[0].len - header_size);
    } else {
        uint8_t *rx = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(transfers[1].rx_buf));
        run_on_board(first, recorded.transfers[1].data(), rx, transfers[1].len);
    }
    // The return value is the total length of all transfers, less shorten_by, which the unit
    // compares with what it sent.
    return total - fake.shorten_by;
}

} // namespace

// A descriptor other than kFakeFd must be open (the fcntl check), so fds from opening /dev/null
// work and an unopened one fails with -1. Unknown requests fail with ENOTTY.
static int fake_ioctl(int fd, unsigned long request, void *argument)
{
    if (fd != kFakeFd && fcntl(fd, F_GETFD) < 0)
        return -1;
    if (request == static_cast<unsigned long>(fake.refuse_request)) {
        errno = EINVAL;
        return -1;
    }
    switch (request) {
    case SPI_IOC_WR_MODE: fake.mode = *static_cast<uint8_t *>(argument); return 0;
    case SPI_IOC_RD_MODE: *static_cast<uint8_t *>(argument) = fake.mode; return 0;
    case SPI_IOC_WR_LSB_FIRST: fake.lsb_first = *static_cast<uint8_t *>(argument); return 0;
    case SPI_IOC_RD_LSB_FIRST: *static_cast<uint8_t *>(argument) = fake.lsb_first; return 0;
    case SPI_IOC_WR_BITS_PER_WORD: fake.bits = *static_cast<uint8_t *>(argument); return 0;
    case SPI_IOC_RD_BITS_PER_WORD: *static_cast<uint8_t *>(argument) = fake.bits; return 0;
    case SPI_IOC_WR_MAX_SPEED_HZ: fake.speed = *static_cast<uint32_t *>(argument); return 0;
    case SPI_IOC_RD_MAX_SPEED_HZ: *static_cast<uint32_t *>(argument) = fake.speed; return 0;
    // I2C_SLAVE passes the address as the integer argument itself, not through a pointer.
    case I2C_SLAVE: fake.i2c_slave = reinterpret_cast<unsigned long>(argument); return 0;
    case I2C_RDWR: {
        const i2c_rdwr_ioctl_data *data = static_cast<i2c_rdwr_ioctl_data *>(argument);
        // Read messages are filled with 0x5A so tests can see data arrive. Write payloads are kept
        // per message, and the return value is the message count.
        fake.i2c_messages.assign(data->msgs, data->msgs + data->nmsgs);
        fake.i2c_written.clear();
        for (const i2c_msg &m : fake.i2c_messages) {
            if (m.flags & I2C_M_RD)
                memset(m.buf, 0x5A, m.len);
            else
                fake.i2c_written.emplace_back(m.buf, m.buf + m.len);
        }
        return static_cast<int>(data->nmsgs);
    }
    case SPI_IOC_MESSAGE(1): return message(1, static_cast<spi_ioc_transfer *>(argument));
    case SPI_IOC_MESSAGE(2): return message(2, static_cast<spi_ioc_transfer *>(argument));
    default: errno = ENOTTY; return -1;
    }
}

// The GNU ld --wrap convention sends the unit's ioctl calls here. Only one pointer argument is
// taken, which covers every request handled.
extern "C" int __wrap_ioctl(int fd, unsigned long request, ...)
{
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    return fake_ioctl(fd, request, argument);
}

// Where time_t is 64 bits on a 32-bit target, glibc names the call so.
extern "C" int __wrap___ioctl_time64(int fd, unsigned long request, ...)
{
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    return fake_ioctl(fd, request, argument);
}

namespace {

// Adapters with the register layer's callback shape, bound to the fake descriptor.
int spi_read(uint8_t header, uint16_t address, uint8_t *data, uint32_t size, uint8_t *status)
{
    return spi_linuxdev_read(header, kFakeFd, address, data, size, status);
}

int spi_write(uint8_t header, uint16_t address, const uint8_t *data, uint32_t size, uint8_t *status)
{
    return spi_linuxdev_write(header, kFakeFd, address, data, size, status);
}

// SetUp puts board 0 on these adapters, so register-layer calls go through the real spidev framing
// into fake_ioctl and then the simulated board.
class SpiFraming : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake = FakeSpidev();
        sim_reset();
        ASSERT_EQ(0, sorrel_setup(0, BRD_MASTER, spi_read, spi_write));
    }

    // Every byte of every message, transfers joined.
    static std::vector<Bytes> wire()
    {
        std::vector<Bytes> out;
        for (const Message &m : fake.messages) {
            Bytes joined;
            for (const Bytes &t : m.transfers)
                joined.insert(joined.end(), t.begin(), t.end());
            out.push_back(joined);
        }
        return out;
    }
};

TEST_F(SpiFraming, ResetWritesTheSoftResetBitToTheFpga)
{
    ASSERT_EQ(0, sorrel_reset(0));
    // Header 2, write flag with address 0x0000, then the data byte 0x80.
    EXPECT_EQ((std::vector<Bytes>{{0x02, 0x80, 0x00, 0x80}}), wire());
    EXPECT_EQ(1u, sim_fpga_soft_resets(0));
}

TEST_F(SpiFraming, FpgaVersionReadIsHeaderAndTwoAddressBytes)
{
    int32_t version = 0;
    ASSERT_EQ(0, sorrel_brd_r(0, BREG_VERSION, &version));
    EXPECT_EQ(61, version);
    // A read sends the same four-byte frame with the write flag clear and a zero where the data
    // will come back: 0x0001 is the address.
    EXPECT_EQ((std::vector<Bytes>{{0x02, 0x00, 0x01, 0x00}}), wire());
}

TEST_F(SpiFraming, ChipPageSwitchGoesOutOncePerPageChange)
{
    int32_t value = 0;
    ASSERT_EQ(0, sorrel_chip_r(0, 1, CREG_TX_STATUS, &value)); // page 1
    ASSERT_EQ(0, sorrel_chip_r(0, 1, CREG_TX_STATUS, &value));
    ASSERT_EQ(0, sorrel_chip_r(0, 1, CREG_VERSION, &value));   // every page
    ASSERT_EQ(0, sorrel_chip_r(0, 1, CREG_TIMESTAMP, &value)); // page 2
    // Header 1 is chip 1. {0x01, 0x80, 0x01} writes page 1 to address 0. VERSION at 0x01 needs no
    // switch, and TIMESTAMP needs page 2 and reads four bytes from 0x46.
    EXPECT_EQ((std::vector<Bytes>{{0x01, 0x80, 0x01},
                                  {0x01, 0x3E, 0x00},
                                  {0x01, 0x3E, 0x00},
                                  {0x01, 0x01, 0x00},
                                  {0x01, 0x80, 0x02},
                                  {0x01, 0x46, 0x00, 0x00, 0x00, 0x00}}),
              wire());
    EXPECT_EQ(128, [] { int32_t v = 0; sorrel_chip_r(0, 1, CREG_TX_STATUS, &v); return v; }());
}

TEST_F(SpiFraming, TransceiverRegisterGoesThroughTheBridge)
{
    // Sets the byte at 0x037, the address the PRODUCT_ID read goes to, so the bridge answer can be
    // checked.
    sim_ad9361_set_byte(0x037, 10);
    uint8_t product = 0;
    ASSERT_EQ(0, sx1301ar_ad9361_r(0, RREG_PRODUCT_ID, &product));
    EXPECT_EQ(10, product);
    std::vector<Bytes> w = wire();
    ASSERT_GE(w.size(), 5u);
    // Data-out to 0x0040 carries the two command bytes 0x00 0x37 and one padding byte for the byte
    // to be shifted in.
    EXPECT_EQ((Bytes{0x02, 0x80, 0x40, 0x00, 0x37, 0x00}), w[0]); // data-out: command and padding
    EXPECT_EQ((Bytes{0x02, 0x00, 0x44, 0x00}), w[1]);             // select: read...
    EXPECT_EQ((Bytes{0x02, 0x80, 0x44, 0x01}), w[2]);             // ...and set
    EXPECT_EQ((Bytes{0x02, 0x00, 0x44, 0x00}), w[3]);             // poll until clear
    EXPECT_EQ((Bytes{0x02, 0x00, 0x44, 0x00}), w[4]);             // clear: read...
    EXPECT_EQ((Bytes{0x02, 0x80, 0x44, 0x00}), w[5]);             // ...and write
    // Three bytes come back from 0x0041, and the answer is the last of them.
    EXPECT_EQ((Bytes{0x02, 0x00, 0x41, 0x00, 0x00, 0x00}), w[6]); // data-in
    EXPECT_EQ(7u, w.size());
}

TEST_F(SpiFraming, LongWriteGoesInChunksOfAtMost1024AfterTheSameCommand)
{
    Bytes data(3000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(0, spi_linuxdev_write(2, kFakeFd, 0x0281, data.data(), 3000, nullptr));
    ASSERT_EQ(3u, fake.messages.size());
    // 3000 = 1024 + 1024 + 952.
    const size_t chunks[] = {1024, 1024, 952};
    size_t offset = 0;
    for (size_t i = 0; i < 3; i++) {
        size_t chunk = chunks[i];
        const Message &m = fake.messages[i];
        ASSERT_EQ(2u, m.transfers.size());
        // Every chunk repeats the same command with write flag and address 0x0281; the address is
        // not advanced between chunks.
        EXPECT_EQ((Bytes{0x02, 0x82, 0x81}), m.transfers[0]);
        EXPECT_EQ(Bytes(data.begin() + offset, data.begin() + offset + chunk), m.transfers[1]);
        offset += chunk;
    }
}

TEST_F(SpiFraming, TenBytesTravelInOneTransferAndSetTheStatus)
{
    uint8_t data[11];
    uint8_t status = 0;
    ASSERT_EQ(0, spi_linuxdev_read(1, kFakeFd, 0x10, data, 10, &status));
    ASSERT_EQ(1u, fake.messages.size());
    ASSERT_EQ(1u, fake.messages[0].transfers.size());
    // 2 command bytes + 10 data bytes in one 12-byte transfer.
    EXPECT_EQ(12u, fake.messages[0].transfers[0].size());
    EXPECT_EQ(0xA5, status);

    status = 0;
    // At 11 bytes the read switches to separate command and data transfers. No status is then
    // reported, so status stays 0.
    ASSERT_EQ(0, spi_linuxdev_read(1, kFakeFd, 0x10, data, 11, &status));
    ASSERT_EQ(2u, fake.messages.size());
    EXPECT_EQ(2u, fake.messages[1].transfers.size());
    EXPECT_EQ(0, status);
}

TEST_F(SpiFraming, RefusedArgumentsSendNothing)
{
    uint8_t data[2] = {0};
    // Address 0x8000 does not fit the 15 address bits of header 2, and 0x80 does not fit the 7
    // bits of header 0. A null data pointer is refused too.
    EXPECT_EQ(-1, spi_linuxdev_read(2, kFakeFd, 0x8000, data, 1, nullptr));
    EXPECT_EQ(-1, spi_linuxdev_write(0, kFakeFd, 0x80, data, 1, nullptr));
    EXPECT_EQ(-1, spi_linuxdev_write(0, kFakeFd, 0x10, nullptr, 1, nullptr));
    EXPECT_TRUE(fake.messages.empty());
}

TEST_F(SpiFraming, ShortTransferFailsTheCallAndTheRegisterLayerNamesIt)
{
    // Every message now reports one byte short, so both the single-transfer read of 4 bytes and
    // the chunked read of 2000 fail.
    fake.shorten_by = 1;
    uint8_t data[2000];
    EXPECT_EQ(-1, spi_linuxdev_read(2, kFakeFd, 0x10, data, 4, nullptr));
    EXPECT_EQ(-1, spi_linuxdev_read(2, kFakeFd, 0x10, data, 2000, nullptr));
    int32_t version = 0;
    // The register layer turns the failed read into ERR_READ_SPI and the failed reset write into
    // ERR_WRITE_SPI.
    EXPECT_EQ(-1, sorrel_brd_r(0, BREG_VERSION, &version));
    EXPECT_EQ(ERR_READ_SPI, sx1301ar_errno);
    EXPECT_EQ(-1, sorrel_reset(0));
    EXPECT_EQ(ERR_WRITE_SPI, sx1301ar_errno);
}

TEST_F(SpiFraming, OpenSetsModeSpeedBitOrderAndWordSize)
{
    int fd = -1;
    // The fake reads any descriptor that is really open, so /dev/null is enough to carry the
    // settings. A speed of -1 yields 4000000 Hz, and 8 yields 8000000 Hz.
    ASSERT_EQ(0, spi_linuxdev_open("/dev/null", -1, &fd));
    EXPECT_EQ(SPI_MODE_0, fake.mode);
    EXPECT_EQ(4000000u, fake.speed);
    EXPECT_EQ(0, fake.lsb_first);
    EXPECT_EQ(0, fake.bits);
    EXPECT_EQ(0, spi_linuxdev_close(fd));

    ASSERT_EQ(0, spi_linuxdev_open("/dev/null", 8, &fd));
    EXPECT_EQ(8000000u, fake.speed);
    EXPECT_EQ(0, spi_linuxdev_close(fd));
}

TEST_F(SpiFraming, OpenFailsWhenASettingIsRefused)
{
    int fd = -1;
    EXPECT_EQ(-1, spi_linuxdev_open(nullptr, 1, &fd));
    EXPECT_EQ(-1, spi_linuxdev_open("/nonexistent/spidev", 1, &fd));
    // Failing the bits-per-word write makes open return -1 and leave the caller's fd at -1.
    fake.refuse_request = static_cast<int>(SPI_IOC_WR_BITS_PER_WORD);
    EXPECT_EQ(-1, spi_linuxdev_open("/dev/null", 1, &fd));
    EXPECT_EQ(-1, fd);
}

TEST_F(SpiFraming, I2cRegisterAccessMessages)
{
    int fd = -1;
    ASSERT_EQ(0, i2c_linuxdev_open("/dev/null", 0x48, &fd));
    EXPECT_EQ(0x48u, fake.i2c_slave);
    uint8_t data[3] = {0};
    // A register read is two messages: a write of the register number, then a read of the
    // requested length.
    ASSERT_EQ(0, i2c_linuxdev_read_reg(fd, 0x48, 0x10, data, 3));
    ASSERT_EQ(2u, fake.i2c_messages.size());
    EXPECT_EQ(0, fake.i2c_messages[0].flags);
    EXPECT_EQ((std::vector<Bytes>{{0x10}}), fake.i2c_written);
    EXPECT_EQ(I2C_M_RD, fake.i2c_messages[1].flags);
    EXPECT_EQ(3, fake.i2c_messages[1].len);
    EXPECT_EQ(0x5A, data[2]);
    // A register write is one message carrying the register number and the value.
    ASSERT_EQ(0, i2c_linuxdev_write(fd, 0x48, 0x11, 0x7F));
    EXPECT_EQ((std::vector<Bytes>{{0x11, 0x7F}}), fake.i2c_written);
    const uint8_t burst[4] = {1, 2, 3, 4};
    // A burst write sends the bytes as given, with no register prefix.
    ASSERT_EQ(0, i2c_linuxdev_write_burst(fd, 0x48, burst, 4));
    EXPECT_EQ((std::vector<Bytes>{{1, 2, 3, 4}}), fake.i2c_written);
    EXPECT_EQ(0x48, fake.i2c_messages[0].addr);
    EXPECT_EQ(0, i2c_linuxdev_close(fd));
    EXPECT_EQ(-1, i2c_linuxdev_open(nullptr, 0x48, &fd));
    // 4243 is not kFakeFd, so it goes through the fcntl check and the read fails when nothing is
    // open on it.
    EXPECT_EQ(-1, i2c_linuxdev_read(4242 + 1, 0x48, 0x10, data));
}

TEST_F(SpiFraming, FlashCommandAddressAndData)
{
    // Flash commands are recorded only; the simulated board cannot decode them.
    fake.to_board = false;
    const uint8_t address[3] = {0x01, 0x02, 0x03};
    uint8_t data[4095];
    ASSERT_EQ(0, spi_linuxdev_read_flash_mem(kFakeFd, 0x03, address, 3, data, 4));
    ASSERT_EQ(1u, fake.messages.size());
    // A read is one transfer: command, address bytes, then one zero per byte to read.
    EXPECT_EQ((Bytes{0x03, 0x01, 0x02, 0x03, 0, 0, 0, 0}), fake.messages[0].transfers[0]);
    const uint8_t page[100] = {0xAB};
    // A write is two transfers: command plus address, then the page data.
    ASSERT_EQ(0, spi_linuxdev_write_flash_mem(kFakeFd, 0x02, address, 3, page, 100));
    ASSERT_EQ(2u, fake.messages[1].transfers.size());
    EXPECT_EQ((Bytes{0x02, 0x01, 0x02, 0x03}), fake.messages[1].transfers[0]);
    EXPECT_EQ(100u, fake.messages[1].transfers[1].size());
    EXPECT_EQ(0xAB, fake.messages[1].transfers[1][0]);
    // A 4095-byte read and a 4-byte address are both refused, and neither adds a message.
    EXPECT_EQ(-1, spi_linuxdev_read_flash_mem(kFakeFd, 0x03, address, 3, data, 4095));
    EXPECT_EQ(-1, spi_linuxdev_read_flash_mem(kFakeFd, 0x03, address, 4, data, 4));
    EXPECT_EQ(2u, fake.messages.size());
}

} // namespace
