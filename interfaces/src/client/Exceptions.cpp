// The four user exceptions of the public interfaces, and their factories,
// registered when the library is loaded so that a reply carrying one is
// raised as itself at the caller.
#include <Corvane/Corvane.h>
#include <Zul/MarshalStream.h>

#include <memory>
#include <ostream>
#include <utility>

namespace Corvane {

// Takes the string by value and moves it into the member, so a temporary argument is not copied.
TopicExists::TopicExists(std::string name_) : name(std::move(name_)) {}
std::string TopicExists::zul_name() const { return "Corvane::TopicExists"; }
std::string TopicExists::zul_id() const { return "::Corvane::TopicExists"; }
// Appends the name on a line of its own after the base text; for a topic called "news" the last
// line is "name: news".
void TopicExists::print(std::ostream& out) const {
    Zul::UserException::print(out);
    out << "\nname: " << name;
}
// Copies through the concrete type, so the name survives although the caller holds only a base
// pointer.
std::unique_ptr<ZulUtil::Exception> TopicExists::clone() const {
    return std::make_unique<TopicExists>(*this);
}
void TopicExists::raise() const { throw *this; }
void TopicExists::writeMembers(ZulInternal::MarshalStream& os) const { os.write(name); }
void TopicExists::readMembers(ZulInternal::MarshalStream& is) { is.read(name); }

NoSuchTopic::NoSuchTopic(std::string name_) : name(std::move(name_)) {}
std::string NoSuchTopic::zul_name() const { return "Corvane::NoSuchTopic"; }
// The id has a leading "::" that zul_name lacks. The id is also the key under which the factory is
// registered, so changing it changes which replies are recognised.
std::string NoSuchTopic::zul_id() const { return "::Corvane::NoSuchTopic"; }
void NoSuchTopic::print(std::ostream& out) const {
    Zul::UserException::print(out);
    out << "\nname: " << name;
}
std::unique_ptr<ZulUtil::Exception> NoSuchTopic::clone() const {
    return std::make_unique<NoSuchTopic>(*this);
}
// Each class needs its own override: a throw expression uses the static type of *this, so code in
// a base class would throw a sliced base object.
void NoSuchTopic::raise() const { throw *this; }
void NoSuchTopic::writeMembers(ZulInternal::MarshalStream& os) const { os.write(name); }
void NoSuchTopic::readMembers(ZulInternal::MarshalStream& is) { is.read(name); }

LinkExists::LinkExists(std::string name_) : name(std::move(name_)) {}
std::string LinkExists::zul_name() const { return "Corvane::LinkExists"; }
std::string LinkExists::zul_id() const { return "::Corvane::LinkExists"; }
void LinkExists::print(std::ostream& out) const {
    Zul::UserException::print(out);
    out << "\nname: " << name;
}
std::unique_ptr<ZulUtil::Exception> LinkExists::clone() const {
    return std::make_unique<LinkExists>(*this);
}
void LinkExists::raise() const { throw *this; }
// Must stay in step with readMembers: the same fields in the same order. The type id is not
// written here.
void LinkExists::writeMembers(ZulInternal::MarshalStream& os) const { os.write(name); }
void LinkExists::readMembers(ZulInternal::MarshalStream& is) { is.read(name); }

NoSuchLink::NoSuchLink(std::string name_) : name(std::move(name_)) {}
std::string NoSuchLink::zul_name() const { return "Corvane::NoSuchLink"; }
std::string NoSuchLink::zul_id() const { return "::Corvane::NoSuchLink"; }
void NoSuchLink::print(std::ostream& out) const {
    Zul::UserException::print(out);
    out << "\nname: " << name;
}
std::unique_ptr<ZulUtil::Exception> NoSuchLink::clone() const {
    return std::make_unique<NoSuchLink>(*this);
}
void NoSuchLink::raise() const { throw *this; }
void NoSuchLink::writeMembers(ZulInternal::MarshalStream& os) const { os.write(name); }
void NoSuchLink::readMembers(ZulInternal::MarshalStream& is) { is.read(name); }

namespace {

// E must be default-constructible, both to ask it for its id and to create the instance.
template <typename E>
void registerFactory() {
    // Taking the key from zul_id keeps the two from drifting apart. The factory returns a
    // default-constructed exception, whose name readMembers can then fill in.
    Zul::registerUserExceptionFactory(E().zul_id(), [] { return std::make_unique<E>(); });
}

// Registers the factories when the library is loaded.
struct ExceptionFactoryRegistration {
    // An exception added to this file needs a line here too, or no factory is registered for it.
    ExceptionFactoryRegistration() {
        registerFactory<TopicExists>();
        registerFactory<NoSuchTopic>();
        registerFactory<LinkExists>();
        registerFactory<NoSuchLink>();
    }
};
// Constructed during static initialisation, which runs the registrations. The unnamed namespace
// gives it internal linkage, so it does not clash with the object of the same name in
// Checksums.cpp.
const ExceptionFactoryRegistration kRegistration;

}  // namespace

}  // namespace Corvane
