// nimbra_load: puts the real nimbra binary under the load of G simulated
// packet forwarders and D simulated devices over loopback, with a real
// mosquitto broker, and reports throughput, lost events, downlink lead times
// and the server's CPU and memory. See bench/README.md.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "ApplicationClient.h"
#include "GatewayFleet.h"
#include "LoadOptions.h"
#include "ResidentSetSampler.h"
#include "ServerUnderTest.h"
#include "SimulatedDevices.h"
#include "SystemCallCounter.h"
#include "Utilities/JsonText.h"
#include "Vdr/Logger.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long Connect keeps resending PULL_DATA while nimbra starts; startupSeconds_ includes this
// wait.
constexpr uint32_t ServerStartTimeoutMs = 60000;
// Join pacing: with 4 gateways, 20 requests per second go 50 ms apart.
constexpr double JoinsPerGatewayPerSecond = 5.0;
// Answers come at most this long after their uplink: RX2 of a data uplink,
// RX2 of a join accept.
constexpr uint32_t LastDataAnswerMs = 2500;
// Each is the RX2 delay from GatewayFleet's constants plus 0.5 s: 2 s for data, 5 s plus 1 s for a
// join accept.
constexpr uint32_t LastJoinAnswerMs = 6500;
// Before the idle phase is measured: the answers' time-outs and the last
// batch of packet records.
constexpr uint32_t IdleSettleSeconds = 3;

// A check-in answer of `bytes` bytes: nested objects around an array of
// 7-digit numbers, the densest text the server parses (one JSON value per 8
// bytes), as deep as it reads outside JSON.
std::string CloudAnswer(uint32_t bytes) {
    // The message and the array are two of the levels.
    constexpr uint32_t Objects = JsonNestingLimit - 2;
    // Builds head, a run of 8-byte ",1234567" items and tail, adding items only while the result
    // stays within bytes, then pads with spaces to reach bytes exactly; a bytes below the bare
    // skeleton gives a longer text, unpadded.
    std::string head = "{\"path\":\"m1/gateways/load/check_in\",\"result\":";
    for (uint32_t level = 0; level < Objects; ++level) head += "{\"a\":";
    std::string tail = "]";
    for (uint32_t level = 0; level < Objects; ++level) tail += "}";
    tail += "}";
    std::string text = head + "[1234567";
    while (text.size() + 8 + tail.size() <= bytes) text += ",1234567";
    text += tail;
    // The gap left is under 8 bytes; the spaces go right after head, before the array's bracket,
    // where JSON allows whitespace.
    if (text.size() < bytes) text.insert(head.size(), bytes - text.size(), ' ');
    return text;
}

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// The value below which `share` of the sorted samples lie.
int64_t Percentile(const std::vector<int64_t>& sorted, double share) {
    if (sorted.empty()) return 0;
    // Index floor(share × (n − 1)): 101 samples at 0.99 give index 99, the 100th value; a single
    // sample is returned for every share.
    const size_t index = static_cast<size_t>(std::floor(share * static_cast<double>(sorted.size() - 1)));
    return sorted[index];
}

void PrintDistribution(const char* name, std::vector<int64_t> samplesUs) {
    // samplesUs is a copy, so sorting leaves the caller's vector unchanged; values are µs, printed
    // as ms.
    std::sort(samplesUs.begin(), samplesUs.end());
    if (samplesUs.empty()) {
        std::printf("%-34s none\n", name);
        return;
    }
    std::printf("%-34s n=%zu min=%.1f p1=%.1f median=%.1f p99=%.1f max=%.1f ms\n", name, samplesUs.size(),
                samplesUs.front() / 1000.0, Percentile(samplesUs, 0.01) / 1000.0, Percentile(samplesUs, 0.5) / 1000.0,
                Percentile(samplesUs, 0.99) / 1000.0, samplesUs.back() / 1000.0);
}

// One run of the tool: Run drives the phases, and each phase leaves its samples in the fields for
// Report. Members are destroyed in reverse order, so application_ and fleet_, which both hold
// devices_, go before server_ and devices_.
class LoadRun {
public:
    // options is kept by reference and must outlive the run; devices_ is constructed before
    // server_ because it is declared first.
    explicit LoadRun(const LoadOptions& options)
        : options_(options),
          devices_(options.devices, options.joins, ServerUnderTest::NetworkEui, ServerUnderTest::NetworkKey),
          server_(options) {}

