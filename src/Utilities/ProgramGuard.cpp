/*
 * Makes the guard's decisions pure functions of what was seen and when, and carries a watcher's
 * orders and a guard's note as text. GuardStepAfterLook folds each look into a GuardWatch and
 * holds the rule back until OwnerLocksReleasedMs after the owner's end; it then asks
 * GuardRuleStep. WatcherArguments writes each option as "--name=value", then "--" and the watched
 * program's arguments. ReadWatcherOrders parses that list, without its first entry, back into
 * WatcherOrders. WriteGuardNote and ReadGuardNote do the same for a note's four space-separated
 * numbers.
 */
#include "Utilities/ProgramGuard.h"

#include <sys/wait.h>

#include <algorithm>
#include <ctime>
#include <sstream>

namespace {

// The watcher's options, each "--<name>=<value>"; the watched program's
// arguments follow "--".
const char* const OwnerOption = "--owner=";
const char* const ReportOption = "--report=";
const char* const CommandOption = "--command=";
const char* const AfterProgramEndedOption = "--after-program-ended-ms=";
const char* const WhileProgramRunsOption = "--while-program-runs-ms=";
const char* const NoteVariableOption = "--note-variable=";
const char* const PidFileOption = "--pid-file=";
const char* const ClaimOption = "--claim=";
const char* const StartOption = "--start=";
const char* const EndOfOptions = "--";

// The value of `argument` when it is the option `option`.
bool OptionValue(const std::string& argument, const char* option, std::string& value) {
    const std::string name(option);
    if (argument.compare(0, name.size(), name) != 0) return false;
    value = argument.substr(name.size());
    return true;
}

// A decimal number of at most `limit`.
bool ReadNumber(const std::string& text, uint64_t limit, uint64_t& number) {
    // More than 20 digits can never fit, since UINT64_MAX has 20, and the empty text is no number.
    if (text.empty() || text.size() > 20) return false;
    number = 0;
    for (const char digit : text) {
        if (digit < '0' || digit > '9') return false;
        const uint64_t value = static_cast<uint64_t>(digit - '0');
        // Refuses the digit when number * 10 + value would pass `limit`, tested without overflow.
        // With limit 2147483647, 214748364 followed by 7 passes, and 214748364 followed by 8 fails
        // because (2147483647 - 8) / 10 is 214748363.
        if (number > (limit - value) / 10U) return false;
        number = number * 10U + value;
    }
    return true;
}

bool ReadDescriptor(const std::string& text, int& descriptor) {
    uint64_t number = 0;
    if (!ReadNumber(text, 0x7FFFFFFFU, number)) return false;
    descriptor = static_cast<int>(number);
    return true;
}

// Takes one option into `orders`; false when it is none of the watcher's or
// its value is not one.
bool ReadOption(const std::string& argument, WatcherOrders& orders) {
    std::string value;
    uint64_t number = 0;
    ProgramGuard& guard = orders.guard;
    // A repeated single-valued option overwrites the earlier one; the owner pid must be positive.
    if (OptionValue(argument, OwnerOption, value)) {
        if (!ReadNumber(value, 0x7FFFFFFFU, number) || number == 0) return false;
        orders.owner = static_cast<pid_t>(number);
        return true;
    }
    if (OptionValue(argument, ReportOption, value)) return ReadDescriptor(value, orders.report);
    if (OptionValue(argument, CommandOption, value)) return ReadDescriptor(value, orders.command);
    if (OptionValue(argument, AfterProgramEndedOption, value))
        return ReadNumber(value, UINT64_MAX, guard.deadlines.afterProgramEndedMs);
    if (OptionValue(argument, WhileProgramRunsOption, value))
        return ReadNumber(value, UINT64_MAX, guard.deadlines.whileProgramRunsMs);
    // The name is stored before the check, and a name holding '=' is refused because an
    // environment variable's name cannot hold one.
    if (OptionValue(argument, NoteVariableOption, guard.noteVariable))
        return guard.noteVariable.find('=') == std::string::npos;
    if (OptionValue(argument, PidFileOption, guard.pidFile)) return true;
    if (OptionValue(argument, ClaimOption, value)) {
        guard.claimFiles.push_back(value);
        return true;
    }
    if (OptionValue(argument, StartOption, value)) {
        guard.program.push_back(value);
        return true;
    }
    return false;
}

}  // namespace

uint64_t WatcherClockMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000U + static_cast<uint64_t>(now.tv_nsec) / 1000000U;
}

