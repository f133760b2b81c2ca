#pragma once
// The rows of a listing statement read a window of keys at a time, so that a
// listing holds one page of rows whatever the table's size, and holds the
// database only while one page is read: its rows are never copied whole.
// The walk follows the integer key of one table (its rowid, the statement's
// first column), up or down. A row there through the whole walk is read once;
// one added or deleted meanwhile is read at most once. Belongs to the thread
// that made it; `db` must outlive it.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "Database/SqlDb.h"

// A listing statement to read in pages.
struct PagedSelect {
    PagedSelect(std::string table, std::string select, std::string filter = "", bool newestFirst = false)
        : table(std::move(table)), select(std::move(select)), filter(std::move(filter)), newestFirst(newestFirst) {}

    // The table whose key the walk follows, as the statement names it.
    std::string table;
    // "SELECT <table>.id, ... FROM ...", without WHERE, ORDER BY or ";".
    std::string select;
    // A condition the listed rows meet, or "" for every row.
    std::string filter;
    // Walk the keys from the highest down (the newest rows first).
    bool newestFirst;
};

class PagedRows {
public:
    // Keys a page spans: at most this many rows are held at once.
    static constexpr int64_t PageKeys = 128;

    PagedRows(SqlDb& db, const PagedSelect& select);
    PagedRows(const PagedRows&) = delete;
    PagedRows& operator=(const PagedRows&) = delete;

    // Reads the next row into `row` (a row record whose constructor takes the
    // reader); false at the end, or once a statement failed. A constructor
    // that throws costs its row only: the walk goes on after it.
    template <typename Row>
    bool Read(Row& row) {
        if (!Fill()) return false;
        --rowsLeft_;
        row = Row(*page_);
        return true;
    }
    // A column of the row read last, as text.
    std::string Item(int32_t column) const { return page_ ? page_->GetItem(column) : std::string(); }

private:
    // Reads pages until one holds a row; false when no key is left.
    bool Fill();
    // The next key of the table past the walk's position, if any.
    std::optional<int64_t> NextKey();

    SqlDb& db_;
    bool newestFirst_;
    std::string pageText_;
    std::string nextKeyText_;
    // The first key not yet walked (up: the lowest; down: one above the highest).
    std::optional<int64_t> position_;
    bool ended_ = false;
    std::optional<SqlDb::Client> page_;
    size_t rowsLeft_ = 0;
};
