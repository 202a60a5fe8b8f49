#pragma once

#include <Durolith/Connection.h>

#include <memory>
#include <string>

#include "Environment.h"

namespace Durolith::detail {

// The Connection made by createConnection: the communicator, the name and a
// share of the process's open environment. Immutable after construction, so
// any thread may use it.
class ConnectionI : public Connection {
public:
    ConnectionI(Zul::CommunicatorPtr communicator, std::string name, std::shared_ptr<Environment> environment);

    Zul::CommunicatorPtr getCommunicator() const override;
    std::string getName() const override;

    const std::shared_ptr<Environment>& environment() const noexcept { return environment_; }

private:
    const Zul::CommunicatorPtr communicator_;
    const std::string name_;
    const std::shared_ptr<Environment> environment_;
};

}  // namespace Durolith::detail
