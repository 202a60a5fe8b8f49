/*
 * Wraps SQLite's prepared statements: a Statement owns one for reuse, and a StatementRun borrows
 * it to bind, step and read columns, in that order. Result codes go back to the caller instead of
 * being raised.
 */
#include "Statement.h"

namespace Durolith::detail {

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

int Statement::prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size() + 1), SQLITE_PREPARE_PERSISTENT, &stmt,
                                nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return rc;
    }
    // The old statement is released only once the new one has compiled, so a failed prepare leaves
    // this object as it was.
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = stmt;
    return SQLITE_OK;
}

StatementRun::~StatementRun() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int StatementRun::bind(int index, const std::vector<Zul::Byte>& bytes) {
    // data() of an empty vector may be null, and SQLite binds a null pointer as NULL.
    if (bytes.empty()) return sqlite3_bind_zeroblob(stmt_, index, 0);
    // SQLITE_STATIC makes no copy, so the bytes must stay alive and unchanged until the run ends
    // and clears its bindings.
    return sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_STATIC);
}

int StatementRun::bind(int index, std::int64_t number) { return sqlite3_bind_int64(stmt_, index, number); }

int StatementRun::step() { return sqlite3_step(stmt_); }

void StatementRun::column(int column, std::vector<Zul::Byte>& out) const {
    // SQLite's pointer lasts only until the next step, reset or type conversion, hence the copy
    // into out.
    const auto* data = static_cast<const Zul::Byte*>(sqlite3_column_blob(stmt_, column));
    int size = sqlite3_column_bytes(stmt_, column);
    if (data && size > 0) {
        out.assign(data, data + size);
    } else {
        out.clear();
    }
}

std::int64_t StatementRun::columnInt(int column) const { return sqlite3_column_int64(stmt_, column); }

}  // namespace Durolith::detail
