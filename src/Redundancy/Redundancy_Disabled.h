#pragma once
// The role of a node without a pair: always active, never paired, one state
// that no transition leaves; no machine and no link.

#include "Redundancy/Redundancy.h"

class Redundancy_Disabled : public Redundancy {
public:
    Redundancy_Disabled();
};
