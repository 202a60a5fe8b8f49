#pragma once

// Reads a .zdl file and every file it includes into a Unit, resolving the
// names that definitions use. Syntax errors end the parse of their file;
// errors of meaning (an unknown or misused name, a duplicate, a type that
// does not fit where it stands) are collected and parsing goes on, so one
// run reports as many as it can.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Ast.h"
#include "Diagnostics.h"
#include "Lexer.h"

namespace Zdl {

// Where the parser gets file contents from: the file system, or memory in
// tests and the fuzz target.
class FileLoader {
public:
    virtual ~FileLoader() = default;
    // The text of `path`, or nothing when it cannot be read.
    virtual std::optional<std::string> read(const std::string& path) = 0;
    // One name per file, so that a file included twice is read once.
    virtual std::string canonical(const std::string& path) = 0;
};

class DiskFileLoader : public FileLoader {
public:
    std::optional<std::string> read(const std::string& path) override;
    std::string canonical(const std::string& path) override;
};

class Parser {
public:
    // `includeDirs` are searched for #include <...>, and after the including
    // file's own folder for #include "...".
    Parser(Unit& unit, Diagnostics& diagnostics, FileLoader& loader, std::vector<std::string> includeDirs);

    // Parses `path` as the unit's main file. False when there were errors
    // (they are in the diagnostics).
    bool parseMain(const std::string& path);

private:
    struct FileState;

    const SourceFile* parseFile(const std::string& path, const std::string& displayName, const Position* includedFrom);
    void parseTopLevel(FileState& st);
    void parseDefinition(FileState& st, Module* scope);
    void parseModule(FileState& st, Module* scope);
    void parseInterface(FileState& st, Module* scope);
    void parseOperation(FileState& st, Module* scope, Interface* iface);
    void parseRecord(FileState& st, Module* scope);
    void parseException(FileState& st, Module* scope);
    void parseSequence(FileState& st, Module* scope);
    void parseDictionary(FileState& st, Module* scope);
    void parseMembers(FileState& st, Module* scope, std::vector<Member>& members, const std::vector<Member>* inherited,
                      const std::string& owner);
    void handleInclude(FileState& st, const Token& token);
    void handlePragma(FileState& st, const Token& token);

    // type := builtin | Object* | scoped-name [*]
    Type parseType(FileState& st, Module* scope, bool allowVoid);
    struct ScopedName {
        std::string text;
        Position pos;
        bool absolute = false;
        std::vector<std::string> parts;
    };
    ScopedName parseScopedName(FileState& st);
    Definition* lookup(Module* scope, const ScopedName& name);
    std::string identifier(FileState& st, const char* what);
    void expect(FileState& st, const char* punct, const char* context);
    bool accept(FileState& st, const char* punct);
    bool acceptKeyword(FileState& st, const char* word);
    [[noreturn]] void fail(const Position& pos, const std::string& message);
    void declare(Module* scope, Definition* def, FileState& st);
    void checkDefined();
    void addBuiltins();
    std::optional<std::string> findInclude(const std::string& name, bool quoted, const std::string& from);

    Unit& unit_;
    Diagnostics& diagnostics_;
    FileLoader& loader_;
    std::vector<std::string> includeDirs_;
    std::set<std::string> parsed_;  // canonical paths read or being read
    std::vector<std::string> stack_;
    bool syntaxError_ = false;
    const Definition* defining_ = nullptr;  // the record whose fields are being parsed
};

// The C++ namespace of a definition ("A::B") and its qualified C++ name
// ("A::B::Name"), after the file's "#pragma namespace".
std::string cppScope(const Definition& def);
std::string cppQualified(const Definition& def);

}  // namespace Zdl
