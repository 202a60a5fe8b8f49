#pragma once

// The checksum of each interface of a definition file: the SHA-256 of the
// file's normalised text, where the normalised text of the interface's own
// block follows the normalised text of everything else in the file (its
// records, sequences, dictionaries, exceptions and forward declarations).
// Editing an operation changes only its interface's checksum; editing a
// shared type changes those of every interface of the file.
//
// Normalising drops comments and the "#include" and "#pragma" lines,
// collapses each run of white space to one space, trims both ends, and
// writes each ';' as the four characters "<sc>". These rules are fixed:
// peers and stored tables compare checksums computed by earlier builds.

#include <string>
#include <utility>
#include <vector>

#include "Ast.h"

namespace Zdl {

// The normalised text of a whole file.
std::string normalizedText(const std::string& text);

// Type id and checksum (64 hexadecimal digits) of each interface defined in
// `file`, in the order of the text.
std::vector<std::pair<std::string, std::string>> interfaceChecksums(const SourceFile& file);

// The SHA-256 of `data` as 64 lowercase hexadecimal digits.
std::string sha256Hex(const std::string& data);

}  // namespace Zdl
