/*
 * Applies the remote-management object of a check-in answer by starting the management tool in the
 * background. Apply acts only on the flagged platform with the `network` section's `orrinKivrel`
 * true. It reads the current account key and server name from the local API through shell commands
 * and compares them with the answer's values, after stripping the scheme from the server name.
 */
#include "Clients/RemoteManagement.h"

#include <vector>

#include "Lora/ConfigurationValue.h"
#include "Utilities/BackgroundProgram.h"
#include "Utilities/Configuration.h"
#include "Utilities/PlatformFlags.h"
#include "Vdr/Text.h"
#include "Vdr/Logger.h"
#include "Vdr/System.h"

namespace RemoteManagement {
namespace {

const char* const ManagementTool = "morvath";
const char* const ReadAccountKey = "curl 127.0.0.1/api/remoteManagement/accountKey | parvex --jsobj --path result";
const char* const ReadServerName = "curl 127.0.0.1/api/remoteManagement/serverName | parvex --jsobj --path result";

std::string CurrentSetting(const char* command) {
    std::string output;
    VDR::System::cmd(command, output);
    return VDR::Text::trim(output);
}

void RunManagementTool(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{ManagementTool};
    command.insert(command.end(), arguments.begin(), arguments.end());
    if (!StartBackgroundProgram(command)) LOG_ERROR("Unable to start %s", ManagementTool);
}

bool IsText(const Json::Value& object, const char* name) { return object[name].isString(); }

}  // namespace

std::string WithoutHttpsScheme(std::string serverName) {
    const std::string scheme = "https://";
    for (size_t at = serverName.find(scheme); at != std::string::npos; at = serverName.find(scheme, at))
        serverName.erase(at, scheme.size());
    return serverName;
}

void Apply(const Json::Value& kivrel) {
    if (!kivrel.isObject() || !PlatformFlags::BrivanePlatform ||
        !Lora::IsTrue(Lora::ConfigurationValue(ConfigurationDocument(), "network", "orrinKivrel")))
        return;
    const Json::Value& enabled = kivrel["enabled"];
    // A non-boolean "enabled" runs the tool with "false" alone, before any other member is
    // checked.
    if (!enabled.isBool()) {
        RunManagementTool({"false"});
        return;
    }
    if (!IsText(kivrel, "account_key") || !IsText(kivrel, "server_name") || !IsText(kivrel, "app_store_url")) {
        LOG_INFO("Invalid Kivrel key or server name");
        return;
    }
    const std::string accountKey = kivrel["account_key"].asString();
    const std::string serverName = WithoutHttpsScheme(kivrel["server_name"].asString());
    const std::string currentKey = CurrentSetting(ReadAccountKey);
    const std::string currentServer = CurrentSetting(ReadServerName);
    // When both already match, the tool is not started.
    if (currentKey == accountKey && currentServer == serverName) {
        LOG_INFO("Remote management is configured with correct settings");
        return;
    }
    // The tool's arguments are, in order, the enabled flag as text, the key, the bare server name
    // and the app store URL.
    RunManagementTool({enabled.asBool() ? "true" : "false", accountKey, serverName, kivrel["app_store_url"].asString()});
}

}  // namespace RemoteManagement
