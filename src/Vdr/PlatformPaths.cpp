/*
 * Holds one root prefix behind a mutex: Resolve() puts it in front of a path, SetRoot() replaces
 * it and Root() reads it.
 */
#include "Vdr/PlatformPaths.h"

#include <cstdlib>
#include <mutex>

namespace PlatformPaths {
namespace {

std::mutex& RootMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& RootText() {
    // This runs once, at the first call of any of the three functions. Trailing slashes are
    // stripped, so a root of "/x/" and "/etc" resolve to "/x/etc".
    static std::string root = [] {
        const char* env = std::getenv("NIMBRA_PLATFORM_ROOT");
        std::string value = env ? env : "";
        while (!value.empty() && value.back() == '/') value.pop_back();
        return value;
    }();
    return root;
}

}  // namespace

std::string Resolve(const std::string& absolute) {
    std::lock_guard<std::mutex> guard(RootMutex());
    // This is plain concatenation: with an empty root, "/etc" stays "/etc".
    return RootText() + absolute;
}

void SetRoot(const std::string& root) {
    std::lock_guard<std::mutex> guard(RootMutex());
    std::string value = root;
    while (!value.empty() && value.back() == '/') value.pop_back();
    RootText() = value;
}

std::string Root() {
    std::lock_guard<std::mutex> guard(RootMutex());
    return RootText();
}

}  // namespace PlatformPaths
