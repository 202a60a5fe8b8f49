#pragma once

#include <Zul/Identity.h>
#include <Zul/ZulExport.h>
#include <ZulUtil/Exception.h>

#include <iosfwd>
#include <memory>
#include <string>

namespace Zul {

// Base of every failure raised by the middleware itself (as opposed to the
// user exceptions that operations declare). Each kind (at the end of this
// header) names itself "Zul::<Kind>" and prints its members after the name.
class ZUL_API LocalException : public ZulUtil::Exception {
public:
    using ZulUtil::Exception::Exception;
    std::string zul_name() const override;
    std::unique_ptr<ZulUtil::Exception> clone() const override;
    [[noreturn]] void raise() const override;
    // A copy of the same dynamic type, as a LocalException.
    std::unique_ptr<LocalException> cloneLocal() const;
};

// Implements clone() and raise() of a kind once for all kinds.
template <typename Derived, typename Base>
class LocalExceptionHelper : public Base {
public:
    using Base::Base;
    std::unique_ptr<ZulUtil::Exception> clone() const override {
        return std::make_unique<Derived>(static_cast<const Derived&>(*this));
    }
    [[noreturn]] void raise() const override { throw static_cast<const Derived&>(*this); }
};

}  // namespace Zul

// The kinds, one class each (Zul::ConnectionRefusedException and the
// others), made from platform/zul/LocalExceptionKinds.table.
#include <Zul/LocalExceptionKinds.h>
