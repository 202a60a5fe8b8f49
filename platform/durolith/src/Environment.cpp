/*
 * Does the SQLite work behind connections and maps, with open environments shared through a
 * registry keyed by file path. Environment::open finds or makes an environment, openHandle sets up
 * its file, and openTable prepares a table's statements once for the record operations to reuse.
 * Those operations first check that the process is the one that opened the file, then take the
 * environment's mutex, then bind and step. A result code they do not expect goes to fail, which
 * raises DatabaseException with a hint.
 */
#include "Environment.h"

#include <Durolith/Exception.h>
#include <Zul/Properties.h>
#include <ZulUtil/Mutex.h>
#include <pthread.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "Names.h"

namespace Durolith::detail {

namespace {

constexpr const char* kHomeProperty = "Durolith.Home";
constexpr const char* kDefaultHome = "db";
constexpr const char* kBusyTimeoutProperty = "Durolith.BusyTimeout";
constexpr int kDefaultBusyTimeoutMs = 10000;

// The process's open environments by absolute file path. Entries are weak:
// an environment ends with its last connection and its entry is replaced on
// the next open of that path. The registry's mutex is held across fork
// (pthread_atfork) so that a child never inherits it locked.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<Environment>> environments;
};

// A global because fork handlers take no arguments. It is set before the handlers are registered,
// so they never find it null.
Registry* gRegistry = nullptr;

void lockRegistryForFork() { gRegistry->mutex.lock(); }
void unlockRegistryAfterFork() { gRegistry->mutex.unlock(); }

// Never destroyed: connections may still end during static destruction.
Registry& registry() {
    static Registry* instance = [] {
        gRegistry = new Registry;
        // One unlock function serves both sides: fork copies the mutex as locked by the forking
        // thread, and parent and child each release their own copy.
        pthread_atfork(lockRegistryForFork, unlockRegistryAfterFork, unlockRegistryAfterFork);
        return gRegistry;
    }();
    return *instance;
}

std::string hintFor(int rc, int busyTimeoutMs) {
    // The low byte is SQLite's primary code; extended codes add detail above it. For example,
    // SQLITE_IOERR_READ is 266, and 266 & 0xff is 10, which is SQLITE_IOERR.
    switch (rc & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return "; another process kept the environment locked for longer than " +
                   std::string(kBusyTimeoutProperty) + " (" + std::to_string(busyTimeoutMs) +
                   " ms): retry, raise that property, or stop the other process";
        case SQLITE_FULL:
            return "; the disk (or the process's file size limit) is full: free space and retry";
        case SQLITE_IOERR:
            return "; the file could not be read or written: check the disk, its free space and "
                   "the system log";
        case SQLITE_NOTADB:
            return "; the file is not a SQLite database: move it away or set " + std::string(kHomeProperty) +
                   " to another folder";
        case SQLITE_CORRUPT:
            return "; the file is damaged: restore it from a backup, or salvage its records with "
                   "the sqlite3 shell's .recover command";
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_READONLY:
        case SQLITE_AUTH:
            return "; check that the folder and the file exist and that this process may write "
                   "them";
        default:
            return "";
    }
}

}  // namespace

std::shared_ptr<Environment> Environment::open(const Zul::CommunicatorPtr& communicator, const std::string& envName) {
    // Comes first because envName becomes a file name below, where a '/' could lead out of the
    // home folder.
    checkEnvironmentName(envName);
    if (!communicator) {
        throw DatabaseException(__FILE__, __LINE__,
                                "cannot open environment " + printable(envName) +
                                    " without a communicator: pass the service's communicator");
    }
    Zul::PropertiesPtr properties = communicator->getProperties();
    const std::string home = properties->getProperty(kHomeProperty, kDefaultHome);
    int busyTimeoutMs = properties->getIntProperty(kBusyTimeoutProperty, kDefaultBusyTimeoutMs);
    // With 0, SQLite reports a locked file at once instead of waiting.
    if (busyTimeoutMs < 0) busyTimeoutMs = 0;

    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path folder = fs::absolute(fs::path(home), ec);
    if (ec) {
        throw DatabaseException(__FILE__, __LINE__,
                                "cannot resolve the folder " + printable(home) + " (" + kHomeProperty +
                                    ") of environment " + printable(envName) + ": " + ec.message());
    }
    // Lets different spellings of a folder share one registry key: from /srv, both "db" and
    // "x/../db" become /srv/db. This works on the text alone and resolves no symbolic links.
    folder = folder.lexically_normal();
    const std::string path = (folder / (envName + ".db")).string();

    Registry& reg = registry();
    // Held until open returns, so two threads asking for the same path cannot both make a handle.
    // A slow open therefore also holds up opens of other paths.
    std::lock_guard<std::mutex> lock(reg.mutex);
    // A new path gets an empty entry, which lock() treats like an expired one. If the open below
    // raises, the entry stays empty and the next call tries again.
    auto& slot = reg.environments[path];
    if (std::shared_ptr<Environment> existing = slot.lock()) {
        // After fork, the child's copy of the registry can still lead to the parent's environment.
        // The pid then differs, and the child goes on to make its own and replace the entry.
        if (existing->pid_ == ::getpid()) return existing;
    }

    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder)) {
        throw DatabaseException(__FILE__, __LINE__,
                                "cannot create the folder " + printable(folder.string()) + " for environment " +
                                    printable(envName) + ": " +
                                    (ec ? ec.message() : std::string("a file of that name is in the way")) + "; set " +
                                    kHomeProperty + " to a folder this process may write");
    }
    std::shared_ptr<Environment> environment(new Environment(envName, path, busyTimeoutMs));
    environment->openHandle();
    // Published only once the handle is ready. If openHandle raises, the environment is destroyed
    // and its destructor closes whatever handle SQLite had made.
    slot = environment;
    return environment;
}

