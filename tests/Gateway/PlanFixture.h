#pragma once
// Puts a `lora` section into the configuration document and installs the
// channel plan built from it; both are taken away again at the end.

#include <string>

class PlanFixture {
public:
    // `lora`: the JSON text of the `lora` section.
    explicit PlanFixture(const std::string& lora);
    ~PlanFixture();
    PlanFixture(const PlanFixture&) = delete;
    PlanFixture& operator=(const PlanFixture&) = delete;
};
