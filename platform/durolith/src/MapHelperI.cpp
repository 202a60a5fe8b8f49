/*
 * Ties one table to an open connection and passes each operation on to the environment, which does
 * the locking and the SQL. create takes the environment from the connection, has it find or make
 * the table, and hands both to the new helper. Helpers keep no records themselves, so several of
 * them on one table see the same data.
 */
#include "MapHelperI.h"

#include <Durolith/Exception.h>

#include "ConnectionI.h"
#include "Names.h"

namespace Durolith {

MapHelper::~MapHelper() = default;

MapHelper* MapHelper::create(const ConnectionPtr& connection, const std::string& dbName, bool createDb) {
    // Only a ConnectionI gives access to an environment; a null pointer fails the cast too and
    // ends in the same exception.
    auto* ours = dynamic_cast<detail::ConnectionI*>(connection.get());
    if (!ours) {
        throw DatabaseException(__FILE__, __LINE__,
                                "cannot open database " + detail::printable(dbName) +
                                    " without a connection made by Durolith::createConnection");
    }
    const std::shared_ptr<detail::Environment>& environment = ours->environment();
    detail::Environment::Table& table = environment->openTable(dbName, createDb);
    return new detail::MapHelperI(connection, environment, table);
}

namespace detail {

// The table reference stays valid because the environment keeps its tables until it ends, and
// environment_ keeps the environment alive.
MapHelperI::MapHelperI(ConnectionPtr connection, std::shared_ptr<Environment> environment, Environment::Table& table)
    : connection_(std::move(connection)), environment_(std::move(environment)), table_(table) {}

void MapHelperI::put(const Key& key, const Value& value) { environment_->put(table_, key, value); }

std::size_t MapHelperI::erase(const Key& key) { return environment_->erase(table_, key); }

void MapHelperI::write(const std::vector<std::pair<Key, Value>>& puts, const std::vector<Key>& erases) {
    environment_->write(table_, puts, erases);
}

bool MapHelperI::find(const Key& key, Value& value) const { return environment_->find(table_, key, value); }

std::size_t MapHelperI::size() const { return environment_->count(table_); }

const ConnectionPtr& MapHelperI::getConnection() const { return connection_; }

const std::string& MapHelperI::getName() const { return table_.name; }

}  // namespace detail
}  // namespace Durolith
