// zdlc, the interface compiler: reads .zdl definition files and writes the
// C++ code of their types, proxies and servant bases.
//
//     zdlc [-I DIR]... [--output-dir DIR] [--depfile FILE] [--export-macro NAME
//          [--export-header HEADER]] [--check] FILE.zdl...
//
// Errors go to standard error as "file:line:column: message", each followed
// by the line it names and a caret under the column; the exit code is 1 when
// a file has errors and 2 for a wrong command line.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "CppGenerator.h"
#include "Diagnostics.h"
#include "Parser.h"

namespace {

// Writes `text` to `path` unless the file holds it already, so that an
// unchanged definition does not make the build compile again.
bool writeIfChanged(const std::filesystem::path& path, const std::string& text) {
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (old == text) return true;
        }
    }
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    // Written beside and renamed over the file, so that a reader (or a
    // second zdlc writing the same file) never sees half of it.
    std::filesystem::path temporary = path;
    temporary += ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) {
            std::filesystem::remove(temporary, ec);
            std::cerr << "zdlc: cannot write " << path.string() << "; check that its folder is writable\n";
            return false;
        }
    }
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec);
        std::cerr << "zdlc: cannot write " << path.string() << "; check that its folder is writable\n";
        return false;
    }
    return true;
}

std::string escapeForMake(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == ' ' || c == '#' || c == '$') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

int main(int argc, char* argv[]) {
    std::vector<std::string> files;
    std::vector<std::string> includeDirs;
    std::string outputDir = ".";
    std::string depfile;
    bool checkOnly = false;
    Zdl::GenerateOptions options;

    CLI::App app("Compiles Zul interface definitions (.zdl) into C++ headers and sources.", "zdlc");
    app.add_option("files", files, "Definition files to compile")->required();
    app.add_option("-I,--include-dir", includeDirs, "Folder searched for included definition files");
    app.add_option("-o,--output-dir", outputDir, "Folder the header and source are written to");
    app.add_option("--depfile", depfile, "Write the files each output depends on, in make syntax");
    app.add_option("--export-macro", options.exportMacro,
                   "Mark the generated classes with this macro, for a library with hidden symbols");
    app.add_option("--export-header", options.exportHeader, "The header that defines the export macro")
        ->needs("--export-macro");
    app.add_flag("--check", checkOnly, "Check the definitions; write nothing");
    app.set_version_flag("--version", std::string(ZDLC_VERSION));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version end well; every mistake of the command line
        // exits 2, whichever rule of the parser it broke.
        const int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }
    const auto isIdentifier = [](const std::string& name) {
        if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
        return std::all_of(name.begin(), name.end(),
                           [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
    };
    if (!options.exportMacro.empty() && !isIdentifier(options.exportMacro)) {
        std::cerr << "zdlc: --export-macro needs a C++ identifier, not \"" << options.exportMacro << "\"\n";
        return 2;
    }

    int rc = 0;
    std::string deps;
    for (const std::string& path : files) {
        Zdl::Unit unit;
        Zdl::Diagnostics diagnostics;
        Zdl::DiskFileLoader loader;
        Zdl::Parser parser(unit, diagnostics, loader, includeDirs);
        if (!parser.parseMain(path)) {
            for (const Zdl::Diagnostic& d : diagnostics.errors()) {
                const auto file = std::find_if(unit.files.begin(), unit.files.end(),
                                               [&](const auto& f) { return f->displayName == d.pos.file; });
                std::cerr << (file == unit.files.end() ? d.toString() : d.withSourceLine((*file)->text)) << "\n";
            }
            rc = 1;
            continue;
        }
        if (checkOnly) continue;
        Zdl::GeneratedCode code = Zdl::generateCpp(unit, *unit.main, options);
        const std::filesystem::path out(outputDir);
        if (!writeIfChanged(out / code.headerPath, code.header) ||
            !writeIfChanged(out / code.sourcePath, code.source)) {
            rc = 1;
            continue;
        }
        deps += escapeForMake((out / code.headerPath).string()) + " " +
                escapeForMake((out / code.sourcePath).string()) + ":";
        for (const auto& f : unit.files) deps += " " + escapeForMake(f->path);
        deps += "\n";
    }
    if (!depfile.empty() && rc == 0 && !writeIfChanged(depfile, deps)) rc = 1;
    return rc;
}
