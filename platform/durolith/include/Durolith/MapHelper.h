#pragma once

#include <Durolith/Connection.h>
#include <Durolith/DurolithExport.h>
#include <Zul/Config.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace Durolith {

using Key = std::vector<Zul::Byte>;
using Value = std::vector<Zul::Byte>;

// One database of an environment: a table of (key, value) byte strings with
// at most one record per key. The object is owned by exactly one holder (a
// Map) and must be deleted before that holder releases the connection.
// Every method may be called from any thread; calls through all helpers of
// one environment are serialised on the environment's mutex.
class DUROLITH_API MapHelper {
public:
    // Opens the database `dbName` of `connection`'s environment. With
    // `createDb` true the database is made when missing; with false a missing
    // database raises DatabaseException naming the environment and database.
    static MapHelper* create(const ConnectionPtr& connection, const std::string& dbName, bool createDb);

    virtual ~MapHelper();

    // Inserts the record or replaces the record of the same key, in its own
    // transaction. Blocks until the record is on disk (synchronous WAL write).
    virtual void put(const Key& key, const Value& value) = 0;
    // Removes the record of `key`; returns how many records went (0 or 1).
    // Durable when it returns, like put.
    virtual std::size_t erase(const Key& key) = 0;
    // Stores every record of `puts` (replacing those of the same keys), then
    // removes the records of `erases`, all in one transaction: one sync to
    // disk for all of them, and after a crash either all or none are there.
    virtual void write(const std::vector<std::pair<Key, Value>>& puts, const std::vector<Key>& erases) = 0;
    // True, with `value` set, when a record of `key` exists.
    virtual bool find(const Key& key, Value& value) const = 0;
    virtual std::size_t size() const = 0;
    virtual const ConnectionPtr& getConnection() const = 0;

    // The database name given to create.
    virtual const std::string& getName() const = 0;

protected:
    MapHelper() = default;
    MapHelper(const MapHelper&) = delete;
    MapHelper& operator=(const MapHelper&) = delete;
};

}  // namespace Durolith
