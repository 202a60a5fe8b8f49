/*
 * Turns the text of a definition file into one SHA-256 per interface. The text is first
 * normalised, then a regular expression finds the interface blocks in it, and these are cut out to
 * leave the text they share. Each digest covers that shared text followed by one block, and the
 * parsed definitions supply the type id it is listed under. Any change to the normalising, the
 * pattern or the joining changes the resulting checksums.
 */
#include "Checksum.h"

#include <openssl/evp.h>

#include <regex>
#include <stdexcept>

namespace Zdl {

std::string normalizedText(const std::string& text) {
    // Comments and directives out.
    std::string bare;
    bare.reserve(text.size());
    for (std::size_t k = 0; k < text.size();) {
        if (text.compare(k, 2, "//") == 0) {
            while (k < text.size() && text[k] != '\n') ++k;
        } else if (text.compare(k, 2, "/*") == 0) {
            const std::size_t end = text.find("*/", k + 2);
            // An unterminated comment drops the rest of the text.
            k = end == std::string::npos ? text.size() : end + 2;
            bare += ' ';
        } else if (text.compare(k, 8, "#include") == 0 || text.compare(k, 7, "#pragma") == 0) {
            while (k < text.size() && text[k] != '\n') ++k;
        } else {
            bare += text[k++];
        }
    }
    // White space collapsed and trimmed; ';' spelled "<sc>".
    std::string out;
    out.reserve(bare.size());
    bool space = false;
    for (char c : bare) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            space = true;
            continue;
        }
        // A blank is written only once a further character follows, which trims both ends: "  a \n
        // b ; " gives "a b <sc>".
        if (space && !out.empty()) out += ' ';
        space = false;
        if (c == ';') {
            out += "<sc>";
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> interfaceChecksums(const SourceFile& file) {
    const std::string text = normalizedText(file.text);
    // Excluding '<' stops a forward declaration, "interface A<sc>", from running on to the brace
    // of a later definition. The block ends at the first '}', so the "<sc>" after it stays in the
    // shared text.
    static const std::regex block(R"(interface ([A-Za-z_][A-Za-z0-9_]*)[^{<]*\{[^}]*\})");
    std::vector<std::pair<std::string, std::string>> blocks;  // name, text
    for (auto it = std::sregex_iterator(text.begin(), text.end(), block); it != std::sregex_iterator(); ++it) {
        blocks.emplace_back((*it)[1].str(), (*it)[0].str());
    }
    // Each block is cut out of the text wherever it occurs, in one pass
    // over the text per block.
    std::string shared = text;
    for (const auto& [name, body] : blocks) {
        std::string rest;
        std::size_t from = 0;
        for (std::size_t at = shared.find(body); at != std::string::npos; at = shared.find(body, from)) {
            rest.append(shared, from, at - from);
            from = at + body.size();
        }
        rest.append(shared, from, std::string::npos);
        shared = std::move(rest);
    }
    std::vector<std::pair<std::string, std::string>> result;
    for (const auto& [name, body] : blocks) {
        const Definition* def = nullptr;
        for (const Definition* d : file.definitions) {
            if (d->what == Definition::What::Interface && d->name == name) {
                def = d;
                break;
            }
        }
        if (def == nullptr) continue;
        // Normalised text holds no newline, so this one marks unambiguously where the block
        // starts.
        result.emplace_back(def->scopedName(), sha256Hex(shared + "\n" + body));
    }
    return result;
}

std::string sha256Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("zdlc: SHA-256 is not available from OpenSSL's libcrypto");
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int k = 0; k < length; ++k) {
        const unsigned char b = digest[k];
        // High half first: 0xa7 gives "a7".
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

}  // namespace Zdl
