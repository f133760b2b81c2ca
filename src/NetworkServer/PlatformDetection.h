#pragma once
// Platform detection: reads the gateway's and the two card slots' hardware
// versions and product ids from the platform I/O driver's sysfs tree
// (/sys/devices/platform/vdr-io, through PlatformPaths) and sets the platform
// flags (Utilities/PlatformFlags.h). A file that cannot be read counts as the
// empty text; nothing is logged. Called once, first thing at start-up.

void DetectPlatform();
