#pragma once
// The in-memory lists of device profiles, network profiles, ADR policies and
// application networks: each a sorted list keyed by the record's id text,
// loaded from its database table and kept in step with the console's and the
// cloud's changes by four operations (load all, add from JSON, update from
// JSON, remove).
//
// Records are held by std::shared_ptr: a record found by a lookup stays valid
// after its removal or replacement until its last holder drops it.
//
// Locking: the list mutex (ListMutex()) guards the vector; each record has its
// own mutex (lock()/unlock()) that guards its members. Order: list mutex, then
// record mutex; the database is read under the list mutex (loads). A device
// may take a list mutex under its own lock, never the other way round.
//
// `Record` provides:
//   using Row = ...;                                  its database row record
//   static constexpr const char* IdKey;               JSON member of the id text
//   static const char* SelectAll();                   statement of every row, with ";"
//   static Row ReadRow(ILoraDatabase&, const std::string& id);  one row by id
//   explicit Record(const Row&);
//   void UpdateMember(const std::string& name, const Json::Value& value);
//   static bool MemberFits(const std::string& name, const Json::Value& value);
//   std::string updated_at;

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Database/DatabaseClient.h"
#include "Database/ILoraDatabase.h"
#include "Database/ProcessDatabase.h"
#include "Database/OptionalField.h"
#include "Utilities/BinarySearchVector.h"
#include "Utilities/DateTime.h"

// Stores one JSON member into a record member the way the profile updates
// convert: null unsets an optional member (value and `assigned` stay); other
// values convert as the JSON library converts them (to an unsigned 32-bit
// integer cut to the member's width, a double narrowed to float, a bool, a
// text). A value the library cannot convert raises Json::Exception.
void StoreJsonValue(OptionalField<uint8_t>& member, const Json::Value& value);
void StoreJsonValue(OptionalField<uint16_t>& member, const Json::Value& value);
void StoreJsonValue(OptionalField<int32_t>& member, const Json::Value& value);
void StoreJsonValue(OptionalField<float>& member, const Json::Value& value);
void StoreJsonValue(bool& member, const Json::Value& value);
void StoreJsonValue(std::string& member, const Json::Value& value);

// Whether StoreJsonValue takes `value` into a member of type T without a
// conversion error and without cutting it to the member's width.
template <typename T>
bool JsonValueFits(const Json::Value& value);
template <>
bool JsonValueFits<OptionalField<uint8_t>>(const Json::Value& value);
template <>
bool JsonValueFits<OptionalField<uint16_t>>(const Json::Value& value);
template <>
bool JsonValueFits<OptionalField<int32_t>>(const Json::Value& value);
template <>
bool JsonValueFits<OptionalField<float>>(const Json::Value& value);
template <>
bool JsonValueFits<bool>(const Json::Value& value);
template <>
bool JsonValueFits<std::string>(const Json::Value& value);

// One row of a record's table of JSON-updatable members.
template <typename Record>
struct JsonMember {
    const char* name;
    void (*store)(Record& record, const Json::Value& value);
    bool (*fits)(const Json::Value& value);
};

template <typename MemberPointer>
struct MemberPointerTraits;
template <typename Record, typename T>
struct MemberPointerTraits<T Record::*> {
    using RecordType = Record;
    using Type = T;
};

// The table row of the record member `Member` under the JSON key `name`.
template <auto Member>
constexpr JsonMember<typename MemberPointerTraits<decltype(Member)>::RecordType> JsonMemberOf(const char* name) {
    using Traits = MemberPointerTraits<decltype(Member)>;
    return {name, [](typename Traits::RecordType& record, const Json::Value& value) {
                StoreJsonValue(record.*Member, value);
            },
            &JsonValueFits<typename Traits::Type>};
}

// Stores `value` through the member of `table` called `name`; other names
// are ignored.
template <typename Record, size_t N>
void StoreNamedMember(const JsonMember<Record> (&table)[N], Record& record, const std::string& name,
                      const Json::Value& value) {
    for (const JsonMember<Record>& member : table) {
        if (name == member.name) {
            member.store(record, value);
            return;
        }
    }
}

// Whether the member of `table` called `name` takes `value`; names not in
// the table are ignored and fit.
template <typename Record, size_t N>
bool NamedMemberFits(const JsonMember<Record> (&table)[N], const std::string& name, const Json::Value& value) {
    for (const JsonMember<Record>& member : table) {
        if (name == member.name) return member.fits(value);
    }
    return true;
}

template <typename Record>
class RecordMemoryList : public BinarySearchVector::List<std::string, Record> {
public:
    using Base = BinarySearchVector::List<std::string, Record>;
    using Row = typename Record::Row;

    explicit RecordMemoryList(bool load = false) {
        if (load) LoadFromDatabase();
    }

    // Adds every row of the table whose id is not listed yet; listed records
    // keep their contents. Nothing without a database or when the query fails.
    void LoadFromDatabase() {
        ILoraDatabase* db = ProcessDatabase();
        if (db == nullptr) return;
        DatabaseClient reader(db->GetSqlDb(), Record::SelectAll());
        for (;;) {
            std::lock_guard<std::mutex> guard(this->ListMutex());
            Row row(reader);
            if (row.id == -1) return;
            this->Add(std::make_shared<Record>(row));
        }
    }

    // (Re)loads the record named by the JSON's id member from its database row,
    // replacing a listed record with that id. The list is unchanged when the
    // table has no such row. Always 1. The row is read under the list mutex:
    // when two threads write one id and then reload it, the record listed
    // last is read after both writes.
    int32_t AddFromJson(const Json::Value& json) {
        const std::string id = IdOf(json);
        ILoraDatabase* db = ProcessDatabase();
        if (db == nullptr) return 1;
        std::lock_guard<std::mutex> guard(this->ListMutex());
        Row row = Record::ReadRow(*db, id);
        if (row.id == -1) return 1;
        auto record = std::make_shared<Record>(row);
        this->RemoveUnlocked(record->key);
        this->Add(std::move(record));
        return 1;
    }

    // Overwrites the members named in the JSON of the listed record with the
    // JSON's id and sets its `updated_at` to now: 1; 0 when no record has the
    // id. A value the JSON library cannot convert raises Json::Exception; the
    // members stored before it keep their new values and `updated_at` stays.
    int32_t UpdateFromJson(const Json::Value& json) {
        std::shared_ptr<Record> record = this->FindAndLock(IdOf(json), true);
        if (!record) return 0;
        std::lock_guard<Record> guard(*record, std::adopt_lock);
        for (const std::string& name : json.getMemberNames()) record->UpdateMember(name, json[name]);
        DateTime now;
        now.Now();
        record->updated_at = DateTime::FormatIso(now);
        return 1;
    }

    // Whether every member of the JSON object that the records read fits its
    // member (Record::MemberFits), so that UpdateFromJson and a record built
    // from the stored row take the object whole. Callers check before they
    // write anything.
    static bool Accepts(const Json::Value& json) {
        if (!json.isObject()) return false;
        for (const std::string& name : json.getMemberNames()) {
            if (!Record::MemberFits(name, json[name])) return false;
        }
        return true;
    }

    // Takes the record with `id` out of the list: true when there was one.
    // The caller holds ListMutex(). Threads still using the record keep it.
    bool Remove(const std::string& id) { return this->RemoveUnlocked(id) != nullptr; }

private:
    // The id member as text: empty when absent or null.
    static std::string IdOf(const Json::Value& json) {
        if (!json.isObject()) return std::string();
        const Json::Value& id = json[Record::IdKey];
        return id.isNull() ? std::string() : id.asString();
    }
};
