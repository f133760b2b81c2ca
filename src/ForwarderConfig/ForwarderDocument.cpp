#include "ForwarderConfig/ForwarderDocument.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Utilities/HexCodec.h"
#include "Vdr/Logger.h"

std::string ForwarderDocumentPath(const std::string& outputDirectory, uint32_t card) {
    return outputDirectory + (card == 2 ? "/2/global_conf.json" : "/1/global_conf.json");
}

std::string ForwarderDocumentText(const Json::Value& document) {
    std::ostringstream text;
    Json::StyledStreamWriter("").write(text, document);
    return text.str();
}

bool WriteForwarderDocument(const std::string& path, const Json::Value& document) {
    const std::string text = ForwarderDocumentText(document);
    errno = 0;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file) file.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (file) file.close();
    if (!file) {
        const int error = errno;
        LOG_ERROR("Cannot write packet forwarder configuration [%s]: %s", path.c_str(),
                  error != 0 ? std::strerror(error) : "write failed");
        return false;
    }
    return true;
}

std::string GatewayIdText(const std::string& euiText) {
    uint8_t bytes[8] = {0};
    HexToBytes(euiText, bytes, sizeof bytes, true);
    return BytesToHex(bytes, sizeof bytes);
}
