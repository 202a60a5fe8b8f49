#pragma once

#include <Zul/LocalException.h>

#include <string>

namespace CorvaneAdmin {

// One line that says what went wrong in a middleware failure, in words
// ("connection refused", "no answer within 10000 ms"), without the source
// location that the exception's own text starts with.
std::string describeLocalFailure(const Zul::LocalException& ex);

// True for the failures that mean the target could not be reached at all
// (refused, unresolvable, timed out, lost, no endpoints), as opposed to a
// target that answered with an error.
bool isReachFailure(const Zul::LocalException& ex);

}  // namespace CorvaneAdmin
