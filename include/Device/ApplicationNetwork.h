#pragma once
// An application network: an outside application server (EUI, URL and its
// credentials). Kept in the process-wide ApplicationNetworks() list, keyed by
// its `app_net_uuid` text; the console and the cloud check-in read it.
//
// Members are guarded by the record's own mutex (lock()/unlock()). The
// credentials are secrets: never log them.

#include <json/json.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "Database/PolicyRows.h"
#include "Device/RecordMemoryList.h"
#include "Lora/EUI.h"
#include "Utilities/BinarySearchVector.h"

class ApplicationNetwork : public BinarySearchVector::ElementTemplate<std::string> {
public:
    using Row = ApplicationNetworkRow;
    static constexpr const char* IdKey = "app_net_uuid";
    static const char* SelectAll();
    static Row ReadRow(ILoraDatabase& db, const std::string& uuid);

    // The key is the row's `app_net_uuid`; the credentials are taken from the
    // row's `options` object when it is one.
    explicit ApplicationNetwork(const ApplicationNetworkRow& row);

    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

    // JSON keys: "eui" (hex text), "url" (text), "options" (an object whose
    // "api_key", "username" and "password" replace the members of those
    // names; anything else is ignored). Other names are ignored. The caller
    // holds the record's mutex.
    void UpdateMember(const std::string& name, const Json::Value& value);
    // Whether UpdateMember takes `value` for `name` without a conversion
    // error: "eui", "url" and the credentials of an "options" object must not
    // be arrays or objects. Other names fit.
    static bool MemberFits(const std::string& name, const Json::Value& value);

    int32_t id = -1;
    std::string app_net_id;
    std::string app_net_uuid;
    Lora::EUI eui;  // all ones until set
    std::string url;
    std::string api_key;
    std::string username;
    std::string password;
    std::string created_at;
    std::string updated_at;

private:
    void TakeCredentials(const Json::Value& options);

    std::mutex mutex_;
};

class ApplicationNetworkMemoryList : public RecordMemoryList<ApplicationNetwork> {
public:
    using RecordMemoryList<ApplicationNetwork>::RecordMemoryList;
};

// The process-wide list; empty until start-up loads it.
ApplicationNetworkMemoryList& ApplicationNetworks();