// Does not touch the file; openHandle must run before any other use. The pid recorded here is what
// checkProcess and the destructor compare with.
Environment::Environment(std::string name, std::string path, int busyTimeoutMs)
    : name_(std::move(name)), path_(std::move(path)), busyTimeoutMs_(busyTimeoutMs), pid_(::getpid()) {}

Environment::~Environment() {
    if (::getpid() != pid_) {
        // Inherited through fork: leave the parent's handle alone.
        for (auto& entry : tables_) {
            Table& t = *entry.second;
            // Names the seven statements that openTable prepares; one added to Table must be added
            // here too, or a forked child would not abandon it.
            for (Statement* s : {&t.put, &t.erase, &t.find, &t.count, &t.first, &t.atOrAfter, &t.after}) {
                s->abandon();
            }
        }
        return;
    }
    // The prepared statements go before the handle they belong to; sqlite3_close_v2 would
    // otherwise put off the real close until the last of them is finalized.
    tables_.clear();
    if (db_) sqlite3_close_v2(db_);
}

void Environment::openHandle() {
    ZulUtil::Mutex::Lock lock(mutex_);
    // NOMUTEX turns off SQLite's own locking of the handle, so mutex_ must be held around its use.
    // EXRESCODE asks for extended result codes, which hintFor masks.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    int rc = sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) fail(rc, "cannot open the environment file", "");
    // Set before the statements below so that they, too, wait for another process that holds the
    // file.
    sqlite3_busy_timeout(db_, busyTimeoutMs_);

    // Every commit is synced to the write-ahead log: a put that returned
    // survives a crash of the process or of the machine, and a killed writer
    // leaves only whole transactions behind.
    Statement journal;
    prepare(journal, "PRAGMA journal_mode=WAL", "");
    {
        StatementRun run(journal);
        rc = run.step();
        if (rc != SQLITE_ROW) fail(rc, "cannot switch the environment file to WAL", "");
        const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(journal.get(), 0));
        // SQLite answers with the mode now in force, even when it could not switch, so getting a
        // row does not prove that WAL is on.
        if (!mode || std::string(mode) != "wal") {
            throw DatabaseException(__FILE__, __LINE__,
                                    "environment " + printable(name_) + " (" + path_ +
                                        "): the file cannot use write-ahead logging (journal mode " +
                                        printable(mode ? mode : "") + "); keep " + kHomeProperty +
                                        " on a local file system");
        }
    }
    for (const char* sql : {"PRAGMA synchronous=FULL",
                            // Reads the schema now, so a damaged file is reported at open.
                            "SELECT count(*) FROM sqlite_schema"}) {
        Statement statement;
        prepare(statement, sql, "");
        StatementRun run(statement);
        while ((rc = run.step()) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) fail(rc, "cannot read the environment file", "");
    }
}

// dbName only labels the error, and fail leaves an empty one out. The caller holds mutex_.
void Environment::prepare(Statement& statement, const std::string& sql, const std::string& dbName) {
    int rc = statement.prepare(db_, sql);
    if (rc != SQLITE_OK) fail(rc, "cannot prepare a statement", dbName);
}

// Called before mutex_ is taken: if another thread held it during fork, the child's copy would
// stay locked, and locking first would hang instead of raising.
void Environment::checkProcess() const {
    if (::getpid() != pid_) {
        throw DatabaseException(__FILE__, __LINE__,
                                "environment " + printable(name_) + " (" + path_ + ") was opened by process " +
                                    std::to_string(pid_) + " and cannot be used by process " +
                                    std::to_string(::getpid()) + " after fork: make a new connection in this process");
    }
}

