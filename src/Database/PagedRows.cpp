/*
 * Walks a table's rows in key order, a window of PageKeys keys at a time. NextKey finds the
 * nearest existing key from position_. Fill spans a window from that key, moves position_ past the
 * window and opens a reader on that page, skipping pages that come back empty.
 */
#include "Database/PagedRows.h"

#include <cstdlib>
#include <limits>

namespace {

constexpr int64_t KeyMin = std::numeric_limits<int64_t>::min();
constexpr int64_t KeyMax = std::numeric_limits<int64_t>::max();

}  // namespace

PagedRows::PagedRows(SqlDb& db, const PagedSelect& select) : db_(db), newestFirst_(select.newestFirst) {
    const std::string key = select.table + ".id";
    // The filter is put in parentheses so that an OR inside it cannot escape the key bounds:
    // filter "a OR b" gives " WHERE (a OR b) AND t.id BETWEEN ? AND ?".
    const std::string where = select.filter.empty() ? " WHERE " : " WHERE (" + select.filter + ") AND ";
    pageText_ = select.select + where + key + " BETWEEN ? AND ? ORDER BY " + key + (select.newestFirst ? " DESC;" : ";");
    nextKeyText_ = std::string("SELECT ") + (select.newestFirst ? "max(id)" : "min(id)") + " FROM " + select.table +
                   " WHERE id " + (select.newestFirst ? "<=" : ">=") + " ?;";
    position_ = select.newestFirst ? KeyMax : KeyMin;
}

std::optional<int64_t> PagedRows::NextKey() {
    SqlDb::Client reader(&db_);
    if (!reader.Execute(nextKeyText_, true, {*position_}) || !reader.Next()) return std::nullopt;
    const std::string text = reader.GetItem(0);
    if (text.empty()) return std::nullopt;
    return std::strtoll(text.c_str(), nullptr, 10);
}

bool PagedRows::Fill() {
    while (rowsLeft_ == 0) {
        if (ended_) return false;
        const std::optional<int64_t> key = NextKey();
        if (!key) {
            ended_ = true;
            return false;
        }
        // The window [low, high] of keys this page reads, kept inside int64.
        int64_t low = *key;
        int64_t high = *key;
        if (newestFirst_) {
            // The window is clamped at KeyMin, and reaching KeyMin ends the walk rather than
            // computing KeyMin - 1. For example, walking down from key 1000 gives low 873 and a
            // next position of 872.
            low = *key < KeyMin + (PageKeys - 1) ? KeyMin : *key - (PageKeys - 1);
            ended_ = low == KeyMin;
            if (!ended_) position_ = low - 1;
        } else {
            high = *key > KeyMax - (PageKeys - 1) ? KeyMax : *key + (PageKeys - 1);
            ended_ = high == KeyMax;
            if (!ended_) position_ = high + 1;
        }
        page_.reset();
        page_.emplace(&db_);
        if (!page_->Execute(pageText_, true, {low, high})) {
            ended_ = true;
            return false;
        }
        rowsLeft_ = page_->GetRowCount();
    }
    return true;
}
