#include <Zul/LocalException.h>

// The kinds are made from the table with their header
// (cmake/ZulLocalExceptions.cmake).

namespace Zul {

std::string LocalException::zul_name() const { return "Zul::LocalException"; }
std::unique_ptr<ZulUtil::Exception> LocalException::clone() const { return std::make_unique<LocalException>(*this); }
void LocalException::raise() const { throw *this; }
std::unique_ptr<LocalException> LocalException::cloneLocal() const {
    return std::unique_ptr<LocalException>(static_cast<LocalException*>(clone().release()));
}

}  // namespace Zul
