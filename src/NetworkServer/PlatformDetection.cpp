/*
 * Reads hardware-version and product-id texts from the platform I/O driver's sysfs tree and sets
 * process-wide platform flags from what they contain. DetectPlatform runs the gateway check before
 * the card check, because DetectCards reads a flag that DetectGateway sets. A file that cannot be
 * read gives an empty text, which matches none of the patterns.
 */
#include "NetworkServer/PlatformDetection.h"

#include <fstream>
#include <string>

#include "NetworkServer/ShellText.h"
#include "Utilities/PlatformFlags.h"
#include "Vdr/PlatformPaths.h"
#include "Vdr/System.h"

namespace {

const char* const SysfsRoot = "/sys/devices/platform/vdr-io";

// The first line of the file, without its line end; empty when unreadable.
std::string FirstLine(const std::string& relative) {
    std::ifstream in(PlatformPaths::Resolve(std::string(SysfsRoot) + relative));
    std::string line;
    // A failed open and an empty file both give the empty text.
    if (!in || !std::getline(in, line)) return std::string();
    // Drops a trailing carriage return so that the exact comparisons in DetectCards also match
    // files with CRLF line ends.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

bool IssueNamesBrivane() {
    std::string output;
    // Success is the pipeline's exit status 0, which grep gives only when some line matched.
    return VDR::System::cmd("cat " + ShellText::PlatformPath("/etc/issue") + " | grep 'Brivane'", output) == 0;
}

void DetectGateway(const std::string& hwVersion, const std::string& productId) {
    // The three version checks exclude one another; the issue file is only read for a version with
    // the five-character prefix that matches neither longer variant.
    if (Contains(hwVersion, "QUVAR3-BB"))
        PlatformFlags::GatewayVariantBaseBoard = true;
    else if (Contains(hwVersion, "QUVAR3-LORA16"))
        PlatformFlags::GatewayVariantLora16 = true;
    else if (hwVersion.compare(0, 5, "QUVAR") == 0 && IssueNamesBrivane())
        PlatformFlags::BrivanePlatform = true;

    // This check runs whatever the version checks found; back() is only reached once the
    // five-character prefix matched, so the text is not empty.
    if (productId.compare(0, 5, "PELNO") == 0 && productId.back() == 'A') PlatformFlags::BrivanePlatform = true;
}

void DetectCards(const std::string& hw1, const std::string& hw2, const std::string& product1,
                 const std::string& product2) {
    if (hw1 == "ZEMB-LORA-1.5" && hw2 == "ZEMB-LORA-1.5") {
        if ((Contains(product1, "868") && Contains(product2, "868")) ||
            (Contains(product1, "915") && Contains(product2, "915")))
            PlatformFlags::SecondCardChannels = true;
    } else if (hw1 == "ZEMB-LORA-2G4-0.0" && hw2 == "ZEMB-LORA-2G4-0.0") {
        PlatformFlags::SecondCardChannels = true;
    } else if (hw1 == "ZEMB-LORA-2.1") {
        // Only the first slot's version is looked at in this case.
        PlatformFlags::ArrayCard = true;
        PlatformFlags::SecondCardChannels = true;
    } else if (PlatformFlags::GatewayVariantLora16) {
        PlatformFlags::SecondCardChannels = true;
    }
}

}  // namespace

void DetectPlatform() {
    DetectGateway(FirstLine("/hw-version"), FirstLine("/product-id"));
    DetectCards(FirstLine("/lora/hw-version"), FirstLine("/lora-2/hw-version"), FirstLine("/lora/product-id"),
                FirstLine("/lora-2/product-id"));
}
