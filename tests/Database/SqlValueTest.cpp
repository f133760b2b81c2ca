/*
 * Checks that SqlValue::Decimal yields text equal to a default-formatted ostream's output.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "Database/SqlValue.h"

namespace {

TEST(SqlValueTest, DecimalIsTheTextOfADefaultStream) {
    // Default precision is six significant digits, so 1234567.0 becomes 1.23457e+06.
    for (double value : {869.5251, 868.1, 0.0, -7.5, 9.75, 123456.7, 1234567.0, 1e-7, -0.000123456789, 923.2}) {
        std::ostringstream stream;
        stream << value;
        const SqlValue decimal = SqlValue::Decimal(value);
        EXPECT_TRUE(decimal.IsText());
        EXPECT_EQ(decimal.Text(), stream.str()) << value;
    }
}

}  // namespace