    int Run();

private:
    void Say(const char* text) {
        if (!options_.quiet) std::fprintf(stderr, "nimbra_load: %s\n", text);
    }
    bool JoinPhase();
    void LoadPhase();
    void Drain();
    void IdlePhase();
    void Report();
    void ReportIdle() const;
    void ReportThroughDrain() const;
    void RequestBackupWhenDue(double elapsedSeconds);
    void PublishCloudAnswerWhenDue(double elapsedSeconds);
    void ReportResidentSet() const;

    const LoadOptions& options_;
    SimulatedDevices devices_;
    ServerUnderTest server_;
    std::unique_ptr<GatewayFleet> fleet_;
    std::unique_ptr<ApplicationClient> application_;

    double provisionSeconds_ = 0.0;
    double startupSeconds_ = 0.0;
    // Taken right after every gateway was acknowledged; Report prints its RSS and threads as those
    // of the started server.
    ProcessSample idle_;
    // loadStart_ and loadEnd_ bracket the load phase; final_ is taken after the drain, so
    // loadStart_ to final_ covers both.
    ProcessSample loadStart_;
    ProcessSample loadEnd_;
    ProcessSample final_;
    double loadSeconds_ = 0.0;
    double drainSeconds_ = 0.0;
    // Bracket the idle phase, after the fleet has stopped.
    ProcessSample idleStart_;
    ProcessSample idleEnd_;
    double idleSeconds_ = 0.0;
    // Uplinks sent in the load phase; lost events and every per-uplink figure are measured against
    // it.
    uint64_t uplinks_ = 0;
    uint64_t confirmed_ = 0;
    uint64_t joinsSent_ = 0;
    // A snapshot taken when the join phase ends, so its counts leave out load-phase downlinks.
    DownlinkTally joinTally_;
    bool stoppedCleanly_ = false;
    ResidentSetSampler residentSet_;
    bool backupRequested_ = false;
    bool cloudAnswerPublished_ = false;
    // Counted over the load phase with --system-calls; -1 without a count.
    int64_t systemCalls_ = -1;
};

// The phases run in a fixed order: broker, provisioning, nimbra, gateways, MQTT client, joins,
// load, drain, idle, stop, report. Setup failures return 2; otherwise the result is 1 if any
// uplink event was lost or nimbra did not stop cleanly, else 0.
int LoadRun::Run() {
    if (!server_.StartBroker()) {
        std::fprintf(stderr, "nimbra_load: mosquitto did not start (%s)\n", options_.mosquittoBinary.c_str());
        return 2;
    }
    Say("writing the devices to the database");
    provisionSeconds_ = server_.Provision(devices_);
    if (provisionSeconds_ < 0) {
        std::fprintf(stderr, "nimbra_load: storing the devices failed\n");
        return 2;
    }
    Say("starting nimbra");
    const Clock::time_point started = Clock::now();
    if (!server_.StartServer()) return 2;
    if (!options_.quiet) std::fprintf(stderr, "nimbra_load: nimbra pid %d\n", static_cast<int>(server_.ServerPid()));
    fleet_ = std::make_unique<GatewayFleet>(options_.gateways, devices_, server_.UpstreamPort(), server_.DownstreamPort());
    if (!fleet_->Connect(ServerStartTimeoutMs)) {
        std::fprintf(stderr, "nimbra_load: the server did not acknowledge every gateway; log in %s\n",
                     server_.LogFile().c_str());
        return 2;
    }
    // Counts from the launch to the last PULL_ACK.
    startupSeconds_ = Seconds(Clock::now() - started);
    idle_ = server_.SampleServer();
    application_ = std::make_unique<ApplicationClient>(server_.BrokerPort(), devices_, *fleet_);
    if (!application_->Connect(10000)) {
        std::fprintf(stderr, "nimbra_load: MQTT client could not subscribe\n");
        return 2;
    }
    // A partial join phase does not end the run; the load uses every device whose joined flag is
    // set.
    if (options_.joins > 0 && !JoinPhase()) Say("not every join was accepted; the load goes on with those that were");
    // Sampling covers load and drain only, matching the RSS line of the report.
    residentSet_.Start(server_.ServerPid());
    LoadPhase();
    Drain();
    residentSet_.Stop();
    final_ = server_.SampleServer();
    // The fleet stops before the idle phase, so not even keep-alive PULL_DATA reaches the server
    // while it idles.
    fleet_->Stop();
    IdlePhase();
    stoppedCleanly_ = server_.StopServer(30000);
    Report();
    if (options_.keepFolder) std::printf("folder                             %s\n", server_.Folder().c_str());
    // More delivered events than uplinks would underflow the difference; the min clamps it, so 1
    // 000 sent and 1 003 delivered give 0 lost.
    const uint64_t lost = uplinks_ - std::min<uint64_t>(uplinks_, application_->UpEvents());
    return lost == 0 && stoppedCleanly_ ? 0 : 1;
}

