#pragma once
// The one seam through which the server reads time: the monotonic clock (all
// intervals, time-outs and receive windows) and the real-time clock (UTC dates,
// GPS time). Production reads the system clocks; tests install a Source they
// control. Install() before the threads that read time start.

#include <ctime>

namespace Clock {

class Source {
public:
    virtual ~Source() = default;
    virtual timespec Monotonic() const = 0;
    virtual timespec Realtime() const = 0;
};

// Makes `source` the clock of the process; nullptr restores the system clocks.
// The caller keeps `source` alive while it is installed.
void Install(const Source* source);

timespec Monotonic();
timespec Realtime();

}  // namespace Clock
