/*
 * Formats the errors of a compilation and collects them.
 */
#include "Diagnostics.h"

namespace Zdl {

std::string Diagnostic::toString() const {
    return pos.file + ":" + std::to_string(pos.line) + ":" + std::to_string(pos.column) + ": " +
           message;
}

// The base is initialized first, so the text is made before the diagnostic is moved from.
SyntaxError::SyntaxError(Diagnostic diagnostic)
    : std::runtime_error(diagnostic.toString()), diagnostic_(std::move(diagnostic)) {}

void Diagnostics::error(const Position& pos, std::string message) {
    errors_.push_back(Diagnostic{pos, std::move(message)});
}

}  // namespace Zdl
