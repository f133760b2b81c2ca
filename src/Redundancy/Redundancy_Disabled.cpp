#include "Redundancy/Redundancy_Disabled.h"

namespace {

constexpr RedundancyState Only = RedundancyState::Disabled;

}  // namespace

Redundancy_Disabled::Redundancy_Disabled() : Redundancy("disabled", {Only, Only, Only, Only, Only}) {
    SetMachineInfoFlag(true);
}
