/*
 * Defines the five flags, each false at load. Reset sets every one back to false so that a test
 * can run detection again.
 */
#include "Utilities/PlatformFlags.h"

namespace PlatformFlags {

bool GatewayVariantBaseBoard = false;
bool GatewayVariantLora16 = false;
bool BrivanePlatform = false;
bool ArrayCard = false;
bool SecondCardChannels = false;

void Reset() {
    GatewayVariantBaseBoard = false;
    GatewayVariantLora16 = false;
    BrivanePlatform = false;
    ArrayCard = false;
    SecondCardChannels = false;
}

}  // namespace PlatformFlags
