/*
 * Builds an application network from its database row, with credentials taken from the row's
 * options object, and holds all of them in one process-wide list. MemberFits checks a named
 * member's JSON type and UpdateMember applies it.
 */
#include "Device/ApplicationNetwork.h"

// The statement text is built once, from the row's Select text plus ";", and its pointer stays
// valid for the life of the process.
const char* ApplicationNetwork::SelectAll() {
    static const std::string statement = std::string(ApplicationNetworkRow::Select) + ";";
    return statement.c_str();
}

ApplicationNetworkRow ApplicationNetwork::ReadRow(ILoraDatabase& db, const std::string& uuid) {
    return db.GetApplicationNetwork(uuid);
}

ApplicationNetwork::ApplicationNetwork(const ApplicationNetworkRow& row)
    : ElementTemplate(row.app_net_uuid),
      id(row.id),
      app_net_id(row.app_net_id),
      app_net_uuid(row.app_net_uuid),
      eui(row.eui),
      url(row.url),
      created_at(row.created_at),
      updated_at(row.updated_at) {
    TakeCredentials(row.options);
}

// Options that are not an object are ignored. Only keys present overwrite a credential; absent
// keys leave the earlier value.
void ApplicationNetwork::TakeCredentials(const Json::Value& options) {
    if (!options.isObject()) return;
    if (options.isMember("api_key")) api_key = options["api_key"].asString();
    if (options.isMember("username")) username = options["username"].asString();
    if (options.isMember("password")) password = options["password"].asString();
}

// An unknown member name changes nothing.
void ApplicationNetwork::UpdateMember(const std::string& name, const Json::Value& value) {
    if (name == "eui") {
        eui.SetText(value.asString());
    } else if (name == "url") {
        url = value.asString();
    } else if (name == "options") {
        TakeCredentials(value);
    }
}

bool ApplicationNetwork::MemberFits(const std::string& name, const Json::Value& value) {
    if (name == "eui" || name == "url") return JsonValueFits<std::string>(value);
    // Only an options object is checked, credential by credential. Any other member name, and
    // options that are not an object, are accepted as fitting.
    if (name != "options" || !value.isObject()) return true;
    for (const char* credential : {"api_key", "username", "password"}) {
        if (value.isMember(credential) && !JsonValueFits<std::string>(value[credential])) return false;
    }
    return true;
}

ApplicationNetworkMemoryList& ApplicationNetworks() {
    static ApplicationNetworkMemoryList list;
    return list;
}
