#include "NetworkServer/StopFlag.h"

std::atomic<bool> StopFlag{false};
