/*
 * Builds, prints and reads the simulation's cases, and sums the results of many runs. RandomCase
 * draws the intervals and events from a seeded engine: the primary starts at 0, then each step
 * adds either one weighted event or, three times in ten, a stall pattern from AddStall, and the
 * events end sorted by time. Text and Parse use the one EventNames table, so a printed script
 * reads back with the same words, and Describe gives one event's line. Totals::Add folds each
 * Result's statistics into sums and maxima, which Totals::Text prints.
 */
#include "Redundancy/PairSimulation.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <sstream>

namespace PairSimulation {
namespace {

using Draw = std::function<uint64_t(uint64_t low, uint64_t high)>;

constexpr uint32_t Primary = 0;
constexpr uint32_t Secondary = 1;

// Any value other than 0 is named the secondary.
const char* NodeName(uint32_t node) { return node == Primary ? "primary" : "secondary"; }

// A row of the script's vocabulary; `node` and `device` say whether that event's line carries a
// node word and a device number.
struct EventName {
    EventKind kind;
    const char* name;
    bool node;
    bool device;
};

// Searched linearly by NameOf and Parse, so the row order need not follow the enum.
constexpr EventName EventNames[] = {
    {EventKind::Kill, "kill", true, false},
    {EventKind::Start, "start", true, false},
    {EventKind::Pause, "pause", true, false},
    {EventKind::Resume, "resume", true, false},
    {EventKind::LinkDown, "link-down", false, false},
    {EventKind::LinkWhole, "link-whole", false, false},
    {EventKind::LossToPrimary, "loss-to-primary", false, false},
    {EventKind::LossToSecondary, "loss-to-secondary", false, false},
    {EventKind::HalfLoss, "half-loss", false, false},
    {EventKind::SlowLink, "slow-link", false, false},
    {EventKind::JitteryLink, "jittery-link", false, false},
    {EventKind::FailoverStart, "failover-start", true, false},
    {EventKind::FailoverStop, "failover-stop", true, false},
    {EventKind::Join, "join", false, true},
    {EventKind::Uplink, "uplink", false, true},
};

// Falls back to the first row for a kind not in the table.
const EventName& NameOf(EventKind kind) {
    for (const EventName& name : EventNames)
        if (name.kind == kind) return name;
    return EventNames[0];
}

struct Weighted {
    EventKind kind;
    uint32_t weight;
};

// The weights sum to 49, so a drawn step is, for example, a join 8 times in 49 and an uplink 10
// times in 49.
constexpr Weighted EventWeights[] = {
    {EventKind::Join, 8},          {EventKind::Uplink, 10},        {EventKind::Kill, 2},
    {EventKind::Start, 3},         {EventKind::Pause, 3},          {EventKind::Resume, 3},
    {EventKind::LinkDown, 2},      {EventKind::LinkWhole, 5},      {EventKind::LossToPrimary, 1},
    {EventKind::LossToSecondary, 1}, {EventKind::HalfLoss, 2},     {EventKind::SlowLink, 1},
    {EventKind::JitteryLink, 4},
    {EventKind::FailoverStart, 2}, {EventKind::FailoverStop, 2},
};

// Picks a number from 1 to the total and walks the rows, subtracting each weight. Example: pick 20
// passes join (8, leaving 12) and uplink (10, leaving 2), then stops at kill, whose weight is 2.
EventKind DrawKind(Draw& draw) {
    uint32_t total = 0;
    for (const Weighted& entry : EventWeights) total += entry.weight;
    uint64_t pick = draw(1, total);
    for (const Weighted& entry : EventWeights) {
        if (pick <= entry.weight) return entry.kind;
        pick -= entry.weight;
    }
    // Not reached while the pick is at most the total.
    return EventKind::Join;
}

// A share of the draws stalls a node around a device's frame, as a busy CPU,
// slow storage or a pause holds a gateway (in percent):
constexpr uint64_t PatternPercent = 30;

// A node stalls around a device's frame, one of three ways at random: it
// reads a join request that both gateways may hear 4.4 to 5.6 s late (past
// the first window's hand-over, often before the second's), it holds an
// uplink 0.8 to 6 s (a standby relays it late), or it stalls between
// planning a join accept and handing it over and resumes after the windows,
// half of the times less than a second after one window's air time (the
// accept is then handed over just too late, not found missed).
// The time of its last event.
uint64_t AddStall(Case& c, Draw& draw, uint64_t at, uint32_t node, uint32_t device) {
    const uint64_t way = draw(1, 3);
    if (way == 1) {
        // The join comes up to two heartbeat intervals after the pause, and the resume 4.4 to 5.6
        // s after the join.
        const uint64_t join = at + draw(0, 2 * c.heartbeatMs);
        c.events.push_back(Event{at, EventKind::Pause, node, 0});
        c.events.push_back(Event{join, EventKind::Join, node, device});
        c.events.push_back(Event{join + draw(4400, 5600), EventKind::Resume, node, 0});
    } else if (way == 2) {
        // The uplink comes within 0.3 s of the pause and waits 0.8 to 6 s in the socket.
        const uint64_t uplink = at + draw(0, 300);
        c.events.push_back(Event{at, EventKind::Pause, node, 0});
        c.events.push_back(Event{uplink, EventKind::Uplink, node, device});
        c.events.push_back(Event{uplink + draw(800, 6000), EventKind::Resume, node, 0});
    } else {
        c.events.push_back(Event{at, EventKind::Join, node, device});
        // The windows' air times lie 5 s and 6 s after the request.
        const uint64_t resume = draw(0, 1) == 0 ? draw(6000, 15000) : 1000 * draw(5, 6) + draw(1, 999);
        c.events.push_back(Event{at + draw(100, 4300), EventKind::Pause, node, 0});
        c.events.push_back(Event{at + resume, EventKind::Resume, node, 0});
    }
    // In each of the three ways the resume is pushed last and is the latest event, so the caller's
    // next step starts after the stall ends.
    return c.events.back().atMs;
}

}  // namespace

// Drops the node and the device for kinds whose row does not carry them, as Parse expects.
std::string Describe(const Event& event) {
    const EventName& name = NameOf(event.kind);
    std::string text = name.name;
    if (name.node) text += std::string(" ") + NodeName(event.node);
    if (name.device) text += " " + std::to_string(event.device);
    return text;
}

Case RandomCase(uint64_t seed) {
    std::mt19937_64 engine(seed);
    Draw draw = [&engine](uint64_t low, uint64_t high) {
        return std::uniform_int_distribution<uint64_t>(low, high)(engine);
    };
    Case c;
    // Whole seconds, from 10 to 60 s; the failover time is 1 s up to half of it. Example: a
    // heartbeat of 25000 ms gives 25000 / 2000 = 12, so 1 to 12 s.
    c.heartbeatMs = static_cast<uint32_t>(draw(10, 60) * 1000);
    c.failoverMs = static_cast<uint32_t>(draw(1, c.heartbeatMs / 2000) * 1000);
    // The simulation's own draws take the engine's next output, not `seed`, and the case stores
    // it, so its script replays without the seed that drew it.
    c.seed = engine();
    c.events.push_back(Event{0, EventKind::Start, Primary, 0});
    c.events.push_back(Event{draw(0, 2 * c.heartbeatMs), EventKind::Start, Secondary, 0});
    uint64_t at = c.events.back().atMs;
    const uint64_t count = draw(10, 40);
    for (uint64_t i = 0; i < count; ++i) {
        // Half of the steps come within 5 s of the last one, the others within two heartbeat
        // intervals.
        at += draw(1, 100) <= 50 ? draw(0, 5000) : draw(0, 2 * c.heartbeatMs);
        // Node and device are drawn before the kind, so every step uses the same draws; kinds that
        // ignore them still hold them, and Text leaves them out.
        const uint32_t node = static_cast<uint32_t>(draw(0, 1));
        const uint32_t device = static_cast<uint32_t>(draw(1, Devices::Count));
        const uint64_t pattern = draw(1, 100);
        // `count` counts steps, not events: a stall adds three events.
        if (pattern <= PatternPercent) {
            at = AddStall(c, draw, at, node, device);
            continue;
        }
        c.events.push_back(Event{at, DrawKind(draw), node, device});
    }
    // A stable sort keeps events of the same time in the order they were pushed. Example: a
    // stall's pause and a join drawn 0 ms after it stay in that order.
    std::stable_sort(c.events.begin(), c.events.end(),
                     [](const Event& a, const Event& b) { return a.atMs < b.atMs; });
    return c;
}

std::string Case::Text() const {
    std::ostringstream text;
    text << "heartbeat " << heartbeatMs << " failover " << failoverMs << " seed " << seed << "\n";
    for (const Event& event : events) {
        text << event.atMs << " " << Describe(event) << "\n";
    }
    return text.str();
}

bool Case::Parse(const std::string& text, Case& out, std::string& error) {
    std::istringstream lines(text);
    std::string line;
    // Resets `out` first; on failure it holds whatever was parsed before the bad line.
    out = Case();
    bool first = true;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word;
        // Blank lines are skipped anywhere, before the header too.
        if (!(words >> word)) continue;
        if (first) {
            std::string failover, seed;
            // Words after the seed on the first line are ignored.
            if (word != "heartbeat" || !(words >> out.heartbeatMs >> failover >> out.failoverMs >> seed >> out.seed) ||
                failover != "failover" || seed != "seed") {
                error = "first line: " + line;
                return false;
            }
            first = false;
            continue;
        }
        Event event;
        std::string kind;
        try {
            // Parses leading digits and throws when there are none, which is reported as a bad
            // time.
            event.atMs = std::stoull(word);
        } catch (const std::exception&) {
            error = "time: " + line;
            return false;
        }
        if (!(words >> kind)) {
            error = "event: " + line;
            return false;
        }
        const EventName* found = nullptr;
        for (const EventName& name : EventNames)
            if (kind == name.name) found = &name;
        if (found == nullptr) {
            error = "event: " + line;
            return false;
        }
        event.kind = found->kind;
        std::string node;
        // For a kind without a node word the node stays 0, the primary, whatever the line holds
        // after the name.
        if (found->node) {
            if (!(words >> node) || (node != "primary" && node != "secondary")) {
                error = "node: " + line;
                return false;
            }
            event.node = node == "primary" ? Primary : Secondary;
        }
        // The same range, 1 to Devices::Count, that RandomCase draws from.
        if (found->device && (!(words >> event.device) || event.device < 1 || event.device > Devices::Count)) {
            error = "device: " + line;
            return false;
        }
        out.events.push_back(event);
    }
    // A script with no header line fails; a header alone is a valid case with no events.
    if (first) {
        error = "empty script";
        return false;
    }
    // A hand-written script may list events out of order; events at the same time keep the order
    // of their lines.
    std::stable_sort(out.events.begin(), out.events.end(),
                     [](const Event& a, const Event& b) { return a.atMs < b.atMs; });
    return true;
}

