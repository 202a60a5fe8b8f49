#pragma once

#include <Durolith/MapHelper.h>

#include <memory>
#include <string>

#include "Environment.h"

namespace Durolith::detail {

// The MapHelper made by MapHelper::create: one table of the connection's
// environment. Any thread may call it; the environment serialises the calls.
class MapHelperI : public MapHelper {
public:
    MapHelperI(ConnectionPtr connection, std::shared_ptr<Environment> environment, Environment::Table& table);

    void put(const Key& key, const Value& value) override;
    std::size_t erase(const Key& key) override;
    void write(const std::vector<std::pair<Key, Value>>& puts, const std::vector<Key>& erases) override;
    bool find(const Key& key, Value& value) const override;
    std::size_t size() const override;
    const ConnectionPtr& getConnection() const override;
    const std::string& getName() const override;

    const std::shared_ptr<Environment>& environment() const noexcept { return environment_; }
    Environment::Table& table() const noexcept { return table_; }

private:
    const ConnectionPtr connection_;
    const std::shared_ptr<Environment> environment_;
    Environment::Table& table_;
};

}  // namespace Durolith::detail
