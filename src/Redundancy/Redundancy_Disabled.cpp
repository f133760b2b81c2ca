/*
 * Names the role "disabled" and gives it no pair role (std::nullopt).
 */
#include "Redundancy/Redundancy_Disabled.h"

Redundancy_Disabled::Redundancy_Disabled() : Redundancy("disabled", std::nullopt) {}
