#pragma once
// The one place where fixed platform paths (/sys/devices/platform/vdr-io, /etc,
// /opt/lora, /var, /home/root, /tmp, ...) are resolved.
//
// In production the root is empty and every path is used as written. Tests (or
// a run outside a gateway) point the root at a folder that mirrors the tree,
// either with SetRoot() or with the environment variable NIMBRA_PLATFORM_ROOT,
// read once at the first call.

#include <string>

namespace PlatformPaths {

// `absolute` (starting with "/") under the current root.
std::string Resolve(const std::string& absolute);

// Replaces the root; an empty text restores the real file system.
void SetRoot(const std::string& root);
std::string Root();

}  // namespace PlatformPaths
