// What a nesting level of outside JSON costs in stack on the roads that read
// it, and what the console's eight nested include files cost: each road runs
// on a thread whose stack is filled with a pattern first, and the bytes of it
// overwritten are what the road used. Prints the bytes per level (between 4
// levels and JsonNestingLimit) and the bytes used at the limit, less what a
// thread that does nothing takes (its thread-local storage lies there too).
//
//   nimbra_json_stack

#include <pthread.h>
#include <unistd.h>

#include <json/json.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>

#include "Clients/OrrinClient.h"
#include "Console/CommandParser.h"
#include "Gateway/JsonReceive.h"
#include "Support/NestedJson.h"
#include "Utilities/JsonText.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

namespace {

constexpr size_t StackBytes = 1024 * 1024;
constexpr uint8_t Pattern = 0xA5;
constexpr uint32_t Shallow = 4;

// The bytes of a fresh thread's stack that `road` used.
size_t StackUsed(const std::function<void()>& road) {
    void* stack = nullptr;
    if (posix_memalign(&stack, static_cast<size_t>(sysconf(_SC_PAGESIZE)), StackBytes) != 0) std::abort();
    std::memset(stack, Pattern, StackBytes);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, stack, StackBytes);
    pthread_t thread;
    auto run = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    if (pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&road)) != 0) std::abort();
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    const auto* bytes = static_cast<const uint8_t*>(stack);
    size_t untouched = 0;
    while (untouched < StackBytes && bytes[untouched] == Pattern) ++untouched;
    std::free(stack);
    return StackBytes - untouched;
}

Json::Value Parsed(uint32_t levels) {
    Json::Value value;
    ReadJsonText(NestedJson(levels), value);
    return value;
}

// Writes the eight include files whose last runs `command`; the include line.
std::string EightIncludes(const std::string& folder, const std::string& command) {
    std::string line = command;
    for (int level = 0; level < 8; ++level) {
        const std::string file = folder + "/include-" + std::to_string(level) + ".txt";
        FILE* out = std::fopen(file.c_str(), "w");
        if (out == nullptr) std::abort();
        std::fprintf(out, "%s\n", line.c_str());
        std::fclose(out);
        line = "include " + file;
    }
    return line;
}

struct Road {
    const char* name;
    // The stack the road takes on a text or value nested `levels` deep.
    std::function<size_t(uint32_t levels)> used;
};

// A road that works on a parsed value: the value is parsed beforehand, and
// only `work` runs on the measured thread.
Road OnParsedValue(const char* name, void (*work)(const Json::Value& value)) {
    return {name, [work](uint32_t levels) {
                const Json::Value value = Parsed(levels);
                return StackUsed([&value, work] { work(value); });
            }};
}

}  // namespace

int main() {
    // TRACE, so that the cloud answer's masked log text is made; printed nowhere.
    VDR::Logger::setup(VDR::Logger::PRINT_NONE);
    VDR::Logger::setPrintLevel(VDR::Logger::TRACE_LEVEL);
    char folder[] = "/tmp/nimbra-json-stack-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    sockaddr_in sender{};
    const Road roads[] = {
        {"parse (jsoncpp reader) and free",
         [](uint32_t levels) { return StackUsed([levels] { Parsed(levels); }); }},
        OnParsedValue("copy of a parsed value", [](const Json::Value& value) { Json::Value copy(value); }),
        OnParsedValue("compact writer", [](const Json::Value& value) { Json::FastWriter().write(value); }),
        OnParsedValue("indented writer", [](const Json::Value& value) { Json::StyledWriter().write(value); }),
        OnParsedValue("stream writer (text listings)",
                      [](const Json::Value& value) {
                          std::ostringstream out;
                          Json::StyledStreamWriter().write(out, value);
                      }),
        {"cloud answer (parse, masked log text)",
         [](uint32_t levels) {
             const std::string message = "{\"path\":\"m1/x\",\"result\":" + NestedJson(levels - 1) + "}";
             return StackUsed([&message] { OrrinClient::HandleMessage("lora/orrin", message); });
         }},
        {"forwarder body (iterative parse, element text)",
         [&sender](uint32_t levels) {
             const std::string body = "{\"rxpk\":[{\"x\":" + NestedJson(levels - 3) + "}]}";
             return StackUsed([&body, &sender] { JSON::Receive::ParsePushData(body, sender, 1, MonotonicMs()); });
         }},
    };
    const size_t idle = StackUsed([] {});
    std::printf("%-48s %16s %18s\n", "road", "bytes per level", "bytes at the limit");
    for (const Road& road : roads) {
        // The first run binds the library functions it calls, on its stack.
        road.used(Shallow);
        const size_t shallow = road.used(Shallow);
        const size_t deepest = road.used(JsonNestingLimit);
        const int64_t perLevel = (static_cast<int64_t>(deepest) - static_cast<int64_t>(shallow)) /
                                 static_cast<int64_t>(JsonNestingLimit - Shallow);
        std::printf("%-48s %16lld %18zu\n", road.name, static_cast<long long>(perLevel), deepest - idle);
    }
    const std::string command =
        "device update {\"deveui\":\"0e5a3c000000e19c\",\"x\":" + NestedJson(JsonNestingLimit - 1) + "}";
    const std::string included = EightIncludes(folder, command);
    std::fflush(stdout);
    const int kept = dup(STDOUT_FILENO);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    StackUsed([&included] { CommandParser().ExecuteLine(included); });
    const size_t direct = StackUsed([&command] { CommandParser().ExecuteLine(command); });
    const size_t throughIncludes = StackUsed([&included] { CommandParser().ExecuteLine(included); });
    std::fflush(stdout);
    dup2(kept, STDOUT_FILENO);
    std::printf("%-48s %16s %18zu\n", "console command at the limit", "", direct - idle);
    std::printf("%-48s %16s %18zu\n", "the same from the eighth include file", "", throughIncludes - idle);
    std::printf("%-48s %16zu\n", "one include level", (throughIncludes - direct) / 8);
    for (int level = 0; level < 8; ++level)
        unlink((std::string(folder) + "/include-" + std::to_string(level) + ".txt").c_str());
    rmdir(folder);
    return 0;
}
