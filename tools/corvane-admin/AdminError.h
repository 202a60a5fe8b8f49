#pragma once

#include <stdexcept>
#include <string>

namespace CorvaneAdmin {

// A failure of one admin command, worded for the user: the text is printed
// as it stands after "corvane-admin: " on one line of standard error.
class AdminError : public std::runtime_error {
public:
    explicit AdminError(const std::string& message) : std::runtime_error(message) {}
};

// A command line that the parser accepted but whose values are wrong (a
// bad hex text, a context entry without '='). Exit code 2, like a usage
// error.
class UsageError : public AdminError {
public:
    using AdminError::AdminError;
};

}  // namespace CorvaneAdmin
