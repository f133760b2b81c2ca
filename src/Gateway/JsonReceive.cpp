/*
 * Turns a PUSH_DATA body from a packet forwarder into server actions. ParsePushData parses the
 * body with a depth limit, backdates the arrival of a body relayed by the redundant peer, drops
 * duplicate frame copies in rxpk, and announces the data uplinks to the uplink order. It then
 * hands each remaining element to ParseRxpk, which checks it and builds a Lora::ReceivedFrame for
 * GatewayLinks::HandleFrame; stat, spectral_scan and command follow in that order. Checks fail by
 * throwing MessageRejectException, mostly through Refuse, and ParsePushData catches and logs it,
 * so one refused member ends the processing of the rest of the body.
 */
#include "Gateway/JsonReceive.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "Database/NetworkStatistics.h"
#include "Database/ProcessDatabase.h"
#include "Gateway/GatewayLinks.h"
#include "Gateway/GatewayMemoryList.h"
#include "Gateway/RecentTextList.h"
#include "Gateway/UplinkOrder.h"
#include "Lora/HeaderConstants.h"
#include "Lora/ReceivedFrame.h"
#include "Utilities/Base64.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/HexCodec.h"
#include "Utilities/JsonText.h"
#include "Utilities/TextUtilities.h"
#include "Utilities/NodeRole.h"
#include "Utilities/StartupValues.h"
#include "Vdr/Logger.h"

namespace JSON {
namespace {

using Reject = Receive::MessageRejectException;

// Builds a document from the parse's events, refusing an array or object
// deeper than outside JSON may nest (JsonNestingLimit) as it starts, so that
// the body is read once and nothing recursive (copies of an element, its text
// for the log) ever meets a deeper one.
class DepthLimitedHandler {
public:
    explicit DepthLimitedHandler(rapidjson::Document& document) : document_(document) {}

    // Stays above the limit after a refusal, because StartObject and StartArray count the level
    // before refusing it. This lets ParseBody tell a too-deep body from other bad JSON.
    bool TooDeep() const { return depth_ > JsonNestingLimit; }

