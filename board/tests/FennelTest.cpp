// fennel end to end: the real program, built with the simulated board in
// place of its spidev unit, run as a process.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Support/TempDir.h"

namespace {

struct FennelRun {
    std::string out;
    int status = -1;
};

// Runs fennel_sim with `args` and `tones`; when `stop_after_lines` result
// lines have come, sends SIGINT. Gives up after 60 s.
FennelRun run_fennel(const std::vector<std::string> &args, const std::string &tones, int stop_after_lines = 0,
                     const std::string &opened_mark = "")
{
    int pipe_fds[2];
    EXPECT_EQ(0, pipe(pipe_fds));
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        dup2(pipe_fds[1], STDERR_FILENO);
        close(pipe_fds[0]);
        setenv("SIM_TONES", tones.c_str(), 1);
        if (!opened_mark.empty())
            setenv("SIM_SPI_OPENED", opened_mark.c_str(), 1);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(FENNEL_SIM));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(FENNEL_SIM, argv.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    FennelRun run;
    bool signalled = false;
    for (int waited_ms = 0; waited_ms < 60000;) {
        pollfd p = {pipe_fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            waited_ms += 100;
            continue;
        }
        char buffer[4096];
        ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        run.out.append(buffer, static_cast<size_t>(n));
        int lines = 0;
        for (size_t at = run.out.find("Rx1:"); at != std::string::npos; at = run.out.find("Rx1:", at + 1))
            lines++;
        if (stop_after_lines > 0 && !signalled && lines >= stop_after_lines &&
            run.out.find('\n', run.out.rfind("Rx1:")) != std::string::npos) {
            kill(pid, SIGINT);
            signalled = true;
        }
    }
    close(pipe_fds[0]);
    if (waitpid(pid, &run.status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &run.status, 0);
    }
    return run;
}

int exit_code(const FennelRun &run)
{
    return WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
}

TEST(BlackBoxFennel, MeasuresEachChainsToneAndStopsOnSigint)
{
    // The tones sit on points of the fine scan (5 kHz steps from 62.5 kHz
    // below a coarse point): half a step off, the single-bin DFT reads up to
    // 4 dB low.
    FennelRun run = run_fennel({"--rfreq", "868.1"}, "1.2025:-50,-0.7975:-62", 1);
    EXPECT_EQ(0, exit_code(run)) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("NOTE: concentrator started\n"));
    EXPECT_NE(std::string::npos, run.out.find("Configuring radio..."));
    std::smatch m;
    const std::regex line(
        "Rx0: RSSI: *(-?[0-9.]+) dBm, Freq: *([0-9.]+) MHz, SNR: *([0-9.]+) dB   "
        "Rx1: RSSI: *(-?[0-9.]+) dBm, Freq: *([0-9.]+) MHz, SNR: *([0-9.]+) dB   \n");
    ASSERT_TRUE(std::regex_search(run.out, m, line)) << run.out;
    EXPECT_NEAR(-50.0, std::stod(m[1]), 1.0);
    EXPECT_NEAR(869.3025, std::stod(m[2]), 0.005);
    EXPECT_GT(std::stod(m[3]), 20.0);
    EXPECT_NEAR(-62.0, std::stod(m[4]), 1.0);
    EXPECT_NEAR(867.3025, std::stod(m[5]), 0.005);
    EXPECT_GT(std::stod(m[6]), 10.0);
    // The pass in progress ends and prints its line before the board stops.
    EXPECT_LT(run.out.rfind("Rx1:"), run.out.find("Note: concentrator stopped\n"));
}

TEST(BlackBoxFennel, OptionErrorsAndUsage)
{
    FennelRun bad_bw = run_fennel({"--rbw", "5"}, "");
    EXPECT_EQ(1, exit_code(bad_bw));
    EXPECT_NE(std::string::npos, bad_bw.out.find("ERROR: sx1301ar_conf_board failed; Invalid configuration structure\n"));

    FennelRun bad_freq = run_fennel({"--rfreq", "abc"}, "");
    EXPECT_EQ(1, exit_code(bad_freq));
    EXPECT_EQ("ERROR: argument parsing of --rfreq argument. Use -h to print help\n", bad_freq.out);

    // Below one hertz, not finite or beyond 32 bits of hertz: refused before the SPI device is opened.
    // The mark lives in a folder of this run, so another run at the same time leaves it alone.
    const TempDir folder;
    const std::string mark = folder.File("spi_opened");
    struct Case {
        const char *option, *value;
    };
    const Case refused[] = {
        {"--rfreq", "-5"},   {"--rfreq", "0"},    {"--rfreq", "-0"},        {"--rfreq", "nan"},
        {"--rfreq", "inf"},  {"--rfreq", "1e12"}, {"--rfreq", "4294.967296"}, {"--rbw", "-1"},
        {"--rbw", "0"},      {"--rbw", "0.0000009"}, {"--rbw", "nan"},       {"--rbw", "1e12"},
    };
    for (const Case &c : refused) {
        std::remove(mark.c_str());
        FennelRun run = run_fennel({c.option, c.value}, "", 0, mark);
        EXPECT_EQ(1, exit_code(run)) << c.option << " " << c.value;
        EXPECT_EQ(std::string("ERROR: argument parsing of ") + c.option + " argument. Use -h to print help\n", run.out)
            << c.value;
        EXPECT_NE(0, access(mark.c_str(), F_OK)) << c.option << " " << c.value << ": SPI device opened";
    }
    // The mark shows an opening: a value that parses reaches the device.
    std::remove(mark.c_str());
    EXPECT_EQ(1, exit_code(run_fennel({"--rbw", "5"}, "", 0, mark)));
    EXPECT_EQ(0, access(mark.c_str(), F_OK));
    std::remove(mark.c_str());

    const std::string usage =
        "~~~ Library version string~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\n"
        " 5.1.0\n"
        "~~~ Available options ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\n"
        " -h            print this help\n"
        " -d <path>     use Linux SPI device driver\n"
        "               => default path: /dev/spidev32766.0\n"
        " -t            trace SPI communications (very verbose)\n"
        "~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\n"
        " --rfreq   <float>    Radio RX central frequency in MHz\n"
        " --rbw     <float>    Radio RX bandwidth in MHz\n"
        "~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\n";
    FennelRun help = run_fennel({"-h"}, "");
    EXPECT_EQ(0, exit_code(help));
    EXPECT_EQ(usage, help.out);

    FennelRun unknown = run_fennel({"-x"}, "");
    EXPECT_EQ(1, exit_code(unknown));
    EXPECT_NE(std::string::npos, unknown.out.find("ERROR: argument parsing options, use -h option for help\n" + usage));
}

} // namespace