bool LoadRun::JoinPhase() {
    Say("joining devices over the air");
    const Clock::time_point start = Clock::now();
    // Only devices from StoredCount onward join over the air. Request n is due n × 1e6 / perSecond
    // µs after start: with 4 gateways (20/s), the seventh request (n = 6) goes at 300 000 µs;
    // gateways take turns by index % Count.
    for (uint32_t index = devices_.StoredCount(); index < devices_.Count(); ++index) {
        // Join accepts are firm reservations: spaced so that they rarely meet on one gateway.
        const double perSecond = JoinsPerGatewayPerSecond * fleet_->Count();
        const auto due = start + std::chrono::microseconds(static_cast<int64_t>(joinsSent_ * 1e6 / perSecond));
        std::this_thread::sleep_until(due);
        fleet_->SendJoinRequest(index % fleet_->Count(), index);
        ++joinsSent_;
    }
    // Waits up to 7.5 s after the last request, ending early once the valid accepts reach the
    // number of joins.
    const auto deadline = Clock::now() + std::chrono::milliseconds(LastJoinAnswerMs + 1000);
    while (Clock::now() < deadline && fleet_->Tally().joinAcceptsValid < options_.joins)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    joinTally_ = fleet_->Tally();
    // True only when exactly the expected number of valid accepts arrived.
    return joinTally_.joinAcceptsValid == options_.joins;
}

