/* fennel: measures, for each receive chain of a master concentrator board,
 * the RSSI, frequency and SNR of the strongest tone in its band, from raw
 * samples of the FPGA's capture RAM. */
#include <getopt.h>
#include <math.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sorrel.h"
#include "spi_linuxdev.h"
#include "sx1301ar_aux.h"
#include "sx1301ar_hal.h"

#define DEFAULT_SPI_PATH "/dev/spidev32766.0"
#define DEFAULT_RX_FREQ_MHZ 866.5
#define DEFAULT_RX_BW_MHZ 7.0
/* The coarse scan steps by SAMPLE_RATE_MHZ / COARSE_SAMPLES = 0.05 MHz from -4.0 MHz, so its
   COARSE_POINTS points cover -4.0 to 3.95 MHz around the receive centre. */
#define SAMPLE_RATE_MHZ 16.0
#define SCAN_MAX 16384
#define CAPTURE_MAX 16384
#define COARSE_POINTS 160
#define COARSE_SAMPLES 320
/* The fine scan steps by 16 / 3200 = 0.005 MHz across ±FINE_HALF_SPAN_MHZ, about 26 points around
   the coarse peak. */
#define FINE_SAMPLES 3200
#define FINE_HALF_SPAN_MHZ 0.0625
#define RSSI_OFFSET_DB 136.0 /* dB between the analyser's power and dBm */

/* SIGQUIT sets quit_sig and any other handled signal sets exit_sig; the main loop stops on either
   flag. */
static volatile sig_atomic_t quit_sig;
static volatile sig_atomic_t exit_sig;
static bool trace_spi;
/* Stays -1 until spi_linuxdev_open stores the handle; the SPI callbacks pass it on to every
   transfer. */
static int spi1_context = -1;

static double scan_freq[SCAN_MAX];
static double scan_power[SCAN_MAX];
static int16_t capture_i[CAPTURE_MAX];
static int16_t capture_q[CAPTURE_MAX];
static uint8_t capture_raw[4 * CAPTURE_MAX];

static void print_trace(const char *head, uint16_t address, const uint8_t *data, uint32_t size)
{
    /* `head` is a format string whose single %03u takes the address. */
    printf(head, address);
    for (uint32_t i = 0; i < size; i++)
        printf(" %02X", data[i]);
    printf("\n");
}

static int spi1_read(uint8_t header, uint16_t address, uint8_t *data, uint32_t size, uint8_t *status)
{
    /* The read is traced after the transfer, so the bytes printed are the ones received;
       spi1_write traces before sending. */
    int result = spi_linuxdev_read(header, spi1_context, address, data, size, status);
    if (trace_spi)
        print_trace(">>> SPI R @%03u >>>", address, data, size);
    return result;
}

static int spi1_write(uint8_t header, uint16_t address, const uint8_t *data, uint32_t size, uint8_t *status)
{
    if (trace_spi)
        print_trace("<<< SPI W @%03u <<<", address, data, size);
    return spi_linuxdev_write(header, spi1_context, address, data, size, status);
}

static void on_signal(int signal_number)
{
    if (signal_number == SIGQUIT)
        quit_sig = 1;
    else
        exit_sig = 1;
}

static void usage(void)
{
    static const char *const lines[] = {
        "~~~ Library version string~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~",
        NULL, /* the version */
        "~~~ Available options ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~",
        " -h            print this help",
        " -d <path>     use Linux SPI device driver",
        "               => default path: " DEFAULT_SPI_PATH,
        " -t            trace SPI communications (very verbose)",
        "~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~",
        " --rfreq   <float>    Radio RX central frequency in MHz",
        " --rbw     <float>    Radio RX bandwidth in MHz",
        "~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~",
    };
    for (size_t i = 0; i < sizeof lines / sizeof lines[0]; i++) {
        if (lines[i] == NULL)
            printf(" %s\n", sx1301ar_version_info(0, NULL, NULL));
        else
            printf("%s\n", lines[i]);
    }
}

/* A 12-bit two's-complement sample from its high byte and the top nibble of its low byte. */
static int16_t sample_of(uint8_t low, uint8_t high)
{
    /* The high byte plus the top nibble of the low byte gives 0..4095; values from 2048 up are
       negative, e.g. high 0xFF, low 0xF0 gives 4095 and then -1. */
    int16_t value = (int16_t)(((uint16_t)high << 4) | (low >> 4));
    return value >= 2048 ? (int16_t)(value - 4096) : value;
}

