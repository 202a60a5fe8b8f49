#pragma once

// Splits definition text into tokens: identifiers, the punctuation of the
// language, and the directives "#include" and "#pragma", which take the rest
// of their line. Comments ("//" to the end of the line and "/* ... */") and
// white space separate tokens and are dropped.

#include <string>
#include <string_view>

#include "Ast.h"

namespace Zdl {

struct Token {
    enum class Kind {
        End,
        Identifier,  // also the keywords; the parser tells them apart
        Punct,       // { } ( ) < > , ; * and ::
        Include,     // #include; text is the file name, quoted says "..." rather than <...>
        Pragma,      // #pragma; text is the rest of the line
    };
    Kind kind = Kind::End;
    std::string text;
    bool quoted = false;
    Position pos;
};

class Lexer {
public:
    // `text` must outlive the lexer.
    Lexer(std::string_view text, std::string file);

    // The next token; Kind::End at the end of the text, and again after it.
    // Raises SyntaxError for a character outside the language, an
    // unterminated comment or a malformed directive.
    Token next();

private:
    char peek(std::size_t ahead = 0) const noexcept;
    void advance();
    void skipSpaceAndComments();
    Position here() const;
    [[noreturn]] void fail(const Position& pos, const std::string& message) const;
    Token directive(const Position& start);

    std::string_view text_;
    std::string file_;
    std::size_t pos_ = 0;
    int line_ = 1;
    int column_ = 1;
};

}  // namespace Zdl
