#include "Lexer.h"

#include <cctype>

#include "Diagnostics.h"

namespace Zdl {

namespace {

bool isIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool isIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Bytes that do not print are shown in hex: 27 splits into 1 and 11 and gives "byte 0x1b".
std::string describe(char c) {
    if (std::isprint(static_cast<unsigned char>(c)) != 0) return std::string("'") + c + "'";
    static const char* digits = "0123456789abcdef";
    const auto u = static_cast<unsigned char>(c);
    return std::string("byte 0x") + digits[u >> 4] + digits[u & 15];
}

}  // namespace

Lexer::Lexer(std::string_view text, std::string file) : text_(text), file_(std::move(file)) {}

char Lexer::peek(std::size_t ahead) const noexcept { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }

void Lexer::advance() {
    if (pos_ >= text_.size()) return;
    if (text_[pos_] == '\n') {
        ++line_;
        column_ = 1;
    } else {
        ++column_;
    }
    ++pos_;
}

Position Lexer::here() const { return Position{file_, line_, column_}; }

void Lexer::fail(const Position& pos, const std::string& message) const { throw SyntaxError(Diagnostic{pos, message}); }

void Lexer::skipSpaceAndComments() {
    for (;;) {
        const char c = peek();
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
            advance();
        } else if (c == '/' && peek(1) == '/') {
            while (pos_ < text_.size() && peek() != '\n') advance();
        } else if (c == '/' && peek(1) == '*') {
            const Position start = here();
            advance();
            advance();
            while (!(peek() == '*' && peek(1) == '/')) {
                if (pos_ >= text_.size()) fail(start, "comment is not closed with */");
                advance();
            }
            advance();
            advance();
        } else {
            return;
        }
    }
}

Token Lexer::directive(const Position& start) {
    advance();  // '#'
    std::string word;
    while (isIdentChar(peek())) {
        word += peek();
        advance();
    }
    while (peek() == ' ' || peek() == '\t') advance();
    if (word == "include") {
        const char open = peek();
        if (open != '"' && open != '<') {
            fail(here(), "#include needs a file name in \"quotes\" or <angle brackets>");
        }
        const char close = open == '"' ? '"' : '>';
        advance();
        Token token;
        token.kind = Token::Kind::Include;
        token.quoted = open == '"';
        token.pos = start;
        while (peek() != close) {
            // The name must close on its own line; the error points at the '#'.
            if (pos_ >= text_.size() || peek() == '\n') fail(start, "#include file name is not closed");
            token.text += peek();
            advance();
        }
        advance();
        if (token.text.empty()) fail(start, "#include names no file");
        return token;
    }
    if (word == "pragma") {
        Token token;
        token.kind = Token::Kind::Pragma;
        token.pos = start;
        while (pos_ < text_.size() && peek() != '\n') {
            token.text += peek();
            advance();
        }
        // This also drops the '\r' of a line that ends in "\r\n".
        while (!token.text.empty() && std::isspace(static_cast<unsigned char>(token.text.back()))) {
            token.text.pop_back();
        }
        return token;
    }
    fail(start, "unknown directive #" + word + " (expected #include or #pragma)");
}

Token Lexer::next() {
    skipSpaceAndComments();
    Token token;
    token.pos = here();
    // The kind is still End here, and since nothing advances, later calls give End again.
    if (pos_ >= text_.size()) return token;
    const char c = peek();
    if (c == '#') return directive(token.pos);
    if (isIdentStart(c)) {
        token.kind = Token::Kind::Identifier;
        while (isIdentChar(peek())) {
            token.text += peek();
            advance();
        }
        return token;
    }
    // A single ':' is not in the list below and ends in the error.
    if (c == ':' && peek(1) == ':') {
        token.kind = Token::Kind::Punct;
        token.text = "::";
        advance();
        advance();
        return token;
    }
    static const std::string_view punct = "{}()<>,;*";
    if (punct.find(c) != std::string_view::npos) {
        token.kind = Token::Kind::Punct;
        token.text = std::string(1, c);
        advance();
        return token;
    }
    fail(token.pos, "unexpected " + describe(c));
}

}  // namespace Zdl
