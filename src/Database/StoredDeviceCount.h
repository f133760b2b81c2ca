#pragma once
// How many devices a disk file holds with a session (the devices the server
// keeps in its device list), read before the file is loaded: start-up weighs
// the memory they take against the memory it has.

#include <cstdint>
#include <string>

// The rows of the sessions table of the disk file at `diskPath`, read without
// writing it (a read-only connection of its own); -1 when they cannot be read
// so: no file, no such table, a damaged file.
int64_t StoredDeviceCount(const std::string& diskPath);
