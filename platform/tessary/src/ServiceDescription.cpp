/*
 * Turns the text of a service property into a library, an entry point and arguments. splitWords()
 * cuts the text into words in one pass, then parse() splits the first word at its colon and takes
 * the rest as arguments. Quotes are already removed when the colon is sought, so quoting does not
 * protect a ':'. Text that breaks a rule raises DescriptionError, and no partly filled description
 * is returned.
 */
#include "ServiceDescription.h"

namespace Tessary {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Splits `text` into words as a shell would for quotes and backslashes, with
// no expansions.
Zul::StringSeq splitWords(const std::string& text) {
    Zul::StringSeq words;
    std::string word;
    // Kept apart from word.empty() so that a pair of quotes with nothing between them still yields
    // an empty argument.
    bool inWord = false;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The order of the branches matters: a backslash is ordinary inside single quotes, but is
        // handled before the double quote branch, so \" does not close a double quote.
        if (quote == '\'') {
            if (c == '\'') {
                quote = 0;
            } else {
                word += c;
            }
        } else if (c == '\\') {
            if (i + 1 == text.size()) {
                throw DescriptionError("it ends with a backslash; write \\\\ for a backslash");
            }
            word += text[++i];
            inWord = true;
        } else if (quote == '"') {
            if (c == '"') {
                quote = 0;
            } else {
                word += c;
            }
        } else if (c == '\'' || c == '"') {
            // A quote does not start or end a word by itself: a"b c"d gives the single word ab cd.
            quote = c;
            inWord = true;
        } else if (isBlank(c)) {
            if (inWord) {
                words.push_back(std::move(word));
                // A moved-from string has an unspecified value, so it is emptied before the next
                // word.
                word.clear();
                inWord = false;
            }
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quote != 0) {
        throw DescriptionError(std::string("a ") + quote + " quote is not closed");
    }
    if (inWord) {
        words.push_back(std::move(word));
    }
    return words;
}

}  // namespace

ServiceDescription ServiceDescription::parse(const std::string& value) {
    Zul::StringSeq words = splitWords(value);
    if (words.empty()) {
        throw DescriptionError("it is empty; write LIBRARY[:ENTRY] [ARGS...]");
    }
    ServiceDescription description;
    const std::string& first = words.front();
    // The entry follows the last ':' of the file name part, so a directory
    // name may contain ':'.
    const std::size_t slash = first.rfind('/');
    // For /opt/x:y/libfoo.so:make the last slash is at 8 and the last colon at 18, so the entry is
    // "make". Without ":make" the last colon is at 6, before the slash, and the entry stays
    // "create".
    const std::size_t colon = first.rfind(':');
    if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
        description.library = first.substr(0, colon);
        description.entry = first.substr(colon + 1);
        if (description.entry.empty()) {
            throw DescriptionError("the entry point after ':' is empty in \"" + first + "\"");
        }
    } else {
        description.library = first;
    }
    if (description.library.empty()) {
        throw DescriptionError("the library name before ':' is empty in \"" + first + "\"");
    }
    description.args.assign(words.begin() + 1, words.end());
    return description;
}

}  // namespace Tessary