/* Power of the captured signal at `f_mhz` from the receive centre: one DFT bin. */
static double ad9361_sig_analyser(uint8_t brd, double f_mhz, uint32_t capture_len)
{
    /* The start bit goes 0, then 1, then back to 0 after 1 ms, so every capture sees a rising edge
       even if the bit was left at 1. */
    sorrel_brd_w(brd, BREG_CAPTURE_START, 0);
    sorrel_brd_w(brd, BREG_CAPTURE_START, 1);
    sx1301ar_wait_ms(1);
    sorrel_brd_w(brd, BREG_CAPTURE_START, 0);
    /* The RAM address is set back to 0 before the burst read, so the samples come out from the
       start of the capture. */
    sorrel_brd_w(brd, BREG_CAPTURE_RAM_ADDR, 0);
    sorrel_brd_rb(brd, BREG_CAPTURE_RAM_DATA, capture_raw, 4 * capture_len);
    for (uint32_t n = 0; n < capture_len; n++) {
        capture_i[n] = sample_of(capture_raw[4 * n], capture_raw[4 * n + 1]);
        capture_q[n] = sample_of(capture_raw[4 * n + 2], capture_raw[4 * n + 3]);
    }
    double re = 0, im = 0;
    for (uint32_t n = 0; n < capture_len; n++) {
        /* The phase steps by 2π·f/16 per sample, because the capture runs at 16 MHz; the sums
           correlate I + jQ with a tone at f MHz. */
        double phi = -2.0 * M_PI * n * f_mhz / SAMPLE_RATE_MHZ;
        double c = cos(phi), s = sin(phi);
        re += capture_i[n] * c - capture_q[n] * s;
        im += capture_i[n] * s + capture_q[n] * c;
    }
    /* |sum|² / N, so the result for a steady tone grows with the number of samples. */
    return (re * re + im * im) / capture_len;
}

/* Index of the first largest power among the first `count`. */
static int strongest(int count)
{
    /* The comparison is strict, so on a tie the lowest index wins. */
    int best = 0;
    for (int k = 1; k < count; k++)
        if (scan_power[k] > scan_power[best])
            best = k;
    return best;
}

/* Measures one receive chain and prints its part of the line. */
static void measure_chain(int chain, double rx_freq_mhz)
{
    /* The chain is selected once; every capture of both scans that follow comes from it. */
    sorrel_brd_w(0, BREG_CAPTURE_SOURCE, chain);
    for (int k = 0; k < COARSE_POINTS; k++) {
        /* For example, k = 80 gives 80 · 0.05 - 4.0 = 0.0 MHz, the receive centre itself. */
        scan_freq[k] = k * SAMPLE_RATE_MHZ / COARSE_SAMPLES - 4.0;
        scan_power[k] = ad9361_sig_analyser(0, scan_freq[k], COARSE_SAMPLES);
    }
    double centre = scan_freq[strongest(COARSE_POINTS)];
    int count = 0;
    /* The loop is bounded by SCAN_MAX. Otherwise it ends after the first point at or past the
       upper edge, so that point is kept. */
    for (int j = 0; count < SCAN_MAX; j++) {
        double f = centre - FINE_HALF_SPAN_MHZ + j * SAMPLE_RATE_MHZ / FINE_SAMPLES;
        scan_freq[count] = f;
        scan_power[count] = ad9361_sig_analyser(0, f, FINE_SAMPLES);
        count++;
        if (f >= centre + FINE_HALF_SPAN_MHZ)
            break;
    }
    int peak = strongest(count);
    double noise = 0;
    /* The noise is the sum of every fine point except the peak and one neighbour on each side; a
       peak at index 0 excludes only indices 0 and 1. */
    for (int k = 0; k < count; k++)
        if (k < peak - 1 || k > peak + 1)
            noise += scan_power[k];
    double power = scan_power[peak];
    /* RSSI is the peak's power in dB minus RSSI_OFFSET_DB. The frequency adds the peak's offset to
       the receive centre. SNR compares the peak's power with the summed noise power. */
    printf("Rx%d: RSSI:%6.1f dBm, Freq:%7.3f MHz, SNR:%5.1f dB   ", chain, 10.0 * log10(power) - RSSI_OFFSET_DB,
           rx_freq_mhz + scan_freq[peak], 20.0 * log10(power / noise));
}

/* A frequency in MHz as whole hertz; false for text that is not a number and
 * for a value that is below one hertz, not finite or beyond 32 bits of hertz. */
static bool parse_mhz(const char *text, uint32_t *hz)
{
    double mhz = 0;
    /* For example, "866.5" gives 866500000 Hz. Any fraction of a hertz is truncated by the cast. */
    if (sscanf(text, "%lf", &mhz) != 1)
        return false;
    double value = mhz * 1000000.0;
    /* Written as a negated range check so that NaN also fails. */
    if (!(value >= 1.0 && value < 4294967296.0))
        return false;
    *hz = (uint32_t)value;
    return true;
}

