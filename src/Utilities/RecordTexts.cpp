/*
 * Checks texts for what records cannot take. MemberHoldingNul walks a JSON value for a NUL in any
 * string or member name. IdRefusal runs an id through the table of rules in order and returns the
 * first failing rule's refusal. A console id is held to every rule, and a cloud id only to those
 * marked cloudToo.
 */
#include "Utilities/RecordTexts.h"

#include <algorithm>

#include "Utilities/TextUtilities.h"

namespace {

bool HoldsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

bool IsEmpty(const std::string& id) { return id.empty(); }
bool IsNotUtf8(const std::string& id) { return !IsValidUtf8(id); }
bool HoldsDoubleQuote(const std::string& id) { return id.find('"') != std::string::npos; }

bool HoldsControlCharacter(const std::string& id) {
    return std::any_of(id.begin(), id.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// Only the space counts as a blank here; a tab is already refused as a control character.
bool HasStrayBlank(const std::string& id) {
    return !id.empty() && (id.front() == ' ' || id.back() == ' ' || id.find("  ") != std::string::npos);
}

// A word starts with '#' at the front of the id or after a space, so "a#b" passes.
bool HasCommentWord(const std::string& id) {
    return !id.empty() && (id.front() == '#' || id.find(" #") != std::string::npos);
}

struct IdRule {
    bool (*breaks)(const std::string& id);
    const char* refusal;
    bool cloudToo;  // also refused from the cloud
};

// In the order the refusals are told.
const IdRule IdRules[] = {
    {&IsEmpty, "is empty", false},
    {&IsNotUtf8, "is not valid UTF-8", true},
    {&HoldsDoubleQuote, "holds a double quote", false},
    {&HoldsControlCharacter, "holds a control character", false},
    {&HasStrayBlank, "starts or ends with a blank or holds two blanks in a row", false},
    {&HasCommentWord, "has a word starting with '#'", false},
};

}  // namespace

std::optional<std::string> MemberHoldingNul(const Json::Value& value, const std::string& name) {
    // A string holding a NUL reports `name`, the member it sits under. Array elements pass on
    // their array's name, so a NUL in an element of member "a" gives "a".
    if (value.isString()) return HoldsNul(value.asString()) ? std::optional<std::string>(name) : std::nullopt;
    if (value.isArray()) {
        for (const Json::Value& element : value) {
            std::optional<std::string> holder = MemberHoldingNul(element, name);
            if (holder) return holder;
        }
    }
    if (value.isObject()) {
        for (const std::string& member : value.getMemberNames()) {
            if (HoldsNul(member)) return member;
            std::optional<std::string> holder = MemberHoldingNul(value[member], member);
            if (holder) return holder;
        }
    }
    return std::nullopt;
}

const char* IdRefusal(const std::string& id, IdSource source) {
    // From the cloud only the UTF-8 rule applies, so an empty cloud id gives nullptr.
    for (const IdRule& rule : IdRules)
        if ((source == IdSource::Console || rule.cloudToo) && rule.breaks(id)) return rule.refusal;
    return nullptr;
}
