/*
 * Ties a named connection to the process's shared environment. createConnection needs the
 * environment open before it can construct a ConnectionI, so a refused name or file raises and
 * yields no connection.
 */
#include "ConnectionI.h"

namespace Durolith {

ConnectionPtr createConnection(const Zul::CommunicatorPtr& communicator, const std::string& envName) {
    return new detail::ConnectionI(communicator, envName, detail::Environment::open(communicator, envName));
}

namespace detail {

ConnectionI::ConnectionI(Zul::CommunicatorPtr communicator, std::string name, std::shared_ptr<Environment> environment)
    : communicator_(std::move(communicator)), name_(std::move(name)), environment_(std::move(environment)) {}

Zul::CommunicatorPtr ConnectionI::getCommunicator() const { return communicator_; }

std::string ConnectionI::getName() const { return name_; }

}  // namespace detail
}  // namespace Durolith
