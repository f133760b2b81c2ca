#pragma once
// One value bound to a '?' parameter of an SQL statement. Every value that can
// come from outside the server reaches SQLite this way, never inside the SQL
// text. A value is null, a 64-bit integer, a double or a text.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

class SqlValue {
public:
    SqlValue() = default;  // SQL NULL
    SqlValue(int32_t value) : value_(static_cast<int64_t>(value)) {}
    SqlValue(uint32_t value) : value_(static_cast<int64_t>(value)) {}
    SqlValue(int64_t value) : value_(value) {}
    SqlValue(double value) : value_(value) {}
    SqlValue(std::string value) : value_(std::move(value)) {}
    SqlValue(const char* value) : value_(std::string(value)) {}

    static SqlValue Null() { return SqlValue(); }

    // A number as the text a default-formatted output stream writes (six
    // significant digits, "%g"). Bound as text, SQLite turns it into a number
    // by the column's affinity exactly as it would read the same literal.
    static SqlValue Decimal(double value);

    bool IsNull() const { return std::holds_alternative<std::monostate>(value_); }
    bool IsInteger() const { return std::holds_alternative<int64_t>(value_); }
    bool IsReal() const { return std::holds_alternative<double>(value_); }
    bool IsText() const { return std::holds_alternative<std::string>(value_); }

    int64_t Integer() const { return std::get<int64_t>(value_); }
    double Real() const { return std::get<double>(value_); }
    const std::string& Text() const { return std::get<std::string>(value_); }

private:
    std::variant<std::monostate, int64_t, double, std::string> value_;
};

using SqlParams = std::vector<SqlValue>;
