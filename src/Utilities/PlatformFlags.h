#pragma once
// The five platform flags that start-up's platform detection sets from the
// gateway's sysfs tree. All are false at load and only ever become true, once,
// on the main thread before any worker thread starts; later readers read them
// without a lock.

namespace PlatformFlags {

// The gateway hardware version names the base-board variant (QUVAR3-BB).
extern bool GatewayVariantBaseBoard;
// The gateway hardware version names the 16-channel variant (QUVAR3-LORA16).
extern bool GatewayVariantLora16;
// The gateway runs the Brivane firmware.
extern bool BrivanePlatform;
// Card 1 is the geolocation array card (ZEMB-LORA-2.1).
extern bool ArrayCard;
// The channel plans use a second set of channels (two matching cards or
// 16-channel hardware).
extern bool SecondCardChannels;

// Back to all false (tests).
void Reset();

}  // namespace PlatformFlags
