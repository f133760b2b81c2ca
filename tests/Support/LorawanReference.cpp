#include "Support/LorawanReference.h"

#include <json/json.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "Support/TempDir.h"

namespace LorawanReference {

namespace {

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
request = json.load(open(sys.argv[1]))
print(json.dumps(ops[request["op"]](request)))
)PY";

Json::Value Run(const Json::Value& request) {
    static TempDir folder;
    static const std::string script = folder.Write("lorawan_reference.py", Script);
    Json::FastWriter writer;
    std::string input = folder.Write("request.json", writer.write(request));
    std::string command = "/usr/bin/python3 " + script + " " + input;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) throw std::runtime_error("cannot run the LoRaWAN reference");
    std::string output;
    char buffer[512];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) output.append(buffer, got);
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value answer;
    if (!reader->parse(output.data(), output.data() + output.size(), &answer, nullptr))
        throw std::runtime_error("LoRaWAN reference failed: " + output);
    return answer;
}

}  // namespace

std::string JoinRequest(const std::string& appKey, const std::string& joinEui, const std::string& devEui,
                        uint16_t devNonce) {
    Json::Value request;
    request["op"] = "join_request";
    request["key"] = appKey;
    request["join_eui"] = joinEui;
    request["dev_eui"] = devEui;
    request["dev_nonce"] = devNonce;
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
    if (!accept.wellFormed) return accept;
    accept.micValid = answer["mic_ok"].asBool();
    accept.length = answer["length"].asUInt();
    accept.appNonce = answer["app_nonce"].asUInt();
    accept.netId = answer["net_id"].asUInt();
    accept.devAddr = answer["dev_addr"].asUInt();
    accept.dlSettings = answer["dl_settings"].asUInt();
    accept.rxDelay = answer["rx_delay"].asUInt();
    accept.cfList = answer["cf_list"].asString();
    accept.nwkSKey = answer["nwk_skey"].asString();
    accept.appSKey = answer["app_skey"].asString();
    return accept;
}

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
    return {answer["phy"].asString(), answer["nwk_skey"].asString(), answer["app_skey"].asString()};
}

std::string Sha256Hex(const std::string& text) {
    Json::Value request;
    request["op"] = "sha256";
    request["text"] = text;
    return Run(request)["hex"].asString();
}

}  // namespace LorawanReference
