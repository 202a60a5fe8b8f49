#pragma once

#include <Zul/Config.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Durolith::detail {

// One prepared SQLite statement, finalized when the object ends. Owned by
// the environment's table of statements; used only under the environment's
// mutex.
class Statement {
public:
    Statement() = default;
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Prepares `sql` on `db`; returns SQLite's result code (SQLITE_OK on
    // success).
    int prepare(sqlite3* db, const std::string& sql);

    // Forgets the statement without finalizing it: for a process that
    // inherited the handle through fork and must not touch it.
    void abandon() noexcept { stmt_ = nullptr; }

    sqlite3_stmt* get() const noexcept { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// One execution of a Statement. Resets the statement and clears its
// bindings on every exit, so no statement stays active (an active statement
// would hold a read transaction and delay the commit of later writes).
class StatementRun {
public:
    explicit StatementRun(const Statement& statement) noexcept : stmt_(statement.get()) {}
    ~StatementRun();
    StatementRun(const StatementRun&) = delete;
    StatementRun& operator=(const StatementRun&) = delete;

    // Binds bytes as a BLOB; an empty sequence binds an empty BLOB, not NULL.
    int bind(int index, const std::vector<Zul::Byte>& bytes);
    int bind(int index, std::int64_t number);
    int step();
    // The BLOB of column `column` of the current row; NULL reads as empty.
    void column(int column, std::vector<Zul::Byte>& out) const;
    std::int64_t columnInt(int column) const;

private:
    sqlite3_stmt* stmt_;
};

}  // namespace Durolith::detail
