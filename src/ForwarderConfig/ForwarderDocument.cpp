/*
 * Serialises a forwarder document and puts it in a card's file by replacing the old file whole.
 * Each write either adds one to `result.written` or adds one logged failure text. Also turns EUI
 * text into the gateway ID form.
 */
#include "ForwarderConfig/ForwarderDocument.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "Utilities/FileReplace.h"
#include "Utilities/HexCodec.h"
#include "Vdr/Logger.h"

std::string ForwarderDocumentPath(const std::string& outputDirectory, uint32_t card) {
    // Any card number other than 2, 0 included, maps to card 1's file.
    return outputDirectory + (card == 2 ? "/2/global_conf.json" : "/1/global_conf.json");
}

std::string ForwarderDocumentText(const Json::Value& document) {
    std::ostringstream text;
    // The empty indentation string produces the flat layout with no leading spaces.
    Json::StyledStreamWriter("").write(text, document);
    return text.str();
}

namespace {

// The old file's permissions, else rw-r--r--.
mode_t ReplacementMode(const std::string& path) {
    struct stat old {};
    // Keeps only the permission, setuid, setgid and sticky bits. When `stat` fails, for example
    // because the file does not exist yet, the mode is 0644.
    return ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
}

}  // namespace

void WriteForwarderDocument(const std::string& path, const Json::Value& document, ForwarderWriteResult& result) {
    const std::string text = ForwarderDocumentText(document);
    // ReplaceFile returns 0 on success and otherwise an error number, which `strerror` turns into
    // the reason text below.
    const int32_t error = ReplaceFile(path, ReplacementMode(path), [&text](int32_t descriptor) {
        return WriteAll(descriptor, text.data(), text.size());
    });
    if (error == 0) {
        ++result.written;
        return;
    }
    std::string failure = "Cannot write packet forwarder configuration [" + path + "]: " + std::strerror(error);
    // If the file still exists after a failed replace, the old one was left in place, so the
    // message says so.
    if (::access(path.c_str(), F_OK) == 0) failure += ", the previous file is kept";
    LOG_ERROR("%s", failure.c_str());
    result.failures.push_back(failure);
}

std::string GatewayIdText(const std::string& euiText) {
    uint8_t bytes[8] = {0};
    // The zero-initialised buffer supplies the zero fill for texts shorter than 8 bytes.
    HexToBytes(euiText, bytes, sizeof bytes, true);
    return BytesToHex(bytes, sizeof bytes);
}
