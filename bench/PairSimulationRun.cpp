// The long run of the pair's simulation: many more seeded sequences than the
// test in CI, with what they exercised and how long they took. A failing
// seed is printed with its case, so that it can become a fixed case of
// tests/Redundancy/PairSimulationTest.cpp.
//
//   nimbra_pair_simulation [--sequences N] [--first SEED] [--stop-at-first-failure]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Redundancy/PairSimulation.h"

namespace {

// By default 100000 sequences from seed 1. Without the stop flag every sequence runs, whatever
// fails.
struct Options {
    uint64_t sequences = 100000;
    uint64_t first = 1;
    bool stopAtFirstFailure = false;
};

// Every option but the flag takes the next argument as a decimal number. A missing value, "7x" or
// an unknown name returns false.
bool ReadOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--stop-at-first-failure") {
            options.stopAtFirstFailure = true;
            continue;
        }
        // Checked before `++i`, so a trailing option without its value is refused instead of
        // reading past argv.
        if (i + 1 >= argc) return false;
        char* end = nullptr;
        const unsigned long long value = std::strtoull(argv[++i], &end, 10);
        if (end == nullptr || *end != '\0') return false;
        if (option == "--sequences")
            options.sequences = value;
        else if (option == "--first")
            options.first = value;
        else
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ReadOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--sequences N] [--first SEED] [--stop-at-first-failure]\n", argv[0]);
        return 2;
    }
    PairSimulation::Totals totals;
    uint64_t failures = 0;
    const auto started = std::chrono::steady_clock::now();
    uint64_t run = 0;
    // Seed and count move together: with --first 5 --sequences 3 the seeds are 5, 6 and 7.
    for (uint64_t seed = options.first; run < options.sequences; ++seed, ++run) {
        const PairSimulation::Case simulationCase = PairSimulation::RandomCase(seed);
        const PairSimulation::Result result = PairSimulation::Run(simulationCase);
        totals.Add(result);
        if (result.passed) continue;
        ++failures;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // `run` does not yet count this sequence, hence `+ 1`.
        std::printf("seed %llu failed after %llu sequences, %.3f s: %s\n", static_cast<unsigned long long>(seed),
                    static_cast<unsigned long long>(run + 1), seconds, result.failure.c_str());
        // Only the first failure prints its case and trace; later ones print one line each.
        if (failures == 1) std::printf("%s--- last steps ---\n%s", simulationCase.Text().c_str(), result.trace.c_str());
        if (options.stopAtFirstFailure) {
            // `break` skips the loop's increment, so the failing sequence is counted here for the
            // summary.
            ++run;
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The rate is 0 when no time was measured, instead of dividing by zero.
    std::printf("%llu sequences, %llu failed, %.1f s (%.0f sequences/s)\n", static_cast<unsigned long long>(run),
                static_cast<unsigned long long>(failures), seconds, seconds > 0 ? run / seconds : 0.0);
    std::printf("%s", totals.Text().c_str());
    // Exit code 1 on any failure; usage errors already returned 2.
    return failures == 0 ? 0 : 1;
}
