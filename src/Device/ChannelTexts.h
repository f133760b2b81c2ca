#pragma once
// The session and profile channel texts as the MAC-command exchange reads
// them: uplink records of 10 hex digits (index, frequency as 3 bytes in the
// plan's frequency unit, datarate range), downlink records of 8 (index,
// frequency). The device moves its session text towards the profile's one
// record per accepted NewChannelReq or DlChannelReq. Stateless.

#include <cstddef>
#include <string>

constexpr size_t UplinkChannelRecordWidth = 10;
constexpr size_t DownlinkChannelRecordWidth = 8;

// The profile's uplink text (cut to whole records) extended, for every
// record of `session` beyond its length, by that record's index with
// frequency and datarates zero (the channel is to be removed).
std::string ExtendedProfileChannels(const std::string& session, std::string profile);

// The session text after the device accepted the next channel of `profile`:
// the session text followed by the profile record at the session's length,
// or that record alone when the session text is no prefix of the profile's.
// Empty when the profile holds no record there.
std::string GrownChannelText(const std::string& session, const std::string& profile, size_t width);
