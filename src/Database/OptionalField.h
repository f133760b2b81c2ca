#pragma once
// An optional member of a profile, policy or row record: the value, whether a
// value was ever stored (`assigned`, never cleared) and whether the member is
// not set (`null`). Readers test `null` only.

#include <cstdint>

template <typename T>
struct OptionalField {
    T value{};
    uint8_t assigned = 0;
    uint8_t null = 1;

    bool IsSet() const { return null == 0; }
    void Set(T newValue) {
        value = newValue;
        assigned = 1;
        null = 0;
    }
    // Marks the member not set; the value and `assigned` stay.
    void Clear() { null = 1; }
};
