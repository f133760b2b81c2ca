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