// Counts are summed across runs, while the two shares keep only the largest of any run.
void Totals::Add(const Result& result) {
    ++runs_;
    simulatedMs_ += result.simulatedMs;
    const Statistics& run = result.statistics;
    sum_.events += run.events;
    sum_.lateFrames += run.lateFrames;
    sum_.uplinksSent += run.uplinksSent;
    sum_.uplinksPublished += run.uplinksPublished;
    sum_.uplinkCopiesExcused += run.uplinkCopiesExcused;
    sum_.devices.Add(run.devices);
    sum_.copies += run.copies;
    sum_.handOversInstalled += run.handOversInstalled;
    sum_.pullsInstalled += run.pullsInstalled;
    sum_.forcedTakeOvers += run.forcedTakeOvers;
    sum_.settledChecks += run.settledChecks;
    sum_.largestOverlapShare = std::max(sum_.largestOverlapShare, run.largestOverlapShare);
    sum_.largestGapShare = std::max(sum_.largestGapShare, run.largestGapShare);
    for (size_t forced = 0; forced < 2; ++forced) {
        sum_.lossyOverlaps[forced] += run.lossyOverlaps[forced];
        sum_.lossyOverlapsOverLimit[forced] += run.lossyOverlapsOverLimit[forced];
    }
}

std::string Totals::Text() const {
    char text[2048];
    // Simulated milliseconds are divided by 86400000 to give days; forced-failover stretches
    // (index 1) print before the others (index 0).
    std::snprintf(text, sizeof text,
                  "simulated: %.1f days in %llu runs, %llu events, %llu device frames read over 1 s late\n"
                  "%s"
                  "uplinks: %llu sent, %llu published; copies lost to the link, a node down or a session unknown "
                  "to the reader: %llu\n"
                  "databases copied for a transfer: %llu; installed: %llu hand-overs by the primary, %llu pulls "
                  "by the secondary\n"
                  "forced take-overs: %llu; settled checks: %llu\n"
                  "longest, as a share of its limit: both serving on a whole link %.0f %%, none serving %.0f %%\n"
                  "both serving under half loss: %llu stretches in forced failovers, %llu of them longer than a "
                  "heartbeat interval and 2 s; %llu stretches otherwise, %llu of them longer\n",
                  static_cast<double>(simulatedMs_) / 86400000.0, static_cast<unsigned long long>(runs_),
                  static_cast<unsigned long long>(sum_.events), static_cast<unsigned long long>(sum_.lateFrames),
                  sum_.devices.Text().c_str(), static_cast<unsigned long long>(sum_.uplinksSent),
                  static_cast<unsigned long long>(sum_.uplinksPublished),
                  static_cast<unsigned long long>(sum_.uplinkCopiesExcused), static_cast<unsigned long long>(sum_.copies),
                  static_cast<unsigned long long>(sum_.handOversInstalled),
                  static_cast<unsigned long long>(sum_.pullsInstalled),
                  static_cast<unsigned long long>(sum_.forcedTakeOvers),
                  static_cast<unsigned long long>(sum_.settledChecks), 100.0 * sum_.largestOverlapShare,
                  100.0 * sum_.largestGapShare, static_cast<unsigned long long>(sum_.lossyOverlaps[1]),
                  static_cast<unsigned long long>(sum_.lossyOverlapsOverLimit[1]),
                  static_cast<unsigned long long>(sum_.lossyOverlaps[0]),
                  static_cast<unsigned long long>(sum_.lossyOverlapsOverLimit[0]));
    return text;
}

}  // namespace PairSimulation