// Never returns normally, so callers go on after it knowing that rc was the code they wanted.
void Environment::fail(int rc, const std::string& what, const std::string& dbName) const {
    std::string message = "environment " + printable(name_) + " (" + path_ + ")";
    if (!dbName.empty()) message += ", database " + printable(dbName);
    message += ": " + what + ": ";
    // Read while the caller still holds mutex_, since a later call on the handle replaces its
    // text. Without a handle, only the general text for the code is left.
    message += db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    message += " (SQLite code " + std::to_string(rc) + ")";
    message += hintFor(rc, busyTimeoutMs_);
    throw DatabaseException(__FILE__, __LINE__, message);
}

// The reference stays valid for the environment's life: tables_ owns each Table through a pointer
// and is cleared only in the destructor.
Environment::Table& Environment::openTable(const std::string& dbName, bool createDb) {
    checkDatabaseName(name_, dbName);
    checkProcess();
    ZulUtil::Mutex::Lock lock(mutex_);
    auto found = tables_.find(dbName);
    // A database already opened in this process is returned whatever createDb says.
    if (found != tables_.end()) return *found->second;

    // A table name cannot be a bound parameter, so it goes into the SQL text quoted.
    const std::string quoted = quoteIdentifier(dbName);
    int rc = SQLITE_OK;
    if (createDb) {
        // WITHOUT ROWID stores the records in the primary key's own tree, so reading in key order
        // needs no second index. BLOB keys compare by memcmp, the order that iterators promise.
        Statement create;
        prepare(create,
                "CREATE TABLE IF NOT EXISTS " + quoted +
                    " (key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID",
                dbName);
        StatementRun run(create);
        rc = run.step();
        if (rc != SQLITE_DONE) fail(rc, "cannot create the database", dbName);
    } else {
        Statement exists;
        prepare(exists, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1", dbName);
        StatementRun run(exists);
        // SQLITE_STATIC means that SQLite keeps no copy; dbName outlives the run, which ends with
        // this block.
        sqlite3_bind_text(exists.get(), 1, dbName.data(), static_cast<int>(dbName.size()), SQLITE_STATIC);
        rc = run.step();
        if (rc == SQLITE_DONE) {
            throw DatabaseException(__FILE__, __LINE__,
                                    "environment " + printable(name_) + " (" + path_ + ") has no database " +
                                        printable(dbName) +
                                        "; it is made by the first map opened with createDb "
                                        "true");
        }
        if (rc != SQLITE_ROW) fail(rc, "cannot look up the database", dbName);
    }

    // Enters tables_ only after all its statements are prepared, so a failure leaves no half-made
    // table for a later call to find.
    auto table = std::make_unique<Table>();
    table->name = dbName;
    prepare(table->put, "INSERT OR REPLACE INTO " + quoted + " (key, value) VALUES (?1, ?2)", dbName);
    prepare(table->erase, "DELETE FROM " + quoted + " WHERE key = ?1", dbName);
    prepare(table->find, "SELECT value FROM " + quoted + " WHERE key = ?1", dbName);
    prepare(table->count, "SELECT count(*) FROM " + quoted, dbName);
    // The key is ?1 and the limit ?2, except in first, which has no key and takes the limit as ?1;
    // scan binds to match. With keys a, b, c and a limit of 2, first gives a and b, then after b
    // gives c.
    const std::string select = "SELECT key, value FROM " + quoted;
    prepare(table->first, select + " ORDER BY key LIMIT ?1", dbName);
    prepare(table->atOrAfter, select + " WHERE key >= ?1 ORDER BY key LIMIT ?2", dbName);
    prepare(table->after, select + " WHERE key > ?1 ORDER BY key LIMIT ?2", dbName);
    Table& result = *table;
    tables_.emplace(dbName, std::move(table));
    return result;
}

void Environment::put(Table& table, const Key& key, const Value& value) {
    checkProcess();
    ZulUtil::Mutex::Lock lock(mutex_);
    StatementRun run(table.put);
    int rc = run.bind(1, key);
    if (rc == SQLITE_OK) rc = run.bind(2, value);
    if (rc == SQLITE_OK) rc = run.step();
    // SQLITE_DONE means that both binds and the step worked, as a failed bind skips the rest and
    // keeps its code. Outside BEGIN the step is its own transaction, so the record is committed by
    // now.
    if (rc != SQLITE_DONE) fail(rc, "cannot store a record", table.name);
}

std::size_t Environment::erase(Table& table, const Key& key) {
    checkProcess();
    ZulUtil::Mutex::Lock lock(mutex_);
    StatementRun run(table.erase);
    int rc = run.bind(1, key);
    if (rc == SQLITE_OK) rc = run.step();
    if (rc != SQLITE_DONE) fail(rc, "cannot erase a record", table.name);
    // Read under the lock, because the count belongs to the handle's latest change. Keys are
    // unique, so it is 0 or 1.
    return static_cast<std::size_t>(sqlite3_changes64(db_));
}

// The caller holds mutex_. SQLite's message is freed unread because fail takes the text from the
// handle.
void Environment::executeLocked(const char* sql, const std::string& what, const std::string& dbName) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    sqlite3_free(message);
    if (rc != SQLITE_OK) fail(rc, what, dbName);
}

