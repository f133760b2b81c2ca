#pragma once
// SQLite's 'now' (date and time functions, the schema's creation dates) read
// from the clock seam. SQLite's own file system reads the C library's
// gettimeofday, whose 32-bit time_t in the target's SQLite library ends in
// January 2038.

namespace SqliteClock {

// Makes the default SQLite file system a copy of the system one whose current
// time is Clock::Realtime(). Connections opened before keep the old one.
// Thread-safe; calls after the first do nothing.
void Install();

}  // namespace SqliteClock
