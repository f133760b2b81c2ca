/*
 * Grows a device's session channel text toward its profile's, treating both as runs of fixed-width
 * hex records.
 */
#include "Device/ChannelTexts.h"

std::string ExtendedProfileChannels(const std::string& session, std::string profile) {
    // The profile is first cut to whole records, e.g. 23 characters become 20. Each session record
    // past that point is then appended with its 2-digit index and eight zeros.
    profile.resize(profile.size() - profile.size() % UplinkChannelRecordWidth);
    for (size_t offset = profile.size(); offset + UplinkChannelRecordWidth <= session.size();
         offset += UplinkChannelRecordWidth) {
        profile += session.substr(offset, 2) + "00000000";
    }
    return profile;
}

std::string GrownChannelText(const std::string& session, const std::string& profile, size_t width) {
    // This is the start of the first record the session does not fully hold. Example: session 20
    // long, width 10: next is 20, and the profile needs at least 30 characters.
    const size_t next = session.size() - session.size() % width;
    if (profile.size() < next + width) return std::string();
    const std::string record = profile.substr(next, width);
    return profile.compare(0, session.size(), session) == 0 ? session + record : record;
}
