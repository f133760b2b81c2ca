/*
 * Quotes text for the shell by closing and reopening the quotes around each single quote inside;
 * platform paths are resolved first.
 */
#include "NetworkServer/ShellText.h"

#include "Vdr/PlatformPaths.h"

namespace ShellText {

std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        // Example: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += "'";
    return quoted;
}

std::string PlatformPath(const std::string& absolute) { return Quote(PlatformPaths::Resolve(absolute)); }

}  // namespace ShellText