void Environment::write(Table& table, const std::vector<std::pair<Key, Value>>& puts, const std::vector<Key>& erases) {
    checkProcess();
    ZulUtil::Mutex::Lock lock(mutex_);
    // IMMEDIATE takes the write lock at once (waiting up to the busy
    // timeout for another process), so the commit cannot fail for a lock
    // that a reader upgraded meanwhile.
    executeLocked("BEGIN IMMEDIATE", "cannot begin a transaction", table.name);
    try {
        for (const auto& [key, value] : puts) {
            // A run for each record ends before the next begins, so one prepared statement serves
            // the whole batch.
            StatementRun run(table.put);
            int rc = run.bind(1, key);
            if (rc == SQLITE_OK) rc = run.bind(2, value);
            if (rc == SQLITE_OK) rc = run.step();
            if (rc != SQLITE_DONE) fail(rc, "cannot store a record", table.name);
        }
        // Erases follow the puts, so a key in both lists ends up absent. Erasing a key that has no
        // record is not an error.
        for (const Key& key : erases) {
            StatementRun run(table.erase);
            int rc = run.bind(1, key);
            if (rc == SQLITE_OK) rc = run.step();
            if (rc != SQLITE_DONE) fail(rc, "cannot erase a record", table.name);
        }
        executeLocked("COMMIT", "cannot commit a transaction", table.name);
    } catch (...) {
        // A failed COMMIT may leave the transaction open; ROLLBACK ends it
        // either way (its own failure, when none is open, is of no interest).
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        // The exception already carries its full text, so the ROLLBACK cannot change what the
        // caller reads.
        throw;
    }
}

bool Environment::find(Table& table, const Key& key, Value& value) {
    checkProcess();
    ZulUtil::Mutex::Lock lock(mutex_);
    StatementRun run(table.find);
    int rc = run.bind(1, key);
    if (rc == SQLITE_OK) rc = run.step();
    if (rc == SQLITE_ROW) {
        // Copied out while the run lasts, since SQLite's own buffer is valid only until the
        // statement is stepped or reset.
        run.column(0, value);
        return true;
    }
    if (rc != SQLITE_DONE) fail(rc, "cannot read a record", table.name);
    // No record: value is left as the caller passed it.
    return false;
}

std::size_t Environment::count(Table& table) {
    checkProcess();
    ZulUtil::Mutex::Lock lock(mutex_);
    StatementRun run(table.count);
    int rc = run.step();
    // count(*) gives a row even for an empty table, so any other result is a failure. SQLite walks
    // the table to count, so the cost grows with its size.
    if (rc != SQLITE_ROW) fail(rc, "cannot count the records", table.name);
    return static_cast<std::size_t>(run.columnInt(0));
}

// Appends one batch to out and returns true when the end was reached. False means there may be
// more: if kScanRecords were 3, two rows give true, but three give false even if the third was the
// last, and the next scan adds nothing and returns true. key is read only when from is not First,
// and must then not be null.
bool Environment::scan(Table& table, From from, const Key* key, std::vector<Record>& out) {
    checkProcess();
    ZulUtil::Mutex::Lock lock(mutex_);
    Statement& statement = from == From::First ? table.first : from == From::AtOrAfter ? table.atOrAfter : table.after;
    StatementRun run(statement);
    int rc = SQLITE_OK;
    int limitIndex = 1;
    if (from != From::First) {
        rc = run.bind(1, *key);
        limitIndex = 2;
    }
    if (rc == SQLITE_OK) rc = run.bind(limitIndex, static_cast<std::int64_t>(kScanRecords));
    if (rc != SQLITE_OK) fail(rc, "cannot read the records", table.name);
    std::size_t bytes = 0;
    std::size_t records = 0;
    while ((rc = run.step()) == SQLITE_ROW) {
        ++records;
        Record& record = out.emplace_back();
        run.column(0, record.key);
        run.column(1, record.value);
        bytes += record.key.size() + record.value.size();
        // Tested after the record is added, so even one larger than the limit is delivered and the
        // reader always moves forward.
        if (bytes >= kScanBytes) return false;
    }
    if (rc != SQLITE_DONE) fail(rc, "cannot read the records", table.name);
    return records < kScanRecords;
}

}  // namespace Durolith::detail
