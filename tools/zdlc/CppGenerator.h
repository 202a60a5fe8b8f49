#pragma once

// Writes the C++ code of one definition file: a header with the records,
// sequences, dictionaries, user exceptions, typed proxies and servant bases,
// and a source with their marshalling, the proxies' calls, the servants'
// dispatch and type queries, and the registration of the file's interface
// checksums and exception factories. docs/interfaces.md shows what each
// construct becomes.

#include <string>

#include "Ast.h"

namespace Zdl {

struct GeneratedCode {
    std::string headerPath;  // relative to the output folder, as C++ includes it
    std::string sourcePath;  // relative to the output folder
    std::string header;
    std::string source;
};

// How the generated classes are exported from a shared library built with
// hidden symbols: `exportMacro` (for instance CORVANE_CLIENT_API) is put on
// every class that has out-of-line members, and `exportHeader`, when set, is
// the header that defines it. Both empty: nothing is marked.
struct GenerateOptions {
    std::string exportMacro;
    std::string exportHeader;
};

GeneratedCode generateCpp(const Unit& unit, const SourceFile& file, const GenerateOptions& options = {});

}  // namespace Zdl
