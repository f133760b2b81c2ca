/*
 * Parses the given JSON text as the `lora` section, makes it the whole configuration document
 * under the configuration mutex, then builds a channel plan from that document and installs it.
 * The destructor uninstalls the plan first and then empties the document again.
 */
#include "PlanFixture.h"

#include <json/json.h>

#include <mutex>
#include <sstream>
#include <stdexcept>

#include "Lora/ChannelPlanFactory.h"
#include "Utilities/Configuration.h"

PlanFixture::PlanFixture(const std::string& lora) {
    Json::Value section;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream stream(lora);
    // A parse failure throws with the parser's message before the shared configuration is touched.
    if (!Json::parseFromStream(builder, stream, &section, &errors)) throw std::runtime_error(errors);
    std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
    // Replacing the whole document drops every section that earlier tests left behind.
    ConfigurationDocument() = Json::Value(Json::objectValue);
    ConfigurationDocument()["lora"] = section;
    std::unique_ptr<Lora::ChannelPlan> plan = Lora::BuildChannelPlan(ConfigurationDocument());
    if (!plan) throw std::runtime_error("no channel plan for " + lora);
    Lora::InstallChannelPlan(std::move(plan));
}

PlanFixture::~PlanFixture() {
    Lora::InstallChannelPlan(nullptr);
    std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
    ConfigurationDocument() = Json::Value(Json::objectValue);
}
