/*
 * Holds the network server's version text as a compile-time constant.
 */
#pragma once

namespace NetworkServer {

constexpr const char* VersionText = "2.5.1";

}  // namespace NetworkServer
