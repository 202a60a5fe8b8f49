#include "Diagnostics.h"

namespace Zdl {

std::string Diagnostic::toString() const {
    return pos.file + ":" + std::to_string(pos.line) + ":" + std::to_string(pos.column) + ": " + message;
}

std::string Diagnostic::withSourceLine(std::string_view sourceText) const {
    std::string out = toString();
    if (pos.line < 1 || pos.column < 1) return out;
    std::size_t start = 0;
    for (int k = 1; k < pos.line; ++k) {
        start = sourceText.find('\n', start);
        if (start == std::string_view::npos) return out;
        ++start;
    }
    std::size_t end = sourceText.find('\n', start);
    if (end == std::string_view::npos) end = sourceText.size();
    std::string_view line = sourceText.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t column = static_cast<std::size_t>(pos.column) - 1;
    if (column > line.size()) return out;
    out += "\n";
    out += line;
    out += "\n";
    // Tabs stay tabs, so that the caret lines up however wide they show.
    for (std::size_t k = 0; k < column; ++k) out += line[k] == '\t' ? '\t' : ' ';
    out += '^';
    return out;
}

// The base is initialized first, so the text is made before the diagnostic is moved from.
SyntaxError::SyntaxError(Diagnostic diagnostic)
    : std::runtime_error(diagnostic.toString()), diagnostic_(std::move(diagnostic)) {}

void Diagnostics::error(const Position& pos, std::string message) {
    errors_.push_back(Diagnostic{pos, std::move(message)});
}

}  // namespace Zdl
