/*
 * Talks to one Python child process over two pipes: each call sends one JSON object as a line on
 * the child's stdin and reads one JSON line back. Run serialises every call behind a static mutex
 * and creates the process on first use. ReferenceProcess::Call does the line exchange and keeps
 * any bytes after the answer's newline for the next call. The public functions put an "op" name
 * and its arguments into the request and copy the answer's fields into C++ values.
 */
#include "Support/LorawanReference.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <json/json.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "Support/TempDir.h"

extern char** environ;

namespace LorawanReference {

namespace {

// The script handles one request per input line, dispatches on "op" and flushes each answer so the
// blocking read here sees it at once. An unknown op or an argument that does not fit raises in
// Python and ends the child; Call then reads end of file and throws. EUIs are reversed before
// sending, so hex given most significant byte first goes out least significant first. A
// session-key block is 1 + 3 + 3 + 2 + 7 zero bytes = 16, one AES block; its first byte is 0x01
// for the network key and 0x02 for the application key.
const char* const Script = R"PY(import json, sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.cmac import CMAC

def aes(key, data, encrypt):
    cipher = Cipher(algorithms.AES(key), modes.ECB())
    op = cipher.encryptor() if encrypt else cipher.decryptor()
    return op.update(data) + op.finalize()

def mic(key, message):
    c = CMAC(algorithms.AES(key))
    c.update(message)
    return c.finalize()[:4]

def session_keys(key, app_nonce, net_id, dev_nonce):
    tail = app_nonce + net_id + dev_nonce.to_bytes(2, "little") + bytes(7)
    return aes(key, b"\x01" + tail, True).hex(), aes(key, b"\x02" + tail, True).hex()

def join_request(a):
    key = bytes.fromhex(a["key"])
    msg = b"\x00" + bytes.fromhex(a["join_eui"])[::-1] + bytes.fromhex(a["dev_eui"])[::-1] + a["dev_nonce"].to_bytes(2, "little")
    return {"phy": (msg + mic(key, msg)).hex()}

def open_join_accept(a):
    key = bytes.fromhex(a["key"])
    phy = bytes.fromhex(a["phy"])
    if len(phy) not in (17, 33) or phy[0] != 0x20:
        return {"ok": False}
    # The device decrypts a join accept with AES encryption.
    plain = phy[:1] + aes(key, phy[1:], True)
    nwk, app = session_keys(key, plain[1:4], plain[4:7], a["dev_nonce"])
    return {"ok": True, "mic_ok": mic(key, plain[:-4]) == plain[-4:], "length": len(phy),
            "app_nonce": int.from_bytes(plain[1:4], "little"), "net_id": int.from_bytes(plain[4:7], "little"),
            "dev_addr": int.from_bytes(plain[7:11], "little"), "dl_settings": plain[11], "rx_delay": plain[12],
            "cf_list": plain[13:-4].hex(), "nwk_skey": nwk, "app_skey": app}

def build_join_accept(a):
    key = bytes.fromhex(a["key"])
    plain = (b"\x20" + a["app_nonce"].to_bytes(3, "little") + a["net_id"].to_bytes(3, "little") +
             a["dev_addr"].to_bytes(4, "little") + bytes([a["dl_settings"], a["rx_delay"]]) + bytes.fromhex(a["cf_list"]))
    body = plain[1:] + mic(key, plain)
    nwk, app = session_keys(key, plain[1:4], plain[4:7], a["dev_nonce"])
    return {"phy": (plain[:1] + aes(key, body, False)).hex(), "nwk_skey": nwk, "app_skey": app}

def sha256(a):
    import hashlib
    return {"hex": hashlib.sha256(a["text"].encode()).hexdigest()}

ops = {"sha256": sha256, "join_request": join_request, "open_join_accept": open_join_accept, "build_join_accept": build_join_accept}
for line in sys.stdin:
    request = json.loads(line)
    print(json.dumps(ops[request["op"]](request)), flush=True)
)PY";

// One reference process for the whole test program, started by the first
// call: a call costs a line each way instead of a Python start, so a test
// can use the reference while the code under test waits on a short time-out
// (a join server's answer). It ends when the program ends and its input
// closes.
class ReferenceProcess {
public:
    ReferenceProcess() {
        // A reference that went away must not end the test program through a write.
        signal(SIGPIPE, SIG_IGN);
        // The script file lives in folder_, which stays as long as this object does.
        const std::string script = folder_.Write("lorawan_reference.py", Script);
        int input[2];
        int output[2];
        // O_CLOEXEC keeps the parent-side pipe ends out of the child, where a copy of the write
        // end would hold the script's stdin open after the test program exits. dup2 clears the
        // flag on the child's stdin and stdout.
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
            throw std::runtime_error("cannot make the pipes of the LoRaWAN reference");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        // argv needs mutable char pointers, hence the array and the string copy of the path.
        char python[] = "/usr/bin/python3";
        std::string path = script;
        char* argv[] = {python, &path[0], nullptr};
        pid_t pid = -1;
        // posix_spawn returns an error number instead of setting errno.
        const int failed = posix_spawn(&pid, python, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // The child-side ends are closed in the parent, so a read returns 0 once the child exits
        // and Call throws instead of blocking.
        close(input[0]);
        close(output[1]);
        toReference_ = input[1];
        fromReference_ = output[0];
        if (failed != 0) throw std::runtime_error("cannot run the LoRaWAN reference");
    }

    Json::Value Call(const Json::Value& request) {
        Json::FastWriter writer;
        // FastWriter produces compact JSON ending in a newline, which makes exactly one line for
        // the script's input loop.
        const std::string line = writer.write(request);
        // Partial writes are resumed and EINTR is retried. With SIGPIPE ignored, a write to an
        // ended child fails with an error and leads to the throw.
        for (size_t sent = 0; sent < line.size();) {
            const ssize_t count = write(toReference_, line.data() + sent, line.size() - sent);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) throw std::runtime_error("the LoRaWAN reference has ended");
            sent += static_cast<size_t>(count);
        }
        size_t end;
        // An answer can arrive in pieces of up to 512 bytes; bytes are collected until a newline
        // is present.
        while ((end = pending_.find('\n')) == std::string::npos) {
            char buffer[512];
            const ssize_t count = read(fromReference_, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) throw std::runtime_error("the LoRaWAN reference has ended: " + pending_);
            pending_.append(buffer, static_cast<size_t>(count));
        }
        const std::string answerText = pending_.substr(0, end);
        // The newline is erased as well, so pending_ starts at the next answer.
        pending_.erase(0, end + 1);
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value answer;
        if (!reader->parse(answerText.data(), answerText.data() + answerText.size(), &answer, nullptr))
            throw std::runtime_error("LoRaWAN reference failed: " + answerText);
        return answer;
    }

private:
    TempDir folder_;
    int toReference_ = -1;
    int fromReference_ = -1;
    std::string pending_;
};

// One pipe pair carries one exchange at a time and answers are matched only by order, so the lock
// covers the whole call.
Json::Value Run(const Json::Value& request) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> guard(mutex);
    // Never destroyed: the process outlives the test program's statics.
    static ReferenceProcess& reference = *new ReferenceProcess();
    return reference.Call(request);
}

}  // namespace

