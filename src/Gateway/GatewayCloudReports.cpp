/*
 * Builds the JSON requests that report a gateway to the cloud connector and sends each one as a
 * single compact text through GatewayLinks. Callers build a request with GatewayRequest or
 * StatisticsRequest and then pass it to Send.
 */
#include "Gateway/GatewayCloudReports.h"

#include "Gateway/GatewayLinks.h"
#include "Vdr/Logger.h"

namespace GatewayCloudReports {

std::string CompactText(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    // An empty indentation makes the writer put no spaces or line breaks between values.
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

Json::Value GatewayRequest(const std::string& euiText, const Json::Value& attributes) {
    Json::Value request;
    request["path"] = "m1/gateways/" + euiText;
    request["method"] = "PUT";
    request["request"]["id"] = euiText;
    request["request"]["data"]["type"] = "gateways";
    request["request"]["data"]["attributes"] = attributes;
    return request;
}

Json::Value StatisticsRequest(const std::string& euiText, const Json::Value& attributes) {
    Json::Value request;
    request["path"] = "m1/gateways/" + euiText + "/gateway_statistics";
    request["request"]["id"] = euiText;
    request["request"]["data"]["type"] = "gateway_statistics";
    request["request"]["data"]["attributes"] = attributes;
    return request;
}

void Send(const Json::Value& request) {
    // A failed send is only logged; the request is neither kept nor retried.
    if (!GatewayLinks::SendCloudRequest(CompactText(request))) LOG_DEBUG("ORRIN request failed");
}

}  // namespace GatewayCloudReports