int main(int argc, char **argv)
{
    const char *spi_path = DEFAULT_SPI_PATH;
    /* 866.5 MHz and 7.0 MHz become 866500000 Hz and 7000000 Hz; the long options may replace them. */
    uint32_t rx_freq_hz = (uint32_t)(DEFAULT_RX_FREQ_MHZ * 1000000.0);
    uint32_t rx_bw_hz = (uint32_t)(DEFAULT_RX_BW_MHZ * 1000000.0);
    static const struct option long_options[] = {
        {"rfreq", required_argument, NULL, 0},
        {"rbw", required_argument, NULL, 0},
        {NULL, 0, NULL, 0},
    };
    int option, index = 0;
    /* Long options have no flag and a val of 0, so they arrive as case 0, and `index` tells which
       one was given. */
    while ((option = getopt_long(argc, argv, "hd:t", long_options, &index)) != -1) {
        switch (option) {
        case 'h':
            usage();
            return EXIT_SUCCESS;
        case 'd':
            spi_path = optarg;
            break;
        case 't':
            trace_spi = true;
            break;
        case 0:
            /* Only the check whose name matches runs its parse, and a failed parse stops the
               program. */
            if (strcmp(long_options[index].name, "rfreq") == 0 && !parse_mhz(optarg, &rx_freq_hz)) {
                printf("ERROR: argument parsing of --rfreq argument. Use -h to print help\n");
                return EXIT_FAILURE;
            }
            if (strcmp(long_options[index].name, "rbw") == 0 && !parse_mhz(optarg, &rx_bw_hz)) {
                printf("ERROR: argument parsing of --rbw argument. Use -h to print help\n");
                return EXIT_FAILURE;
            }
            break;
        default:
            printf("ERROR: argument parsing options, use -h option for help\n");
            usage();
            return EXIT_FAILURE;
        }
    }

    /* The handlers are installed before the board starts, so a signal always reaches the loop's
       exit path and sx1301ar_stop. */
    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_handler = on_signal;
    sigaction(SIGQUIT, &action, NULL);
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);

    /* The speed argument is -1. */
    int result = spi_linuxdev_open(spi_path, -1, &spi1_context);
    if (result != 0) {
        printf("ERROR: opening SPI failed (%s), returned %i\n", spi_path, result);
        return EXIT_FAILURE;
    }
    /* SPI 0 is set as master and SPI 1 as slave. The second call runs only if the first returned
       0. */
    result = spi_set_mode(0, SPI_MODE_MASTER);
    if (result == 0)
        result = spi_set_mode(1, SPI_MODE_SLAVE);
    if (result != 0) {
        printf("ERROR: setting SPI mode failed, returned %i\n", result);
        return EXIT_FAILURE;
    }

    /* The configuration starts from the library's defaults. Only the master board, two chips, the
       receive band, half duplex and receive on both chains are changed. */
    sx1301ar_board_cfg_t cfg = sx1301ar_init_board_cfg();
    cfg.spi_read = spi1_read;
    cfg.spi_write = spi1_write;
    cfg.board_type = BRD_MASTER;
    cfg.nb_chip = 2;
    cfg.rx_freq_hz = rx_freq_hz;
    cfg.rx_bw_hz = rx_bw_hz;
    cfg.full_duplex = false;
    cfg.rf_chain[0].rx_enable = true;
    cfg.rf_chain[1].rx_enable = true;
    if (sx1301ar_conf_board(0, &cfg) != 0) {
        printf("ERROR: sx1301ar_conf_board failed; %s\n", sx1301ar_err_message(sx1301ar_errno));
        return EXIT_FAILURE;
    }
    if (sx1301ar_start(1) != 0) {
        printf("ERROR: sx1301ar_start failed ; %s\n", sx1301ar_err_message(sx1301ar_errno));
        /* sx1301ar_stop is called even after a failed start, before the program exits. */
        sx1301ar_stop(1);
        return EXIT_FAILURE;
    }
    printf("NOTE: concentrator started\n");

    /* The front end and the capture go back to the host. */
    sorrel_brd_w(0, BREG_AD9361_TXRX_HOST_CTRL, 1);
    /* These writes come after sx1301ar_start, so they override what starting the concentrator set
       up. */
    sorrel_brd_w(0, BREG_FE_HOST_CTRL, 1);
    sorrel_brd_w(0, BREG_FE_RX_A_EN, 1);
    sorrel_brd_w(0, BREG_FE_RX_B_EN, 1);
    sorrel_brd_w(0, BREG_CAPTURE_PERIOD, 1);

    double rx_freq_mhz = rx_freq_hz / 1000000.0;
    /* The flags are checked only between passes, so a signal lets the current line of both chains
       finish. */
    while (!quit_sig && !exit_sig) {
        measure_chain(0, rx_freq_mhz);
        measure_chain(1, rx_freq_mhz);
        printf("\n");
        fflush(stdout);
    }

    /* The concentrator is stopped before the SPI device is closed, because stopping it still needs
       the SPI callbacks. */
    if (sx1301ar_stop(1) != 0) {
        printf("ERROR: sx1301ar_stop failed ; %s\n", sx1301ar_err_message(sx1301ar_errno));
        return EXIT_FAILURE;
    }
    printf("Note: concentrator stopped\n");
    result = spi_linuxdev_close(spi1_context);
    if (result != 0) {
        printf("ERROR: closing SPI failed, returned %i\n", result);
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