// The answer is 1 + 8 + 8 + 2 + 4 = 23 bytes, so 46 hex digits.
std::string JoinRequest(const std::string& appKey, const std::string& joinEui, const std::string& devEui,
                        uint16_t devNonce) {
    Json::Value request;
    request["op"] = "join_request";
    request["key"] = appKey;
    request["join_eui"] = joinEui;
    request["dev_eui"] = devEui;
    request["dev_nonce"] = devNonce;
    // A missing "phy" field reads as an empty string.
    return Run(request)["phy"].asString();
}

JoinAccept OpenJoinAccept(const std::string& appKey, const std::string& phyPayload, uint16_t devNonce) {
    Json::Value request;
    request["op"] = "open_join_accept";
    request["key"] = appKey;
    request["phy"] = phyPayload;
    request["dev_nonce"] = devNonce;
    Json::Value answer = Run(request);
    JoinAccept accept;
    accept.wellFormed = answer["ok"].asBool();
    // When "ok" is false, every field but wellFormed keeps its default.
    if (!accept.wellFormed) return accept;
    accept.micValid = answer["mic_ok"].asBool();
    accept.length = answer["length"].asUInt();
    accept.appNonce = answer["app_nonce"].asUInt();
    accept.netId = answer["net_id"].asUInt();
    accept.devAddr = answer["dev_addr"].asUInt();
    accept.dlSettings = answer["dl_settings"].asUInt();
    accept.rxDelay = answer["rx_delay"].asUInt();
    // cfList is the plaintext from byte 13 up to the MIC: empty for 17 bytes and 16 bytes (32 hex
    // digits) for 33 bytes.
    accept.cfList = answer["cf_list"].asString();
    accept.nwkSKey = answer["nwk_skey"].asString();
    accept.appSKey = answer["app_skey"].asString();
    return accept;
}

// appNonce and netId are packed into 3 bytes each, so values above 0xFFFFFF end the child and make
// this throw. An empty cfList gives 1 + 3 + 3 + 4 + 1 + 1 + 4 = 17 bytes.
BuiltJoinAccept BuildJoinAccept(const std::string& appKey, uint32_t appNonce, uint32_t netId, uint32_t devAddr,
                                uint8_t dlSettings, uint8_t rxDelay, const std::string& cfList, uint16_t devNonce) {
    Json::Value request;
    request["op"] = "build_join_accept";
    request["key"] = appKey;
    request["app_nonce"] = appNonce;
    request["net_id"] = netId;
    request["dev_addr"] = devAddr;
    request["dl_settings"] = dlSettings;
    request["rx_delay"] = rxDelay;
    request["cf_list"] = cfList;
    request["dev_nonce"] = devNonce;
    Json::Value answer = Run(request);
    // The fields fill phyPayload, nwkSKey and appSKey in that order.
    return {answer["phy"].asString(), answer["nwk_skey"].asString(), answer["app_skey"].asString()};
}

// The text reaches Python through JSON, and Python hashes its UTF-8 encoding.
std::string Sha256Hex(const std::string& text) {
    Json::Value request;
    request["op"] = "sha256";
    request["text"] = text;
    return Run(request)["hex"].asString();
}

}  // namespace LorawanReference
