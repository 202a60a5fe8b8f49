#pragma once

// Errors of zdlc: each names the place in the definition text and says what
// is wrong there, written as "file:line:column: message".

#include "Ast.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace Zdl {

struct Diagnostic {
    Position pos;
    std::string message;

    // "file:line:column: message".
    std::string toString() const;
};

// A syntax error: parsing of the file stops there.
class SyntaxError : public std::runtime_error {
public:
    explicit SyntaxError(Diagnostic diagnostic);
    const Diagnostic& diagnostic() const noexcept { return diagnostic_; }

private:
    Diagnostic diagnostic_;
};

// The errors of one compilation, in the order they were found.
class Diagnostics {
public:
    void error(const Position& pos, std::string message);
    bool empty() const noexcept { return errors_.empty(); }
    const std::vector<Diagnostic>& errors() const noexcept { return errors_; }

private:
    std::vector<Diagnostic> errors_;
};

}  // namespace Zdl
