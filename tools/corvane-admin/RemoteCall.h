#pragma once

#include <Zul/LocalException.h>

#include <string>

#include "AdminError.h"
#include "FailureText.h"

namespace CorvaneAdmin {

// Runs one remote call and turns a middleware failure into an AdminError
// that names the object (`what`, for instance "the topic manager") and where
// it was looked for. User exceptions pass through for the caller to word.
template <typename F>
auto remoteCall(const std::string& what, const std::string& where, F&& call) -> decltype(call()) {
    try {
        return call();
    } catch (const Zul::ObjectNotExistException&) {
        throw AdminError(what + " at " + where + " does not exist");
    } catch (const Zul::OperationNotExistException&) {
        throw AdminError("the object at " + where + " is not " + what);
    } catch (const Zul::LocalException& ex) {
        if (isReachFailure(ex)) {
            throw AdminError("cannot reach " + what + " at " + where + ": " + describeLocalFailure(ex));
        }
        throw AdminError(what + " at " + where + " failed: " + describeLocalFailure(ex));
    }
}

}  // namespace CorvaneAdmin