// A program that a signal ended gets 128 plus the signal: SIGKILL, 9, gives 137.
int32_t ExitStatusOf(int waitStatus) {
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

GuardStep GuardRuleStep(const GuardDeadlines& deadlines, const GuardWatch& watch, uint64_t nowMs) {
    if (!watch.ownerEnded) return GuardStep::Wait;
    if (watch.claimed) return GuardStep::Leave;
    // The deadline runs from the later of the two ends. With the program ended at 5000, the owner
    // at 7000 and afterProgramEndedMs 3000, the step is StartProgram from 10000.
    if (watch.programEnded)
        return nowMs - std::max(watch.programEndedMs, watch.ownerEndedMs) >= deadlines.afterProgramEndedMs
                   ? GuardStep::StartProgram
                   : GuardStep::Wait;
    return nowMs - watch.ownerEndedMs >= deadlines.whileProgramRunsMs ? GuardStep::StartProgram : GuardStep::Wait;
}

GuardStep GuardStepAfterLook(GuardWatch& watch, const GuardLook& look, const GuardDeadlines& deadlines,
                             uint64_t nowMs) {
    // Only the first sighting of the program's end is kept, with its status and time.
    if (look.programEnded && !watch.programEnded) {
        watch.programEnded = true;
        watch.status = look.status;
        watch.programEndedMs = nowMs;
    }
    if (look.ownerEnded && !watch.ownerEnded) {
        // An owner whose pipe closed without it ever asking ends the watch at once.
        if (!look.asked) return GuardStep::Leave;
        watch.ownerEnded = true;
        watch.ownerEndedMs = nowMs;
    }
    // With the owner ended at 10000, looks before 12000 give Wait without reading `claimed`. From
    // then on, the claim is taken fresh from each look and not kept from earlier ones.
    if (!watch.ownerEnded || nowMs - watch.ownerEndedMs < OwnerLocksReleasedMs) return GuardStep::Wait;
    watch.claimed = look.claimed;
    return GuardRuleStep(deadlines, watch, nowMs);
}

std::vector<std::string> WatcherArguments(const WatcherOrders& orders) {
    const ProgramGuard& guard = orders.guard;
    // Every field is written, empty ones too, so the list has a fixed head. watcherProgram goes
    // only in the first place and is not read back by ReadWatcherOrders.
    std::vector<std::string> arguments{
        guard.watcherProgram,
        OwnerOption + std::to_string(orders.owner),
        ReportOption + std::to_string(orders.report),
        CommandOption + std::to_string(orders.command),
        AfterProgramEndedOption + std::to_string(guard.deadlines.afterProgramEndedMs),
        WhileProgramRunsOption + std::to_string(guard.deadlines.whileProgramRunsMs),
        NoteVariableOption + guard.noteVariable,
        PidFileOption + guard.pidFile,
    };
    for (const std::string& file : guard.claimFiles) arguments.push_back(ClaimOption + file);
    for (const std::string& argument : guard.program) arguments.push_back(StartOption + argument);
    arguments.push_back(EndOfOptions);
    arguments.insert(arguments.end(), orders.watched.begin(), orders.watched.end());
    return arguments;
}

bool ReadWatcherOrders(const std::vector<std::string>& arguments, WatcherOrders& orders, std::string& problem) {
    // Starts from the defaults, so deadlines left out read as 0 and descriptors as -1.
    orders = WatcherOrders();
    size_t at = 0;
    for (; at < arguments.size() && arguments[at] != EndOfOptions; ++at)
        if (!ReadOption(arguments[at], orders)) {
            problem = "not an option of the watcher: " + arguments[at];
            return false;
        }
    // This holds both when "--" is missing (at equals the size) and when nothing follows it.
    if (at + 1 >= arguments.size()) {
        problem = "no program to watch after \"--\"";
        return false;
    }
    if (orders.owner == 0 || orders.report < 0 || orders.command < 0) {
        problem = "the owner, the report and the command descriptors are needed";
        return false;
    }
    orders.watched.assign(arguments.begin() + static_cast<std::ptrdiff_t>(at + 1), arguments.end());
    return true;
}

std::string WriteGuardNote(const GuardWatch& watch, uint64_t nowMs) {
    // An unknown status is kept only for an ended program; any other negative status is written as
    // 0.
    const int32_t status = watch.programEnded && watch.status == UnknownStatus ? UnknownStatus
                           : watch.status < 0                                 ? 0
                                                                              : watch.status;
    // Four fields: "1 137 4000 9000" is a program ended by signal 9, with the program ended 4000
    // ms and the owner 9000 ms before nowMs.
    return std::to_string(watch.programEnded ? 1 : 0) + " " + std::to_string(status) +
           " " + std::to_string(watch.programEnded ? nowMs - watch.programEndedMs : 0) + " " +
           std::to_string(nowMs - watch.ownerEndedMs);
}

bool ReadGuardNote(const std::string& text, GuardNote& note) {
    std::istringstream fields(text);
    uint32_t ended = 2;
    int32_t status = -1;
    uint64_t programEndedAgoMs = 0;
    uint64_t ownerEndedAgoMs = 0;
    std::string rest;
    // A fifth token, an ended flag above 1, or a status below UnknownStatus refuses the note;
    // trailing white space alone is allowed.
    if (!(fields >> ended >> status >> programEndedAgoMs >> ownerEndedAgoMs) || ended > 1 ||
        status < UnknownStatus || (fields >> rest))
        return false;
    note.programEnded = ended == 1;
    note.status = status;
    note.programEndedAgoMs = programEndedAgoMs;
    note.ownerEndedAgoMs = ownerEndedAgoMs;
    return true;
}
