#include "NetworkServer/StopFlag.h"

// Never destroyed: the signal handlers and the detached signal thread may set
// it until the process is gone.
StopSignal& StopFlag = *new StopSignal();

void StopSignal::store(bool stop) {
    set_.store(stop);
    if (stop)
        wake_.Signal();
    else
        wake_.Clear();
}

void StopSignal::Request() {
    requested_.store(true);
    if (!held_.load()) store(true);
}

void StopSignal::HoldRequests(bool hold) {
    if (hold) {
        requested_.store(false);
        held_.store(true);
        return;
    }
    held_.store(false);
    if (requested_.load()) store(true);
}
