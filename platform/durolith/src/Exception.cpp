/*
 * Gives the component's exceptions their names, their printed text, and the copying and rethrowing
 * that keep the concrete type.
 */
#include <Durolith/Exception.h>

#include <ostream>

namespace Durolith {

DatabaseException::DatabaseException(const char* file, int line) : ZulUtil::Exception(file, line) {}

DatabaseException::DatabaseException(const char* file, int line, std::string m)
    : ZulUtil::Exception(file, line), message(std::move(m)) {}

std::string DatabaseException::zul_name() const { return "Durolith::DatabaseException"; }

void DatabaseException::print(std::ostream& out) const {
    ZulUtil::Exception::print(out);
    if (!message.empty()) out << ": " << message;
}

std::unique_ptr<ZulUtil::Exception> DatabaseException::clone() const {
    return std::make_unique<DatabaseException>(*this);
}

// `throw *this` throws the static type of the class it is written in, so a derived class needs its
// own raise() and clone(); inherited ones would slice it to this type.
void DatabaseException::raise() const { throw *this; }

std::string NotFoundException::zul_name() const { return "Durolith::NotFoundException"; }

std::unique_ptr<ZulUtil::Exception> NotFoundException::clone() const {
    return std::make_unique<NotFoundException>(*this);
}

void NotFoundException::raise() const { throw *this; }

}  // namespace Durolith
