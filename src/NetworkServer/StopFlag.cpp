#include "NetworkServer/StopFlag.h"

StopSignal StopFlag;

void StopSignal::store(bool stop) {
    set_.store(stop);
    if (stop)
        wake_.Signal();
    else
        wake_.Clear();
}
