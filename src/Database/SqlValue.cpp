#include "Database/SqlValue.h"

#include <sstream>

SqlValue SqlValue::Decimal(double value) {
    std::ostringstream text;
    text << value;
    return SqlValue(text.str());
}
