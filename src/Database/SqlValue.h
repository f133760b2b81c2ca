#pragma once
// One value bound to a '?' parameter of an SQL statement. Every value that can
// come from outside the server reaches SQLite this way, never inside the SQL
// text. A value is null, a 64-bit integer, a double or a text.

#include <cstdint>
#include <string>
#include <vector>

class SqlValue {
public:
    enum class Type { Null, Integer, Real, Text };

    SqlValue() = default;  // SQL NULL
    SqlValue(int32_t value) : type_(Type::Integer), integer_(value) {}
    SqlValue(uint32_t value) : type_(Type::Integer), integer_(value) {}
    SqlValue(int64_t value) : type_(Type::Integer), integer_(value) {}
    SqlValue(double value) : type_(Type::Real), real_(value) {}
    SqlValue(std::string value) : type_(Type::Text), text_(std::move(value)) {}
    SqlValue(const char* value) : type_(Type::Text), text_(value) {}

    static SqlValue Null() { return SqlValue(); }

    // A number as the text a default-formatted output stream writes (six
    // significant digits, "%g"). Bound as text, SQLite turns it into a number
    // by the column's affinity exactly as it would read the same literal.
    static SqlValue Decimal(double value);

    Type type() const { return type_; }
    bool IsNull() const { return type_ == Type::Null; }
    bool IsInteger() const { return type_ == Type::Integer; }
    bool IsReal() const { return type_ == Type::Real; }
    bool IsText() const { return type_ == Type::Text; }

    int64_t Integer() const { return integer_; }
    double Real() const { return real_; }
    const std::string& Text() const { return text_; }

private:
    Type type_ = Type::Null;
    int64_t integer_ = 0;
    double real_ = 0;
    std::string text_;
};

using SqlParams = std::vector<SqlValue>;
