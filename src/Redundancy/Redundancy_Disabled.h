#pragma once
// The role of a node without a pair: always active, never paired, one state
// that no transition leaves.

#include "Redundancy/Redundancy.h"

class Redundancy_Disabled : public Redundancy {
public:
    Redundancy_Disabled();

    bool IsEnabled() const override { return false; }
    bool IsInit() const override { return false; }
    bool IsHold() const override { return false; }
    bool IsForcedFailover() const override { return false; }
};
