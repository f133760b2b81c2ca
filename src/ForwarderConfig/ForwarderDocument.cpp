#include "ForwarderConfig/ForwarderDocument.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

namespace {

// 0 once all of `text` is written, else the error of the write that failed.
int32_t WriteAll(int32_t descriptor, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t count = ::write(descriptor, text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return errno;
        if (count == 0) return EIO;
        done += static_cast<size_t>(count);
    }
    return 0;
}

// The old file's permissions, else rw-r--r--.
mode_t ReplacementMode(const std::string& path) {
    struct stat old {};
    return ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
}

// Makes the rename itself durable; a folder that cannot be synced is no failure.
void SyncFolderOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int32_t descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return;
    ::fsync(descriptor);
    ::close(descriptor);
}

// 0 once `text` is at `path`, else the error of the step that failed (the
// temporary file is then removed and `path` is untouched).
int32_t ReplaceFile(const std::string& path, const std::string& text) {
    std::string temporary = path + ".XXXXXX";
    const int32_t descriptor = ::mkostemp(&temporary[0], O_CLOEXEC);
    if (descriptor < 0) return errno;
    int32_t error = ::fchmod(descriptor, ReplacementMode(path)) == 0 ? 0 : errno;
    if (error == 0) error = WriteAll(descriptor, text);
    if (error == 0 && ::fsync(descriptor) != 0) error = errno;
    if (::close(descriptor) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return error;
    }
    SyncFolderOf(path);
    return 0;
}

}  // namespace

void WriteForwarderDocument(const std::string& path, const Json::Value& document, ForwarderWriteResult& result) {
    const int32_t error = ReplaceFile(path, ForwarderDocumentText(document));
    if (error == 0) {
        ++result.written;
        return;
    }
    std::string failure = "Cannot write packet forwarder configuration [" + path + "]: " + std::strerror(error);
    if (::access(path.c_str(), F_OK) == 0) failure += ", the previous file is kept";
    LOG_ERROR("%s", failure.c_str());
    result.failures.push_back(failure);
}

std::string GatewayIdText(const std::string& euiText) {
    uint8_t bytes[8] = {0};
    HexToBytes(euiText, bytes, sizeof bytes, true);
    return BytesToHex(bytes, sizeof bytes);
}