    // Scalar and key events pass straight to the document; only opening and closing containers
    // change the depth.
    bool Null() { return document_.Null(); }
    bool Bool(bool value) { return document_.Bool(value); }
    bool Int(int value) { return document_.Int(value); }
    bool Uint(unsigned value) { return document_.Uint(value); }
    bool Int64(int64_t value) { return document_.Int64(value); }
    bool Uint64(uint64_t value) { return document_.Uint64(value); }
    bool Double(double value) { return document_.Double(value); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
        return document_.RawNumber(text, length, copy);
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy) {
        return document_.String(text, length, copy);
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) { return document_.Key(text, length, copy); }
    // With a limit of 2, the third nested opening raises the depth to 3 and returns false, which
    // stops the reader with an error.
    bool StartObject() { return ++depth_ <= JsonNestingLimit && document_.StartObject(); }
    bool EndObject(rapidjson::SizeType count) {
        // Each close undoes its open, so sibling containers at the same level never add up.
        --depth_;
        return document_.EndObject(count);
    }
    bool StartArray() { return ++depth_ <= JsonNestingLimit && document_.StartArray(); }
    bool EndArray(rapidjson::SizeType count) {
        --depth_;
        return document_.EndArray(count);
    }

private:
    // The document builds the value tree from these events; the handler only filters them.
    rapidjson::Document& document_;
    uint32_t depth_ = 0;
};

// Parses `body` into `document`, iteratively: the receive workers run on
// small stacks.
JsonTextOutcome ParseBody(const std::string& body, rapidjson::Document& document) {
    // The outcome stays NotJson for any parse error that is not the depth limit.
    JsonTextOutcome outcome = JsonTextOutcome::NotJson;
    auto generate = [&body, &outcome](rapidjson::Document& target) {
        // The memory stream is bounded by body.size(), so the body needs no terminating NUL.
        rapidjson::MemoryStream memory(body.data(), body.size());
        rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(memory);
        DepthLimitedHandler handler(target);
        rapidjson::Reader reader;
        if (!reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler).IsError())
            outcome = JsonTextOutcome::Parsed;
        else if (handler.TooDeep())
            outcome = JsonTextOutcome::TooDeep;
        // Returning false makes Populate discard the partly built values and leave the document
        // untouched; returning true makes the parsed root its value.
        return outcome == JsonTextOutcome::Parsed;
    };
    // Populate passes the document itself as the target, so the parse writes straight into it.
    document.Populate(generate);
    return outcome;
}

// Writes without spaces or line breaks; the text is used for rejections, the recent-packet list
// and the debug log.
std::string Compact(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// The exception carries the compact text of the offending object for the log. ParsePushData
// catches it, so nothing after the throw in that body runs.
[[noreturn]] void Refuse(const rapidjson::Value& object, std::string reason) {
    throw Reject(Compact(object), std::move(reason));
}

const rapidjson::Value* Member(const rapidjson::Value& object, const char* key) {
    // Non-objects, such as an rxpk element that is a number, read as having no members.
    if (!object.IsObject()) return nullptr;
    auto member = object.FindMember(key);
    return member != object.MemberEnd() ? &member->value : nullptr;
}

// rapidjson types a number written with a fraction or an exponent as a double, so 5.0 passes
// IsNumber but neither IsUnsigned nor IsInteger.
bool IsUnsigned(const rapidjson::Value* value) { return value != nullptr && value->IsUint64(); }
bool IsInteger(const rapidjson::Value* value) { return value != nullptr && value->IsInt64(); }
bool IsNumber(const rapidjson::Value* value) { return value != nullptr && value->IsNumber(); }

// The low 16 bits of an integer, as the 16-bit fields keep them.
uint16_t Low16(const rapidjson::Value* value) {
    // Example: 70000 gives 4464 and -1 gives 65535; a missing or non-integer value gives 0.
    if (IsUnsigned(value)) return static_cast<uint16_t>(value->GetUint64());
    if (IsInteger(value)) return static_cast<uint16_t>(static_cast<uint64_t>(value->GetInt64()));
    return 0;
}
// The same low 16 bits read as signed, so 65535 becomes -1.
int16_t Signed16(const rapidjson::Value* value) { return static_cast<int16_t>(Low16(value)); }

// SNR in tenths of dB from an `lsnr` number, truncated toward zero and taken
// as 16 bits; 0x8000 (and anything that is no usable number) is refused.
int16_t TenthsOfDb(const rapidjson::Value& object, const rapidjson::Value* lsnr) {
    if (!IsNumber(lsnr)) Refuse(object, "Invalid lsnr value");
    // Example: an lsnr of -7.29 gives -72.9, truncated to -72; 9.5 gives 95.
    const double tenths = std::trunc(lsnr->GetDouble() * 10.0);
    // Checking the range before the cast keeps the double-to-int64 conversion defined; NaN and
    // infinities are refused here.
    if (!std::isfinite(tenths) || tenths < -2147483648.0 || tenths > 2147483647.0) Refuse(object, "Invalid lsnr value");
    const int16_t snr = static_cast<int16_t>(static_cast<uint16_t>(static_cast<int64_t>(tenths)));
    // Example: -3276.8 gives -32768, the one 16-bit value that is refused.
    if (snr == INT16_MIN) Refuse(object, "Invalid lsnr value");
    return snr;
}

// A dBm value that must be above -32768 and is kept as 16 bits.
int16_t SignalStrength(const rapidjson::Value& object, const rapidjson::Value* value, const char* reason) {
    // Any int64 above -32768 is accepted; -32768 itself and non-integers such as -120.5 are
    // refused with `reason`.
    if (!IsInteger(value) || value->GetInt64() <= -32768) Refuse(object, reason);
    return Signed16(value);
}

void SetMember(rapidjson::Value& object, const char* key, rapidjson::Value value,
               rapidjson::Document::AllocatorType& allocator) {
    // A key already present is overwritten, so the element never holds two members of that name.
    auto member = object.FindMember(key);
    if (member != object.MemberEnd())
        member->value = value;
    else
        object.AddMember(rapidjson::StringRef(key), value, allocator);
}

// The strongest antenna of `rsig` (by `rssic`; the first on ties) gives the
// element its `rssi`, `lsnr` and `chan`, so duplicates compare like jver 1.
void MergeAntennas(rapidjson::Value& element, rapidjson::Document::AllocatorType& allocator) {
    // The placeholders go in first, so every element with rsig ends up with numeric rssi, lsnr and
    // chan even when no antenna qualifies.
    SetMember(element, "lsnr", rapidjson::Value(-32768.0), allocator);
    SetMember(element, "rssi", rapidjson::Value(-32768), allocator);
    SetMember(element, "chan", rapidjson::Value(0), allocator);
    const rapidjson::Value* rsig = Member(element, "rsig");
    if (rsig == nullptr || !rsig->IsArray()) return;
    for (const rapidjson::Value& antenna : rsig->GetArray()) {
        const rapidjson::Value* rssic = Member(antenna, "rssic");
        // Only a strictly stronger rssic replaces the current one, so an antenna at -32768 never
        // counts and the first of several equal antennas wins.
        if (!IsInteger(rssic) || rssic->GetInt64() <= element["rssi"].GetInt64()) continue;
        element["rssi"].SetInt64(rssic->GetInt64());
        const rapidjson::Value* lsnr = Member(antenna, "lsnr");
        // lsnr and chan follow the winning antenna only when it has them; otherwise the earlier
        // values stay.
        if (IsNumber(lsnr)) element["lsnr"].SetDouble(lsnr->GetDouble());
        const rapidjson::Value* chan = Member(antenna, "chan");
        if (IsInteger(chan)) element["chan"].SetInt64(chan->GetInt64());
    }
}

// The duplicate key of an element: the last 5 characters of its `data` text
// when it is longer than 5 characters, else "".
std::string DuplicateKey(const rapidjson::Value& element) {
    const rapidjson::Value* data = Member(element, "data");
    // Example: data "ABCDEFGH" gives the key "DEFGH"; any data of five characters or fewer gives
    // the empty key, which all such elements share.
    if (data == nullptr || !data->IsString() || data->GetStringLength() <= 5) return std::string();
    return std::string(data->GetString() + data->GetStringLength() - 5, 5);
}

// The `data` member of an element that carries a good frame (`stat` 1), else null.
const rapidjson::Value* GoodFrameData(const rapidjson::Value& element) {
    const rapidjson::Value* stat = Member(element, "stat");
    // A missing stat, a non-integer stat or any value other than 1 (such as -1 or 0) counts as no
    // good frame.
    if (!IsInteger(stat) || stat->GetInt64() != 1) return nullptr;
    return Member(element, "data");
}

// First pass over `rxpk`: stores the counter reference of elements without a
// good frame, merges antennas, and replaces every copy of a frame but the one
// with the best `lsnr` (the earliest on ties) by null.
void DropDuplicates(rapidjson::Value& rxpk, rapidjson::Document::AllocatorType& allocator,
                    const GatewayMemoryList::Pointer& gateway, uint64_t arrivalMs) {
    struct Best {
        std::string key;
        size_t index;
        float lsnr;
    };
    std::vector<Best> seen;
    std::vector<size_t> dropped;
    for (rapidjson::SizeType i = 0; i < rxpk.Size(); ++i) {
        rapidjson::Value& element = rxpk[i];
        // A non-object element is blanked too, so later steps only ever see objects or null.
        if (!element.IsObject()) {
            dropped.push_back(i);
            continue;
        }
        // Elements without a good frame are kept, so ParseRxpk counts them as CRC errors, but
        // their tmst still updates the gateway's counter reference here.
        if (GoodFrameData(element) == nullptr) {
            const rapidjson::Value* tmst = Member(element, "tmst");
            if (gateway && IsUnsigned(tmst)) gateway->SetCounterReference(tmst->GetUint64(), arrivalMs);
            continue;
        }
        const std::string key = DuplicateKey(element);
        // Merging first means a jver 2 element is compared by the lsnr of its strongest antenna.
        // ParseRxpk later sees the merged rssi, lsnr and chan.
        if (Member(element, "rsig") != nullptr) MergeAntennas(element, allocator);
        const rapidjson::Value* lsnrValue = Member(element, "lsnr");
        const bool hasLsnr = IsNumber(lsnrValue);
        const float lsnr = hasLsnr ? static_cast<float>(lsnrValue->GetDouble()) : 0.0f;

        // Example: three copies with lsnr 5, 8 and 8 keep only the second. The first is dropped
        // when 8 beats 5, and the third loses the tie.
        auto stored = std::find_if(seen.begin(), seen.end(), [&](const Best& best) { return best.key == key; });
        if (stored == seen.end()) {
            // A first copy without lsnr is kept but not recorded, so the next copy of that frame
            // is compared only with copies that had an lsnr.
            if (hasLsnr) seen.push_back({key, i, lsnr});
        } else if (hasLsnr && stored->lsnr < lsnr) {
            dropped.push_back(stored->index);
            stored->index = i;
            stored->lsnr = lsnr;
        } else {
            // Without an SNR to compare, the copy that came first stays.
            dropped.push_back(i);
        }
    }
    // Nulling keeps the array length and indices unchanged, so stored indices stay valid and
    // ParsePushData simply skips the nulls.
    for (size_t index : dropped) rxpk[static_cast<rapidjson::SizeType>(index)].SetNull();
}

// The DevAddr of an element that carries a good data uplink (MType 2 or 4),
// read from the first characters of its `data`; false for any other element.
bool DataUplinkDevAddr(const rapidjson::Value& element, uint32_t& devAddr) {
    constexpr uint8_t UnconfirmedDataUp = 2;
    constexpr uint8_t ConfirmedDataUp = 4;
    // Eight characters give the six bytes that hold MHDR and DevAddr.
    constexpr size_t HeaderCharacters = 8;
    // Five decoded bytes are the minimum: the MHDR and the four DevAddr bytes.
    constexpr uint16_t HeaderBytes = 5;
    const rapidjson::Value* data = GoodFrameData(element);
    if (data == nullptr || !data->IsString()) return false;
    // The buffer is zeroed and one longer than the copy, so the text is always terminated, even
    // for data shorter than eight characters.
    char text[HeaderCharacters + 1] = {};
    std::copy_n(data->GetString(), std::min<size_t>(data->GetStringLength(), HeaderCharacters), text);
    uint8_t bytes[6];
    if (Base64Decode(text, bytes, sizeof bytes) < HeaderBytes) return false;
    // The top three MHDR bits are the message type; for example, MHDR 0x40 gives 2 and 0x80 gives
    // 4.
    const uint8_t type = static_cast<uint8_t>(bytes[0] >> 5);
    if (type != UnconfirmedDataUp && type != ConfirmedDataUp) return false;
    // DevAddr is stored least significant byte first, right after the MHDR.
    devAddr = ReadU32LittleEndian(bytes + 1);
    return true;
}

// Tells the uplink order which devices' data uplinks the body hands on, in
// its order (none without `rxpk`), before the first is handed on.
void AnnounceUplinksOf(const rapidjson::Value* rxpk) {
    std::vector<uint32_t> devAddrs;
    // Elements nulled by DropDuplicates and frames with a bad stat are not good data uplinks, so
    // they are left out.
    if (rxpk != nullptr) {
        for (const rapidjson::Value& element : rxpk->GetArray()) {
            uint32_t devAddr = 0;
            if (DataUplinkDevAddr(element, devAddr)) devAddrs.push_back(devAddr);
        }
    }
    ::AnnounceDataUplinks(std::move(devAddrs));
}

void CountChannel(const rapidjson::Value& element, const GatewayMemoryList::Pointer& gateway) {
    const rapidjson::Value* chan = Member(element, "chan");
    // For elements with rsig the chan read here is the merged one, so a jver 2 frame counts its
    // strongest antenna's channel.
    if (!gateway || !IsInteger(chan)) return;
    std::atomic<uint32_t>* counter = gateway->counters.ChannelCounter(chan->GetInt64());
    // Channels without a slot, such as 12, are not counted.
    if (counter != nullptr) ++*counter;
}

// Reads decimal digits, saturating instead of overflowing.
uint64_t ReadDecimal(const char*& cursor, size_t& digits) {
    uint64_t value = 0;
    digits = 0;
    // Once the value exceeds 100000000000 it stops changing while digits are still consumed and
    // counted, so long digit runs cannot overflow uint64.
    for (; *cursor >= '0' && *cursor <= '9'; ++cursor, ++digits)
        value = value > 100000000000ULL ? value : value * 10 + static_cast<uint64_t>(*cursor - '0');
    return value;
}

uint64_t ReadHex(const char*& cursor, size_t& digits) {
    uint64_t value = 0;
    digits = 0;
    for (;; ++cursor, ++digits) {
        const char c = *cursor;
        uint64_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint64_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint64_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uint64_t>(c - 'A' + 10);
        else
            break;
        // Same saturation as ReadDecimal: past 100000000000 the value holds while the digits are
        // still consumed.
        value = value > 100000000000ULL ? value : value * 16 + digit;
    }
    return value;
}

// Reads text[1] only when text[0] is '0', so an empty text is never read past its terminator.
bool StartsWithHexPrefix(const char* text) { return text[0] == '0' && (text[1] == 'x' || text[1] == 'X'); }

// A number in decimal, or in hexadecimal after "0x"; `fallback` when it has
// no digits.
uint64_t ReadNumber(const char*& cursor, uint64_t fallback) {
    size_t digits = 0;
    uint64_t value;
    if (StartsWithHexPrefix(cursor)) {
        const char* hex = cursor + 2;
        value = ReadHex(hex, digits);
        // When "0x" has no hex digit after it, the cursor stays on the '0' and the fallback is
        // returned.
        if (digits > 0) cursor = hex;
    } else {
        value = ReadDecimal(cursor, digits);
    }
    return digits > 0 ? value : fallback;
}

// Fraction digits after a "K" or "M" of a bandwidth, the first worth `place`.
uint64_t ReadFraction(const char* cursor, uint64_t place) {
    uint64_t value = 0;
    // Example: after "K", the digits "5" give 500 and "125" gives 125; a fourth digit is ignored
    // because place has reached 0.
    for (; place > 0 && *cursor >= '0' && *cursor <= '9'; ++cursor, place /= 10)
        value += static_cast<uint64_t>(*cursor - '0') * place;
    return value;
}

uint32_t ReadCounter(const rapidjson::Value& stat, const char* key) {
    const rapidjson::Value* value = Member(stat, key);
    // Negative, fractional or above-UINT32_MAX values are refused, with a message naming the key.
    if (!IsUnsigned(value) || value->GetUint64() > UINT32_MAX)
        Refuse(stat, std::string("Invalid '") + key + "' data member");
    return static_cast<uint32_t>(value->GetUint64());
}

int64_t ReadInteger(const rapidjson::Value& stat, const char* key) {
    const rapidjson::Value* value = Member(stat, key);
    if (!IsInteger(value)) Refuse(stat, std::string("Invalid '") + key + "' data member");
    return value->GetInt64();
}

GatewayStatus ReadStatus(const rapidjson::Value& stat, bool extended) {
    GatewayStatus status;
    const rapidjson::Value* time = Member(stat, "time");
    // A time that is absent or not a string leaves status.time at its default.
    if (time != nullptr && time->IsString()) status.time.Parse(time->GetString());
    status.rxCount = ReadCounter(stat, "rxnb");
    status.rxOk = ReadCounter(stat, "rxok");
    status.rxForwarded = ReadCounter(stat, "rxfw");
    // Every status ReadStatus returns has all six standard flags set, because a missing or bad
    // counter throws before this point.
    status.rxCountSet = status.rxOkSet = status.rxForwardedSet = true;
    const rapidjson::Value* ackr = Member(stat, "ackr");
    if (!IsNumber(ackr)) Refuse(stat, "Invalid 'ackr' data member");
    // ackr is a percentage: 95.5 becomes 0.955.
    status.ackRate = static_cast<float>(ackr->GetDouble() / 100.0);
    status.ackRateSet = true;
    status.downlinkCount = ReadCounter(stat, "dwnb");
    status.txCount = ReadCounter(stat, "txnb");
    status.downlinkCountSet = status.txCountSet = true;
    if (extended) {
        const rapidjson::Value* boot = Member(stat, "boot");
        if (boot != nullptr && boot->IsString()) status.boot.Parse(boot->GetString());
        status.lmok = ReadCounter(stat, "lmok");
        status.lmst = ReadCounter(stat, "lmst");
        // temp, fpga and dsp accept any int64 and are narrowed to their fields' types.
        status.temp = static_cast<int32_t>(ReadInteger(stat, "temp"));
        status.fpga = static_cast<uint16_t>(ReadInteger(stat, "fpga"));
        status.dsp = static_cast<uint16_t>(ReadInteger(stat, "dsp"));
        // Set from the constant, which equals the stat's hal text, since only that text selects
        // the extended layout.
        status.hal = ExtendedStatHalVersion;
        // lpps is optional, but when present it must be a valid counter.
        if (Member(stat, "lpps") != nullptr) {
            status.lpps = ReadCounter(stat, "lpps");
            status.lppsSet = true;
        }
    }
    return status;
}

// What the gateway storage keeps of the sums and of the position.
GatewayStatusRecord StatusRecord(const GatewayStatus& sums) {
    GatewayStatusRecord record;
    record.time = sums.time;
    // Only fields whose flags are set reach the record; the others stay unset in storage.
    if (sums.rxCountSet) record.rx_count.Set(sums.rxCount);
    if (sums.rxOkSet) record.rx_ok.Set(sums.rxOk);
    if (sums.rxForwardedSet) record.rx_forwarded.Set(sums.rxForwarded);
    if (sums.ackRateSet) record.ack_rate.Set(sums.ackRate);
    if (sums.downlinkCountSet) record.downlink_count.Set(sums.downlinkCount);
    if (sums.txCountSet) record.tx_count.Set(sums.txCount);
    return record;
}

GatewayPositionRecord PositionRecord(const GatewayPosition& position) {
    GatewayPositionRecord record;
    if (position.latitudeSet) record.latitude.Set(position.latitude);
    if (position.longitudeSet) record.longitude.Set(position.longitude);
    if (position.altitudeSet) record.altitude.Set(position.altitude);
    return record;
}

// When a body relayed late by the redundant peer reached the peer: its
// arrival here less the wait it tells.
uint64_t ArrivalBeforeRelay(const rapidjson::Value& document, const sockaddr_in& sender, uint64_t arrivalMs) {
    const rapidjson::Value* wait = Member(document, Receive::RelayWaitMember);
    // A wait member from any sender other than the peer is ignored.
    if (!IsUnsigned(wait) || !NodeRole::IsPeerAddress(sender.sin_addr.s_addr)) return arrivalMs;
    // Example: an arrival of 10000 ms with a wait of 1500 gives 8500; a wait not below the arrival
    // gives 0 instead of wrapping.
    return wait->GetUint64() < arrivalMs ? arrivalMs - wait->GetUint64() : 0;
}

template <typename Keys>
void RequireKeys(const rapidjson::Value& object, const Keys& keys, bool logMissing) {
    for (const char* key : keys) {
        // Stops at the first missing key, so the rejection names only that one; rxpk callers also
        // log it at ERROR, stat callers do not.
        if (Member(object, key) != nullptr) continue;
        if (logMissing) LOG_ERROR("missing '%s'", key);
        Refuse(object, std::string("Missing '") + key + "' data member");
    }
}

}  // namespace

void Receive::ParsePushData(const std::string& body, const sockaddr_in& sender, uint64_t gatewayEui,
                            uint64_t arrivalMs) {
    const std::string euiText = U64ToHex(gatewayEui, 16, '-');
    try {
        rapidjson::Document document;
        const JsonTextOutcome outcome = ParseBody(body, document);
        // A body that parses but is an array or a scalar is refused like text that is not JSON;
        // JsonDepthNote adds the depth cause to the message.
        if (outcome != JsonTextOutcome::Parsed || !document.IsObject())
            throw Reject("Unable parse text as JSON" + JsonDepthNote(outcome), "");
        // Backdating comes first, so the frames, counter references and activity time all use the
        // time the peer received the body.
        arrivalMs = ArrivalBeforeRelay(document, sender, arrivalMs);

        // const_cast is needed because Member returns a const pointer, while DropDuplicates
        // rewrites elements of this mutable document.
        rapidjson::Value* rxpk = const_cast<rapidjson::Value*>(Member(document, "rxpk"));
        GatewayMemoryList::Pointer gateway;
        if (rxpk != nullptr) {
            // An rxpk that is not an array refuses the whole body before any element is read.
            if (!rxpk->IsArray()) Refuse(*rxpk, "Invalid 'rxpk' data member");
            LOG_INFO("GW:%s|FRAME-RX|Parsing %d packets", euiText.c_str(), static_cast<int>(rxpk->Size()));
            // Looked up once for deduplication and channel counting; an unlisted gateway gives
            // null, which only skips those updates.
            gateway = Gateways().Find(gatewayEui);
            DropDuplicates(*rxpk, document.GetAllocator(), gateway, arrivalMs);
        }
        // Announcing comes after deduplication, so dropped copies are not announced, and before
        // the first ParseRxpk hands a frame on.
        AnnounceUplinksOf(rxpk);
        if (rxpk != nullptr) {
            for (const rapidjson::Value& element : rxpk->GetArray()) {
                if (element.IsNull()) continue;
                // Channels are counted before ParseRxpk, so an element that ParseRxpk refuses or
                // finds bad is still counted.
                CountChannel(element, gateway);
                // A refusal of one element throws out of this loop, so the later elements, stat,
                // spectral_scan and command of the body are not processed.
                ParseRxpk(element, sender, gatewayEui, arrivalMs);
            }
        }
        if (const rapidjson::Value* stat = Member(document, "stat")) {
            // Only a body with stat updates the forwarder activity time; a body with rxpk alone
            // does not.
            LastForwarderActivityMs = arrivalMs;
            LOG_TRACE("GW:%s|PUSH-DATA|%s", euiText.c_str(), LogSafeText(body, PeerMessageLogLimit).c_str());
            ParseStat(*stat, gatewayEui);
        }
        if (const rapidjson::Value* scan = Member(document, "spectral_scan")) ParseSpectralScan(*scan, gatewayEui);
        // ParseCommand always refuses, which ends the body with a warning.
        if (const rapidjson::Value* command = Member(document, "command")) ParseCommand(*command);
    } catch (const MessageRejectException& rejection) {
        // The reason and the offending text are logged on two lines, each cut by LogSafeText to
        // PeerMessageLogLimit.
        LOG_WARNING("Message rejected - %s", LogSafeText(rejection.reason, PeerMessageLogLimit).c_str());
        LOG_WARNING(" %s", LogSafeText(rejection.text, PeerMessageLogLimit).c_str());
    }
}

void Receive::ParseRxpk(const rapidjson::Value& rxpk, const sockaddr_in& sender, uint64_t gatewayEui,
                        uint64_t arrivalMs) {
    std::string rxpkText = Compact(rxpk);
    // The element enters the recent-packet list before any check, so refused and bad-CRC frames
    // appear there too.
    RecentPackets().Append(rxpkText);
    const std::string euiText = U64ToHex(gatewayEui, 16, '-');
    const GatewayMemoryList::Pointer gateway = Gateways().Find(gatewayEui);

    const rapidjson::Value* stat = Member(rxpk, "stat");
    // A bad stat is counted per gateway and network-wide, then dropped without a refusal, so the
    // rest of the body goes on.
    if (!IsInteger(stat) || stat->GetInt64() != 1) {
        if (gateway) ++gateway->counters.crcErrors;
        ++networkStatistics.rx_crc_errors;
        LOG_WARNING("GW:%s|FRAME-RX|CRC-ERROR", euiText.c_str());
        return;
    }

    Lora::ReceivedFrame frame;
    frame.receivedAtMs = arrivalMs;
    // The frame gets its own copy of the element, because the body's document is freed when
    // ParsePushData returns.
    frame.rxpkDocument.CopyFrom(rxpk, frame.rxpkDocument.GetAllocator());
    frame.rxpkText = std::move(rxpkText);
    frame.gatewayAddress = sender;
    frame.gatewayEui = gatewayEui;

    const rapidjson::Value* jver = Member(rxpk, "jver");
    // A missing or non-integer jver means version 1; any other value, such as 2, selects the rsig
    // layout.
    frame.jsonVersion = IsInteger(jver) ? static_cast<uint8_t>(jver->GetInt64()) : 1;
    // The required-key check can be switched off; the members read below are still checked one by
    // one.
    if (!SkipPacketForwarderFieldCheck) {
        if (frame.jsonVersion == 1)
            RequireKeys(rxpk, RxpkKeysV1, true);
        else
            RequireKeys(rxpk, RxpkKeysV2, true);
    }

    const rapidjson::Value* time = Member(rxpk, "time");
    // A time of another type leaves rxTime at its default rather than refusing the frame.
    if (time != nullptr && time->IsString())
        frame.rxTime.Parse(time->GetString());
    else if (time == nullptr)
        frame.rxTime.Now();

    const rapidjson::Value* tmst = Member(rxpk, "tmst");
    const rapidjson::Value* tmms = Member(rxpk, "tmms");
    if (tmst != nullptr && !IsUnsigned(tmst)) Refuse(rxpk, "Invalid tmst value");
    if (tmms != nullptr && !IsUnsigned(tmms)) Refuse(rxpk, "Invalid tmms value");
    frame.tmst = tmst != nullptr ? tmst->GetUint64() : 0;
    frame.tmms = tmms != nullptr ? tmms->GetUint64() : 0;
    if (gateway) {
        // With tmms present, both timestamps feed SetReceptionReferences; otherwise
        // SetCounterReference gets tmst, which is 0 when tmst was absent.
        if (tmms != nullptr)
            gateway->SetReceptionReferences(frame.tmst, frame.tmms, arrivalMs);
        else
            gateway->SetCounterReference(frame.tmst, arrivalMs);
    }

    const rapidjson::Value* size = Member(rxpk, "size");
    const rapidjson::Value* modu = Member(rxpk, "modu");
    // Only a modu text starting with 'L' (such as "LORA") marks LoRa; an absent or other modu
    // marks the frame as FSK.
    frame.isFsk = modu != nullptr && modu->IsString() && modu->GetString()[0] == 'L' ? 0 : 1;

    const rapidjson::Value* freq = Member(rxpk, "freq");
    // freq is in MHz: 868.5 gives 868500000 Hz, and values of 2^32 Hz or more are held at
    // UINT32_MAX.
    const double hz = IsNumber(freq) ? freq->GetDouble() * 1000000.0 : 0.0;
    frame.frequencyHz = hz > 0.0 ? (hz < 4294967296.0 ? static_cast<uint32_t>(hz) : UINT32_MAX) : 0;
    // A zero, negative, missing or non-numeric freq ends as 0 and is refused.
    if (frame.frequencyHz == 0) Refuse(rxpk, "Invalid freq value");

    // codr is optional; when present it must be a text whose two parts both parse to nonzero
    // values.
    if (const rapidjson::Value* codr = Member(rxpk, "codr")) {
        const std::pair<uint16_t, uint16_t> rate = codr->IsString() ? ParseCodingRate(codr->GetString())
                                                                    : std::pair<uint16_t, uint16_t>(0, 0);
        if (rate.first == 0 || rate.second == 0) Refuse(rxpk, "Unable to read codingrate value");
        frame.codingRateLow = rate.first;
        frame.codingRateHigh = rate.second;
    }

    std::pair<uint32_t, uint32_t> modulation(125, 12);
    const rapidjson::Value* datr = Member(rxpk, "datr");
    // A datr text is parsed. A number counts only as 50000 (FSK, kept with spreading factor 13),
    // and a missing datr or any other number keeps SF12 at 125.
    if (datr != nullptr && datr->IsString())
        modulation = ParseDatarate(datr->GetString());
    else if (IsNumber(datr) && datr->GetDouble() == 50000.0)
        modulation = {50000, 13};
    // ParseDatarate never returns a zero bandwidth, but it returns spreading factor 0 for
    // "SF0BW125", which is refused here.
    if (modulation.first == 0 || modulation.second == 0) Refuse(rxpk, "Unable to read datarate value");
    frame.bandwidthKhz = modulation.first;
    frame.spreadingFactor = static_cast<int32_t>(modulation.second);

    // The whole text or nothing: a text that is not clean base64 (a NUL or
    // padding inside it, say) is refused, never read up to its fault.
    const rapidjson::Value* data = Member(rxpk, "data");
    const bool hasText = data != nullptr && data->IsString();
    const char* dataText = hasText ? data->GetString() : "";
    const size_t dataLength = hasText ? data->GetStringLength() : 0;
    size_t decoded = 0;
    const Base64Fault fault = Base64DecodeStrict(dataText, dataLength, frame.bytes, sizeof frame.bytes, decoded);
    // A faulty text leaves length 0, which is refused only after the radio values are checked, so
    // a radio fault is reported first.
    frame.length = fault == Base64Fault::None ? static_cast<uint16_t>(decoded) : 0;

    if (frame.jsonVersion == 1) {
        CheckRadioValues(rxpk, frame);
    } else {
        ParseRsig(rxpk, frame);
        // Once its rsig has passed, a jver 2 frame sets the gateway's channel total to the
        // geolocation card's, unless the total is already known.
        if (gateway) gateway->SetTotalChannelsIfUnknown(Gateway::GeolocationCardChannels);
    }

    if (frame.length == 0) Refuse(rxpk, "Data invalid :" + std::string(dataText, dataLength));
    // size must be an unsigned integer equal to the decoded length: 12 base64 characters decode to
    // 9 bytes, so size must be 9.
    if (!IsUnsigned(size) || size->GetUint64() != frame.length)
        Refuse(rxpk, "Data size does not match bytes received");

    // A rejection by the uplink handler ends only this frame; other exceptions pass up through
    // ParsePushData, which catches only its own rejections.
    try {
        GatewayLinks::HandleFrame(frame, rxpk);
    } catch (const Lora::ReceivedFrame::MessageRejectException& rejection) {
        LOG_WARNING("GW:%s|FRAME-RX|REJECTED|REASON: %s VALUE: %d", euiText.c_str(), rejection.message.c_str(),
                    static_cast<int>(rejection.code));
        return;
    }
    // The level check skips the second Compact call when DEBUG lines would not be printed.
    if (VDR::Logger::isPrintable(VDR::Logger::DEBUG_LEVEL))
        LOG_DEBUG("GW:%s|FRAME-RX|JSON: %s", euiText.c_str(), LogSafeText(Compact(rxpk), PeerMessageLogLimit).c_str());
}

void Receive::CheckRadioValues(const rapidjson::Value& rxpk, Lora::ReceivedFrame& frame) {
    frame.rssi = SignalStrength(rxpk, Member(rxpk, "rssi"), "Invalid rssi value");
    const rapidjson::Value* chan = Member(rxpk, "chan");
    // jver 1 channels must be 0 to 9, the range covered by ChannelCounter's first slots.
    if (!IsUnsigned(chan) || chan->GetUint64() > 9) Refuse(rxpk, "Invalid chan value");
    frame.channel = static_cast<int16_t>(chan->GetUint64());
    const rapidjson::Value* rfch = Member(rxpk, "rfch");
    // A missing or non-unsigned rfch reads as 0 instead of being refused.
    frame.rfChain = IsUnsigned(rfch) ? Signed16(rfch) : 0;
    // FSK frames carry no SNR, so lsnr is neither read nor required for them.
    frame.snr = frame.isFsk ? 0 : TenthsOfDb(rxpk, Member(rxpk, "lsnr"));
}

void Receive::ParseRsig(const rapidjson::Value& rxpk, Lora::ReceivedFrame& frame) {
    const rapidjson::Value* brd = Member(rxpk, "brd");
    if (!IsUnsigned(brd)) Refuse(rxpk, "Invalid board value");
    // brd and aesk accept any unsigned integer and keep its low 8 bits.
    frame.board = static_cast<uint8_t>(brd->GetUint64());
    const rapidjson::Value* aesk = Member(rxpk, "aesk");
    if (!IsUnsigned(aesk)) Refuse(rxpk, "AES Key index not found");
    frame.aesKeyIndex = static_cast<uint8_t>(aesk->GetUint64());
    const rapidjson::Value* rsig = Member(rxpk, "rsig");
    if (rsig == nullptr || !rsig->IsArray()) Refuse(rxpk, "Invalid rsig value");

    const std::string euiText = U64ToHex(frame.gatewayEui, 16, '-');
    // One reception per rsig entry, in order; an empty rsig leaves no antennas and the frame's
    // rssi, channel and snr unchanged.
    frame.antennas.assign(rsig->Size(), AntennaReception());
    // Starting at -32768, a value SignalStrength refuses, means the first antenna always becomes
    // the best; later ones replace it only when strictly stronger.
    int64_t best = -32768;
    for (rapidjson::SizeType i = 0; i < rsig->Size(); ++i) {
        const rapidjson::Value& reading = (*rsig)[i];
        if (!reading.IsObject()) Refuse(rxpk, "Invalid rsig value");
        AntennaReception& antenna = frame.antennas[i];
        // Optional readings default to 0 through Low16 and Signed16; only lsnr (for LoRa) and
        // rssic are required.
        antenna.ant = static_cast<uint8_t>(Low16(Member(reading, "ant")));
        antenna.chan = Low16(Member(reading, "chan"));
        antenna.lsnr = frame.isFsk ? 0 : TenthsOfDb(rxpk, Member(reading, "lsnr"));
        antenna.rssis = Signed16(Member(reading, "rssis"));
        antenna.rssisd = Low16(Member(reading, "rssisd"));
        antenna.foff = Signed16(Member(reading, "foff"));
        const rapidjson::Value* ftime = Member(reading, "ftime");
        // ftime is taken as 32 bits and read as signed, so 4294967295 becomes -1.
        antenna.ftime = IsUnsigned(ftime) ? static_cast<int32_t>(static_cast<uint32_t>(ftime->GetUint64())) : 0;
        const uint8_t ftstat = static_cast<uint8_t>(Low16(Member(reading, "ftstat")));
        // Example: ftstat 0xA3 splits into high bits 2, bit 5 set and low bits 3.
        antenna.ftstatHigh = (ftstat >> 6) & 0x3;
        antenna.ftstatBit5 = (ftstat >> 5) & 0x1;
        antenna.ftstat = ftstat & 0x1F;
        antenna.ftver = static_cast<uint8_t>(Low16(Member(reading, "ftver")));
        antenna.ftdelta = Signed16(Member(reading, "ftdelta"));
        antenna.dbg1 = Low16(Member(reading, "dbg1"));
        antenna.dbg2 = Low16(Member(reading, "dbg2"));
        antenna.rssic = SignalStrength(rxpk, Member(reading, "rssic"), "Invalid rssic value");
        if (antenna.rssic > best) {
            best = antenna.rssic;
            frame.bestAntenna = static_cast<uint8_t>(i);
            frame.rssi = antenna.rssic;
            frame.channel = static_cast<int16_t>(antenna.chan);
            frame.snr = antenna.lsnr;
        }
        LOG_DEBUG(
            "GW:%s|FRAME-RX|ANT %d|RSSIC %ddB|CHAN %d|SNR %dcB|RSSIS %d|RSSID %d|FTIME %d|FOFF %d|FTVER %d|FTDELTA "
            "%d|FTDBG1 %d|FTDBG2 %d",
            euiText.c_str(), antenna.ant, antenna.rssic, antenna.chan, antenna.lsnr, antenna.rssis, antenna.rssisd,
            antenna.ftime, antenna.foff, antenna.ftver, antenna.ftdelta, antenna.dbg1, antenna.dbg2);
    }
    if (VDR::Logger::isPrintable(VDR::Logger::DEBUG_LEVEL)) {
        // Spreading factor 13 marks the FSK rate, so it is shown as 50000 instead of an SF/BW
        // pair.
        const std::string datarate = frame.spreadingFactor == 13 ? std::string("50000")
                                                                 : "SF" + std::to_string(frame.spreadingFactor) +
                                                                       "BW" + std::to_string(frame.bandwidthKhz);
        LOG_DEBUG("GW:%s|FRAME-RX|BRD %u|BEST ANT %u|DATA: %s|JVER %u|FREQ: %3f MHz|DR: %s|RSSI: %d dB SNR: %d cB",
                  euiText.c_str(), static_cast<unsigned>(frame.board), static_cast<unsigned>(frame.bestAntenna),
                  BytesToHex(frame.bytes, frame.length).c_str(), static_cast<unsigned>(frame.jsonVersion),
                  frame.frequencyHz / 1000000.0, datarate.c_str(), frame.rssi, frame.snr);
    }
}

std::pair<uint32_t, uint32_t> Receive::ParseDatarate(const char* text) {
    const std::pair<uint32_t, uint32_t> defaults(125, 12);
    if (text == nullptr) return defaults;
    const char* cursor = text;
    size_t digits = 0;
    // A text whose leading digits read exactly 50000, such as "50000", is the FSK rate whatever
    // follows them.
    if (ReadDecimal(cursor, digits) == 50000 && digits > 0) return {50000, 13};

    if (text[0] != 'S' || text[1] != 'F' || text[2] < '0' || text[2] > '9') return defaults;
    // A hexadecimal spreading factor never reaches "BW", which follows decimal digits only.
    if (StartsWithHexPrefix(text + 2)) return defaults;
    cursor = text + 2;
    // Example: "SF9BW125" reads spreading factor 9, then bandwidth 125 with no unit, giving {125,
    // 9}; "SF13BW125" falls back to the defaults.
    const uint64_t spreadingFactor = ReadDecimal(cursor, digits);
    if (spreadingFactor > 12) return defaults;
    // "BW" must follow the spreading factor's digits directly and must itself be followed by a
    // digit.
    if (cursor[0] != 'B' || cursor[1] != 'W' || cursor[2] < '0' || cursor[2] > '9') return defaults;
    cursor += 2;
    uint64_t bandwidth = ReadDecimal(cursor, digits);
    // A K or M unit scales the bandwidth and reads its fraction: "SF7BW1M6" gives 1600000, and
    // "SF7BW125K" gives 125000.
    if (*cursor == 'K')
        bandwidth = bandwidth * 1000 + ReadFraction(cursor + 1, 100);
    else if (*cursor == 'M')
        bandwidth = bandwidth * 1000000 + ReadFraction(cursor + 1, 100000);
    // A bandwidth of 0 or above 100000000 falls back to the defaults.
    if (bandwidth < 1 || bandwidth > 100000000) return defaults;
    return {static_cast<uint32_t>(bandwidth), static_cast<uint32_t>(spreadingFactor)};
}

std::pair<uint16_t, uint16_t> Receive::ParseCodingRate(const char* text) {
    if (text == nullptr) return {0, 0};
    const char* cursor = text;
    // An empty numerator falls back to 65535, as does an empty denominator below.
    const uint64_t numerator = ReadNumber(cursor, 65535);
    // The "/" must follow the leading decimal digits.
    const char* separator = text;
    size_t digits = 0;
    ReadDecimal(separator, digits);
    // In "4/5" the '/' is found at index 1, right after the leading digits; any other character
    // there gives {0, 0}.
    if (*separator != '/') return {0, 0};
    cursor = separator + 1;
    const uint64_t denominator = ReadNumber(cursor, 65535);
    // Example: "4/5" gives {4, 5} and "4/" gives {4, 65535}; anything after the denominator is
    // ignored.
    return {static_cast<uint16_t>(numerator), static_cast<uint16_t>(denominator)};
}

void Receive::ParseStat(const rapidjson::Value& stat, uint64_t gatewayEui) {
    if (!stat.IsObject()) Refuse(stat, "Invalid 'stat' data member");
    const rapidjson::Value* hal = Member(stat, "hal");
    // Only an exact match of hal with ExtendedStatHalVersion selects the extended layout and its
    // key list.
    const bool extended = hal != nullptr && hal->IsString() && std::string(hal->GetString()) == ExtendedStatHalVersion;
    if (extended)
        RequireKeys(stat, StatKeysV2, false);
    else
        RequireKeys(stat, StatKeysV1, false);

    const rapidjson::Value* lati = Member(stat, "lati");
    const rapidjson::Value* lon = Member(stat, "long");
    const rapidjson::Value* alti = Member(stat, "alti");
    // A position counts only when all three members are present; then each must be a number, and
    // otherwise none of them is checked.
    const bool hasPosition = lati != nullptr && lon != nullptr && alti != nullptr;
    if (hasPosition && (!IsNumber(lati) || !IsNumber(lon) || !IsNumber(alti)))
        Refuse(stat, "Invalid position data member");

    // ReadStatus may refuse, and it runs before any gateway is touched, so a refused stat changes
    // nothing.
    const GatewayStatus status = ReadStatus(stat, extended);
    // The channel total is set before the EUI check, through Find, which holds the list lock only
    // for its search.
    if (const GatewayMemoryList::Pointer gateway = Gateways().Find(gatewayEui))
        gateway->SetTotalChannelsIfUnknown(extended ? Gateway::GeolocationCardChannels : Gateway::PlainCardChannels);
    if (gatewayEui == 0 || gatewayEui == UINT64_MAX) return;

    GatewayMemoryList& gateways = Gateways();
    // The list lock guards each gateway's status sums and position, so the summing and the
    // database write of the sums both happen under it.
    std::lock_guard<VDR::Lock> guard(gateways.ListMutex());
    const GatewayMemoryList::Pointer gateway = gateways.FindUnlocked(gatewayEui);
    if (!gateway) return;
    // Storage is written only when ReportStatistics returns true, using the sums the gateway now
    // holds.
    if (gateway->ReportStatistics(status))
        DbUpdateGatewayStatus(gatewayEui, static_cast<int32_t>(gateway->ProtocolVersion()),
                              StatusRecord(gateway->GetStatistics()));
    if (hasPosition) {
        // Altitude passes through float, so 12.3 is compared and stored as 12.300000190734863.
        const double altitude = static_cast<double>(static_cast<float>(alti->GetDouble()));
        // The position goes to storage only when UpdatePosition returns true.
        if (gateway->UpdatePosition(lati->GetDouble(), lon->GetDouble(), altitude))
            DbUpdateGatewayPosition(gatewayEui, PositionRecord(gateway->Position()));
    }
}

void Receive::ParseSpectralScan(const rapidjson::Value& scan, uint64_t gatewayEui) {
    const std::string text = Compact(scan);
    const rapidjson::Value* start = Member(scan, "start");
    const rapidjson::Value* stop = Member(scan, "stop");
    // start and stop must be unsigned integers that fit 32 bits; otherwise the handler is not
    // called.
    const bool ranged = IsUnsigned(start) && IsUnsigned(stop) && start->GetUint64() <= UINT32_MAX &&
                        stop->GetUint64() <= UINT32_MAX;
    if (ranged && GatewayLinks::HandleSpectralScan(gatewayEui, static_cast<uint32_t>(start->GetUint64()),
                                                   static_cast<uint32_t>(stop->GetUint64()), text))
        return;
    // Invalid results are logged, not refused, so the body's command member is still read.
    LOG_INFO("Spectral scan result is invalid");
}

void Receive::ParseCommand(const rapidjson::Value& command) {
    // Both branches throw, so every command member ends in a rejection; only the reason differs.
    if (Member(command, "node") != nullptr) Refuse(command, "Commands not supported by packet forwarder protocol");
    Refuse(command, "Missing 'node' data member");
}

}  // namespace JSON
