// What reading a join server's answer of many JSON values costs on the
// thread of the join: jsoncpp's parse (as the server reads outside JSON, with
// its nesting limit), the copy with the session keys masked that the join
// report keeps, and the report's text; with the resident set they add. It
// needs nothing but jsoncpp, so that it also runs on the 32-bit target or
// under qemu-arm (bench/README.md, "Join server answers").
//
//     nimbra_json_answer_cost [values...]

#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

long ResidentKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

Json::Value Masked(const Json::Value& value) {
    Json::Value copy = value;
    if (copy.isObject()) {
        for (const std::string& name : copy.getMemberNames())
            copy[name] = name == "AESKey" ? Json::Value("********") : Masked(copy[name]);
    } else if (copy.isArray()) {
        for (Json::ArrayIndex i = 0; i < copy.size(); ++i) copy[i] = Masked(copy[i]);
    }
    return copy;
}

double Ms(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// A refused join answer holding `numbers` numbers of seven digits.
void Measure(long numbers) {
    std::string text = "{\"Result\":{\"ResultCode\":\"UnknownDevEUI\"},\"x\":[1234567";
    for (long i = 1; i < numbers; ++i) text += ",1234567";
    text += "]}";
    const long before = ResidentKb();
    const auto start = std::chrono::steady_clock::now();
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = 17;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value answer;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &answer, &errors)) {
        std::printf("not parsed: %s\n", errors.c_str());
        return;
    }
    const auto parsed = std::chrono::steady_clock::now();
    Json::Value report;
    report["response"] = Masked(answer);
    Json::FastWriter writer;
    const std::string kept = writer.write(report);
    const auto reported = std::chrono::steady_clock::now();
    std::printf("%ld numbers, %zu bytes: parse %.1f ms, masked copy and report text %.1f ms, resident +%ld kB\n",
                numbers, text.size(), Ms(parsed - start), Ms(reported - parsed), ResidentKb() - before);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        for (long numbers : {4090L, 131000L}) Measure(numbers);
    } else {
        for (int i = 1; i < argc; ++i) Measure(std::atol(argv[i]));
    }
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    return 0;
}