void LoadRun::LoadPhase() {
    std::vector<uint32_t> active;
    for (uint32_t index = 0; index < devices_.Count(); ++index)
        if (devices_.At(index).joined) active.push_back(index);
    // With no joined device the load phase is skipped and uplinks_ stays 0.
    if (active.empty()) return;
    Say("load phase");
    application_->StartTimeline();
    SystemCallCounter systemCalls(server_.Folder());
    // Counting starts only with countSystemCalls; a failed start is reported, but the load still
    // runs.
    if (options_.countSystemCalls && !systemCalls.Start(server_.ServerPid()))
        Say("perf could not count the server's system calls");
    loadStart_ = server_.SampleServer();
    const Clock::time_point start = Clock::now();
    // Total uplinks: 1 000/s for 60 s gives 60 000.
    const double total = options_.uplinksPerSecond * options_.seconds;
    uint64_t downlinks = 0;
    size_t next = 0;
    while (static_cast<double>(uplinks_) < total) {
        const double elapsed = Seconds(Clock::now() - start);
        // Sends catch up in a burst to floor(elapsed × rate), capped at total: 1 000/s at 0.0123 s
        // makes 12 due.
        const uint64_t due = std::min<uint64_t>(static_cast<uint64_t>(elapsed * options_.uplinksPerSecond),
                                                static_cast<uint64_t>(total));
        while (uplinks_ < due) {
            const uint32_t index = active[next];
            next = (next + 1) % active.size();
            // Confirmed when the running multiple of the share crosses an integer: with 0.25,
            // uplinks 3, 7 and 11 (counting from 0) are confirmed, one in four evenly spread.
            const bool confirmed =
                std::floor((uplinks_ + 1) * options_.confirmedShare) > std::floor(uplinks_ * options_.confirmedShare);
            uint32_t fcnt = 0;
            const std::vector<uint8_t> frame = devices_.DataUplink(index, confirmed, options_.payloadBytes, fcnt);
            // A device always uses gateway index % Count; passing the uplink count as channel
            // cycles the three channels.
            const uint32_t tmst = fleet_->SendUplink(index % fleet_->Count(), frame, static_cast<uint32_t>(uplinks_));
            // HandlePullResp times this device's next answer from this value.
            devices_.At(index).lastUplinkTmst = tmst;
            ++uplinks_;
            if (confirmed) ++confirmed_;
        }
        RequestBackupWhenDue(elapsed);
        PublishCloudAnswerWhenDue(elapsed);
        // Downlinks go to devices half a round away, queued well before their next uplink.
        const uint64_t downlinksDue = static_cast<uint64_t>(elapsed * options_.downlinksPerSecond);
        while (downlinks < downlinksDue) {
            // With 100 active devices, next at 10 and 3 downlinks already sent, the target is
            // active[63].
            application_->PublishDownlink(active[(next + active.size() / 2 + downlinks) % active.size()]);
            ++downlinks;
        }
        // This 500 µs tick sets the granularity of both rates and of the backup and cloud-answer
        // triggers.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    loadSeconds_ = Seconds(Clock::now() - start);
    loadEnd_ = server_.SampleServer();
    systemCalls_ = systemCalls.Stop();
}

void LoadRun::RequestBackupWhenDue(double elapsedSeconds) {
    // Fires at most once, on the first tick at or after backupAtSeconds; a negative setting
    // disables it.
    if (backupRequested_ || options_.backupAtSeconds < 0 || elapsedSeconds < options_.backupAtSeconds) return;
    backupRequested_ = true;
    if (!server_.SendCommand("database backup")) Say("the backup command could not be sent");
}

void LoadRun::PublishCloudAnswerWhenDue(double elapsedSeconds) {
    if (cloudAnswerPublished_ || options_.cloudAnswerAtSeconds < 0 || elapsedSeconds < options_.cloudAnswerAtSeconds)
        return;
    // Marked before publishing, so a failed publication is not retried, and the report's
    // cloud-answer line still appears.
    cloudAnswerPublished_ = true;
    if (!application_->PublishCloudAnswer(CloudAnswer(options_.cloudAnswerBytes)))
        Say("the cloud answer could not be published");
}

void LoadRun::ReportResidentSet() const {
    const ResidentSetSummary rss = residentSet_.Summary();
    std::printf("server RSS each second (load+drain) start %llu kB, max %llu kB (at %.0f s), end %llu kB, VmHWM %llu kB "
                "(%llu samples)\n",
                static_cast<unsigned long long>(rss.startKb), static_cast<unsigned long long>(rss.maximumKb),
                rss.maximumAtSeconds, static_cast<unsigned long long>(rss.endKb),
                static_cast<unsigned long long>(rss.highWaterKb), static_cast<unsigned long long>(rss.samples));
    if (options_.keepFolder) residentSet_.WriteSamples(server_.Folder() + "/resident-set.txt");
    // Shown when backupIntervalSeconds is nonzero or a backup was scheduled; each count is the
    // number of server log lines holding that text.
    if (options_.backupIntervalSeconds != 0 || options_.backupAtSeconds >= 0)
        std::printf("backup in the server log           %llu \"Database backup ok.\", %llu \"DB backup\" steps\n",
                    static_cast<unsigned long long>(server_.CountLogLines("Database backup ok.")),
                    static_cast<unsigned long long>(server_.CountLogLines("DB backup ")));
    if (cloudAnswerPublished_)
        std::printf("cloud answer                       %u bytes at %.0f s, refused in the server log: %llu\n",
                    options_.cloudAnswerBytes, options_.cloudAnswerAtSeconds,
                    static_cast<unsigned long long>(server_.CountLogLines("ORRIN message of ")));
}

void LoadRun::Drain() {
    Say("waiting for the last events");
    const Clock::time_point start = Clock::now();
    const auto deadline = start + std::chrono::seconds(options_.drainSeconds);
    // The drain ends once every uplink's event has arrived and 2.5 s have passed for the last RX2
    // answers, or at drainSeconds.
    const auto answers = start + std::chrono::milliseconds(LastDataAnswerMs);
    while (Clock::now() < deadline) {
        if (application_->UpEvents() >= uplinks_ && Clock::now() >= answers) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    drainSeconds_ = Seconds(Clock::now() - start);
}

// The server with no forwarder traffic at all, once the last answers and
// packet records of the load are behind it.
void LoadRun::IdlePhase() {
    if (options_.idleSeconds == 0) return;
    Say("idle phase");
    // The settle wait is not measured, so late answers and packet records fall outside the idle
    // figures.
    std::this_thread::sleep_for(std::chrono::seconds(IdleSettleSeconds));
    idleStart_ = server_.SampleServer();
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(options_.idleSeconds));
    idleEnd_ = server_.SampleServer();
    idleSeconds_ = Seconds(Clock::now() - start);
}

// The load phase and the drain together: work the server did for the load's
// uplinks after the load phase (events still queued) counts too.
void LoadRun::ReportThroughDrain() const {
    if (uplinks_ == 0) return;
    const double perUplink = 1.0 / static_cast<double>(uplinks_);
    // Switches from loadStart_ to final_, so load and drain together.
    const uint64_t switches = final_.voluntarySwitches + final_.involuntarySwitches - loadStart_.voluntarySwitches -
                              loadStart_.involuntarySwitches;
    std::printf("through the drain (%.1f s) per uplink  CPU %.1f us, context switches %.2f\n", drainSeconds_,
                1e6 * (final_.cpuSeconds - loadStart_.cpuSeconds) * perUplink, static_cast<double>(switches) * perUplink);
}

void LoadRun::ReportIdle() const {
    if (idleSeconds_ <= 0) return;
    // Time on a CPU, not clock ticks: an idle server runs for a few of them in a whole phase.
    const double cpu = static_cast<double>(idleEnd_.runNs - idleStart_.runNs) / 1e9;
    const uint64_t voluntary = idleEnd_.voluntarySwitches - idleStart_.voluntarySwitches;
    const uint64_t involuntary = idleEnd_.involuntarySwitches - idleStart_.involuntarySwitches;
    // Wake-ups are all context switches, per second of the idle phase.
    std::printf("server idle                        %.0f s: CPU %.4f s = %.3f%% of one core, wake-ups %.1f/s "
                "(voluntary %.1f, involuntary %.1f)\n",
                idleSeconds_, cpu, 100.0 * cpu / idleSeconds_,
                static_cast<double>(voluntary + involuntary) / idleSeconds_,
                static_cast<double>(voluntary) / idleSeconds_, static_cast<double>(involuntary) / idleSeconds_);
}

void LoadRun::Report() {
    const uint64_t delivered = application_->UpEvents();
    const uint64_t lost = uplinks_ - std::min<uint64_t>(uplinks_, delivered);
    const std::vector<uint64_t> timeline = application_->Timeline();
    // Sustained rate: events in the whole seconds of the load phase after the first.
    uint64_t steady = 0;
    size_t steadySeconds = 0;
    // Skips second 0 and the last, partial seconds: loadSeconds_ 10.4 truncates to 10, so seconds
    // 1 to 8 are summed over 8 seconds.
    for (size_t second = 1; second < timeline.size() && second + 1 < static_cast<size_t>(loadSeconds_); ++second) {
        steady += timeline[second];
        ++steadySeconds;
    }
    const DownlinkTally tally = fleet_->Tally();
    // CPU of the load phase alone, unlike ReportThroughDrain's figure.
    const double cpu = loadEnd_.cpuSeconds - loadStart_.cpuSeconds;

    std::printf("gateways / devices                 %u / %u (%u stored, %u joined over the air)\n", options_.gateways,
                devices_.Count(), devices_.StoredCount(), options_.joins);
    std::printf("devices stored in                  %.2f s\n", provisionSeconds_);
    std::printf("server start to serving            %.2f s (RSS %llu kB, %u threads)\n", startupSeconds_,
                static_cast<unsigned long long>(idle_.rssKb), idle_.threads);
    if (options_.joins > 0)
        std::printf("joins sent / accepted              %llu / %llu\n", static_cast<unsigned long long>(joinsSent_),
                    static_cast<unsigned long long>(joinTally_.joinAcceptsValid));
    std::printf("uplinks sent                       %llu in %.2f s = %.0f/s (%llu confirmed), PUSH_ACK %llu\n",
                static_cast<unsigned long long>(uplinks_), loadSeconds_,
                loadSeconds_ > 0 ? static_cast<double>(uplinks_) / loadSeconds_ : 0.0,
                static_cast<unsigned long long>(confirmed_), static_cast<unsigned long long>(fleet_->PushAcks()));
    std::printf("up events delivered                %llu (duplicates %llu, unknown %llu)\n",
                static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(application_->Duplicates()),
                static_cast<unsigned long long>(application_->Strangers()));
    std::printf("up events lost                     %llu\n", static_cast<unsigned long long>(lost));
    std::printf("sustained event rate               %.0f/s over %zu s of the load phase\n",
                steadySeconds > 0 ? static_cast<double>(steady) / static_cast<double>(steadySeconds) : 0.0,
                steadySeconds);
    PrintDistribution("gateway to MQTT event latency", application_->LatenciesUs());
    std::printf("downlinks published / queued       %llu / %llu\n",
                static_cast<unsigned long long>(application_->DownlinksPublished()),
                static_cast<unsigned long long>(application_->DownQueued()));
    std::printf("PULL_RESP                          %llu: RX1 %llu, RX2 %llu, other %llu, with ACK %llu, with "
                "FPort %llu, join accepts %llu\n",
                static_cast<unsigned long long>(tally.pullResps), static_cast<unsigned long long>(tally.rx1),
                static_cast<unsigned long long>(tally.rx2), static_cast<unsigned long long>(tally.other),
                static_cast<unsigned long long>(tally.acks), static_cast<unsigned long long>(tally.withPayload),
                static_cast<unsigned long long>(tally.joinAccepts));
    PrintDistribution("RX1 lead (deadline - arrival)", tally.leadRx1Us);
    PrintDistribution("RX2 lead (deadline - arrival)", tally.leadRx2Us);
    // Counts RX1 answers that reached the gateway less than 300 000 µs before their transmission
    // time, negative leads included.
    const auto below = std::count_if(tally.leadRx1Us.begin(), tally.leadRx1Us.end(), [](int64_t lead) { return lead < 300000; });
    std::printf("RX1 answers with lead < 300 ms     %lld\n", static_cast<long long>(below));
    std::printf("server CPU in the load phase       %.2f s = %.0f%% of one core\n", cpu,
                loadSeconds_ > 0 ? 100.0 * cpu / loadSeconds_ : 0.0);
    // With no uplinks, every per-uplink figure prints as 0 rather than dividing by zero.
    const double perUplink = uplinks_ > 0 ? 1.0 / static_cast<double>(uplinks_) : 0.0;
    const uint64_t voluntary = loadEnd_.voluntarySwitches - loadStart_.voluntarySwitches;
    const uint64_t involuntary = loadEnd_.involuntarySwitches - loadStart_.involuntarySwitches;
    std::printf("server CPU per uplink              %.1f us\n", 1e6 * cpu * perUplink);
    std::printf("context switches per uplink        %.2f (voluntary %.2f, involuntary %.2f)\n",
                static_cast<double>(voluntary + involuntary) * perUplink, static_cast<double>(voluntary) * perUplink,
                static_cast<double>(involuntary) * perUplink);
    if (options_.countSystemCalls) {
        if (systemCalls_ >= 0)
            std::printf("system calls per uplink            %.2f\n", static_cast<double>(systemCalls_) * perUplink);
        else
            std::printf("system calls per uplink            not counted (perf stat failed)\n");
    }
    std::printf("server RSS after load / peak       %llu kB / %llu kB (%u threads)\n",
                static_cast<unsigned long long>(final_.rssKb), static_cast<unsigned long long>(final_.peakRssKb),
                final_.threads);
    ReportThroughDrain();
    ReportIdle();
    ReportResidentSet();
    std::printf("server stopped cleanly             %s\n", stoppedCleanly_ ? "yes" : "no");
}

}  // namespace

int main(int argc, char** argv) {
    LoadOptions options;
    bool help = false;
    // A help request exits 0 and a bad option exits 2; nothing runs either way.
    if (!ParseLoadOptions(argc, argv, options, std::cerr, help)) return help ? 0 : 2;
    // The tool's own use of the server libraries (storing the devices) stays quiet.
    VDR::Logger::setup(VDR::Logger::PRINT_NONE);
    // Exceptions, such as the fleet's socket errors, exit 2; leaving the try destroys the run,
    // which stops the fleet's thread.
    try {
        LoadRun run(options);
        return run.Run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nimbra_load: %s\n", e.what());
        return 2;
    }
}
