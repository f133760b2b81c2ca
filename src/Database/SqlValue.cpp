#include "Database/SqlValue.h"

#include <cstdio>

SqlValue SqlValue::Decimal(double value) {
    // What a default stream writes (six significant digits), without the
    // stream: its construction cost more than the packet record's other values.
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return SqlValue(std::string(text));
}
