#pragma once

// Errors of zdlc: each names the place in the definition text and says what
// is wrong there, written as "file:line:column: message".

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Ast.h"

namespace Zdl {

struct Diagnostic {
    Position pos;
    std::string message;

    // "file:line:column: message".
    std::string toString() const;
    // toString(), then the line of `sourceText` that the position names and
    // a caret under its column, as compilers show them; toString() alone
    // when the text has no such line.
    std::string withSourceLine(std::string_view sourceText) const;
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
