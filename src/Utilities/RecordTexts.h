#pragma once
// What texts a stored profile, application network or ADR policy may hold,
// one rule for every source that writes them (the console, the cloud's
// answers). Pure functions; thread-safe.

#include <json/json.h>

#include <optional>
#include <string>

// The name of the member of `value` (itself named `name`), at any depth,
// whose name or text holds a NUL character (an escaped "\u0000"), or nullopt
// when none does: a stored text would end at its first NUL. Recurses once
// per level of `value` (outside JSON is read within JsonNestingLimit).
std::optional<std::string> MemberHoldingNul(const Json::Value& value, const std::string& name);

// Who names a new id.
enum class IdSource {
    // An operator's command line: its words are joined by single blanks and
    // a word starting with '#' begins a comment.
    Console,
    // The cloud's answers: ids arrive as JSON texts, and the cloud names its
    // records by them as they are.
    Cloud,
};

// Why `id` cannot be taken from `source` as a new id, or nullptr when it can
// ("is empty", "is not valid UTF-8", ...). Ids are one text in the table, the
// in-memory lists and every answer, and the listings and the check-in write
// them as JSON, which shows bytes that are no UTF-8 as other text: no source
// may give those. The table keeps ids without double quotes, and the console
// must be able to type an id back: from the console an id is also refused
// when it is empty, holds a double quote or a control character, starts or
// ends with a blank, holds two blanks in a row, or has a word starting with
// '#'. The cloud's ids are kept with those (its double quotes are removed
// where it is stored). NUL characters are MemberHoldingNul's.
const char* IdRefusal(const std::string& id, IdSource source);
