#pragma once

#include <Durolith/MapHelper.h>
#include <Zul/Communicator.h>
#include <ZulUtil/Mutex.h>
#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Statement.h"

struct sqlite3;

namespace Durolith::detail {

struct Record {
    Key key;
    Value value;
};

// One open environment file and its single SQLite handle, shared by every
// Connection to that file within this process (looked up by path in a
// process-wide registry; the environment closes when its last connection
// goes). Every method may be called from any thread: each takes mutex_,
// which serialises all use of the handle and its statements. mutex_ is the
// innermost lock of the component; nothing is called back under it.
//
// An environment belongs to the process that opened it. A child made by
// fork that uses an inherited one gets DatabaseException, and the child never
// closes the inherited handle (closing it could disturb the parent's locks
// and journal); it opens its own instead.
class Environment {
public:
    // The statements of one database (table). Made once per environment and
    // kept until the environment ends, so the address stays valid.
    struct Table {
        std::string name;
        Statement put;
        Statement erase;
        Statement find;
        Statement count;
        Statement first;
        Statement atOrAfter;
        Statement after;
    };

    // Where a scan starts.
    enum class From { First, AtOrAfter, After };

    // The shared environment `envName` under the communicator's Durolith.Home,
    // opened when no connection of this process has it open.
    static std::shared_ptr<Environment> open(const Zul::CommunicatorPtr& communicator, const std::string& envName);

    ~Environment();
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    const std::string& name() const noexcept { return name_; }
    const std::string& path() const noexcept { return path_; }

    // The table of `dbName`, made when missing if `createDb` is true.
    Table& openTable(const std::string& dbName, bool createDb);

    // Blocks until the record is committed to disk.
    void put(Table& table, const Key& key, const Value& value);
    std::size_t erase(Table& table, const Key& key);
    // The puts, then the erases, in one transaction; blocks until it is
    // committed to disk. Nothing is changed when it raises.
    void write(Table& table, const std::vector<std::pair<Key, Value>>& puts, const std::vector<Key>& erases);
    bool find(Table& table, const Key& key, Value& value);
    std::size_t count(Table& table);

    // Appends to `out` the records in key order starting at `from` (`key` is
    // ignored for From::First), at most kScanRecords records or about
    // kScanBytes bytes. Returns true when the scan reached the last record.
    bool scan(Table& table, From from, const Key* key, std::vector<Record>& out);

    static constexpr std::size_t kScanRecords = 1024;
    static constexpr std::size_t kScanBytes = 1 << 20;

private:
    Environment(std::string name, std::string path, int busyTimeoutMs);

    // The handle is opened here rather than in the constructor so that a
    // failure can name the file.
    void openHandle();
    // Runs one statement without results. REQUIRES: mutex_ is held.
    void executeLocked(const char* sql, const std::string& what, const std::string& dbName);
    // REQUIRES: mutex_ is held.
    void prepare(Statement& statement, const std::string& sql, const std::string& dbName);
    // Raises DatabaseException when called in a process other than the opener.
    void checkProcess() const;
    // Raises DatabaseException for SQLite's result `rc` of `what`, with the
    // handle's current message. REQUIRES: mutex_ is held.
    [[noreturn]] void fail(int rc, const std::string& what, const std::string& dbName) const;

    const std::string name_;
    const std::string path_;
    const int busyTimeoutMs_;
    const pid_t pid_;

    ZulUtil::Mutex mutex_;
    sqlite3* db_ = nullptr;                                 // guarded by mutex_
    std::map<std::string, std::unique_ptr<Table>> tables_;  // guarded by mutex_
};

}  // namespace Durolith::detail
