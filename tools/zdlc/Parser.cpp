#include "Parser.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace Zdl {

namespace {

const std::set<std::string>& keywords() {
    static const std::set<std::string> words = {
        "module",     "interface", "extends", "record", "exception", "sequence", "dictionary",   "nonmutating",
        "idempotent", "twoway",    "out",     "raises", "void",      "bool",     "byte",         "short",
        "int",        "long",      "float",   "double", "string",    "Object",   "OperationMode"};
    return words;
}

// Names a generated C++ identifier cannot take.
const std::set<std::string>& cppKeywords() {
    static const std::set<std::string> words = {"alignas",     "alignof",
                                                "and",         "and_eq",
                                                "asm",         "auto",
                                                "bitand",      "bitor",
                                                "break",       "case",
                                                "catch",       "char",
                                                "char8_t",     "char16_t",
                                                "char32_t",    "class",
                                                "compl",       "concept",
                                                "const",       "consteval",
                                                "constexpr",   "constinit",
                                                "const_cast",  "continue",
                                                "co_await",    "co_return",
                                                "co_yield",    "decltype",
                                                "default",     "delete",
                                                "do",          "dynamic_cast",
                                                "else",        "enum",
                                                "explicit",    "export",
                                                "extern",      "false",
                                                "for",         "friend",
                                                "goto",        "if",
                                                "inline",      "mutable",
                                                "namespace",   "new",
                                                "noexcept",    "not",
                                                "not_eq",      "nullptr",
                                                "operator",    "or",
                                                "or_eq",       "private",
                                                "protected",   "public",
                                                "register",    "reinterpret_cast",
                                                "requires",    "return",
                                                "signed",      "sizeof",
                                                "static",      "static_assert",
                                                "static_cast", "struct",
                                                "switch",      "template",
                                                "this",        "thread_local",
                                                "throw",       "true",
                                                "try",         "typedef",
                                                "typeid",      "typename",
                                                "union",       "unsigned",
                                                "using",       "virtual",
                                                "volatile",    "wchar_t",
                                                "while",       "xor",
                                                "xor_eq",      "std",
                                                "Zul",         "ZulUtil",
                                                "ZulInternal"};
    return words;
}

std::string where(const Position& pos) {
    return pos.file + ":" + std::to_string(pos.line) + ":" + std::to_string(pos.column);
}

// The switch has no default, so compilers that check enum switches can point out a new kind that
// is missing here.
const char* whatName(Definition::What what) {
    switch (what) {
        case Definition::What::Module:
            return "module";
        case Definition::What::Interface:
            return "interface";
        case Definition::What::Record:
            return "record";
        case Definition::What::Sequence:
            return "sequence";
        case Definition::What::Dictionary:
            return "dictionary";
        case Definition::What::Exception:
            return "exception";
    }
    return "definition";
}

// Float, double and OperationMode fall to the default, as do proxies and the constructed types.
bool isKeyType(const Type& t) {
    switch (t.kind) {
        case TypeKind::Bool:
        case TypeKind::Byte:
        case TypeKind::Short:
        case TypeKind::Int:
        case TypeKind::Long:
        case TypeKind::String:
            return true;
        default:
            return false;
    }
}

// "defs/a.zdl" gives "defs"; a bare "a.zdl" has no parent and gives ".", so the result can be
// joined with a file name in both cases.
std::string dirOf(const std::string& path) {
    std::filesystem::path p(path);
    return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

}  // namespace

// Works from the inside out and stops at the global module, whose name is empty. For R in module B
// in module A the result grows from "::R" to "::B::R" to "::A::B::R"; a built-in type gives just
// "::ByteSeq".
std::string Definition::scopedName() const {
    std::string result = "::" + name;
    for (const Module* m = parent; m != nullptr && !m->name.empty(); m = m->parent) {
        result = "::" + m->name + result;
    }
    return result;
}

// The first match wins. This matters after a clash: parseModule adds a module beside an earlier
// definition of another kind with the same name, and lookups go on finding the earlier one.
Definition* Module::find(const std::string& n) const {
    for (Definition* d : contents) {
        if (d->name == n) return d;
    }
    return nullptr;
}

std::optional<std::string> DiskFileLoader::read(const std::string& path) {
    std::error_code ec;
    // Opening a directory as a stream succeeds on some platforms, so the kind of file is checked
    // first. The error_code form reports a failure as false instead of throwing.
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    // For an empty file this inserts nothing and sets the fail bit of text, but str() still gives
    // the empty string, so an empty file counts as read.
    text << in.rdbuf();
    return text.str();
}

// Gives one spelling to paths that differ in "..", "." or symbolic links, so that parsed_ and
// stack_ recognize a file however it was included. If the path cannot be resolved, the spelling
// given is the identity.
std::string DiskFileLoader::canonical(const std::string& path) {
    std::error_code ec;
    auto p = std::filesystem::weakly_canonical(path, ec);
    return ec ? path : p.string();
}

struct Parser::FileState {
    // Reads the first token at once, so that the parsing methods find one waiting. This can
    // already throw SyntaxError, for instance on an unclosed comment at the top, so a FileState
    // must be made where that is caught.
    FileState(SourceFile* f) : file(f), lexer(f->text, f->displayName) { token = lexer.next(); }
    void advance() { token = lexer.next(); }

    SourceFile* file;
    // Views the text of file, which must stay unchanged and in place while this state is in use.
    Lexer lexer;
    Token token;
};

Parser::Parser(Unit& unit, Diagnostics& diagnostics, FileLoader& loader, std::vector<std::string> includeDirs)
    : unit_(unit), diagnostics_(diagnostics), loader_(loader), includeDirs_(std::move(includeDirs)) {
    addBuiltins();
}

void Parser::addBuiltins() {
    // The middleware's own types, known in every file.
    auto* byteSeq = unit_.make<Sequence>("ByteSeq", Position{"<builtin>", 0, 0});
    byteSeq->element.kind = TypeKind::Byte;
    byteSeq->builtinCppName = "Zul::ByteSeq";
    auto* stringSeq = unit_.make<Sequence>("StringSeq", Position{"<builtin>", 0, 0});
    stringSeq->element.kind = TypeKind::String;
    stringSeq->builtinCppName = "Zul::StringSeq";
    auto* context = unit_.make<Dictionary>("Context", Position{"<builtin>", 0, 0});
    context->key.kind = TypeKind::String;
    context->value.kind = TypeKind::String;
    context->builtinCppName = "Zul::Context";
    // Added directly rather than through declare(), which needs a file and would list them among
    // its definitions. They sit in the global module, which lookup() tries last, so a user's
    // module may define its own Context and hide this one.
    for (Definition* d : std::initializer_list<Definition*>{byteSeq, stringSeq, context}) {
        d->parent = &unit_.global;
        unit_.global.contents.push_back(d);
    }
}

// False if any error is recorded, including one that was in the diagnostics before the call. main
// is null if the file could not be read; after a syntax error it is set and holds what was parsed
// up to there.
bool Parser::parseMain(const std::string& path) {
    unit_.main = parseFile(path, path, nullptr);
    // After a syntax error the rest of a file is unread, so interfaces it
    // would have defined are not missing.
    if (unit_.main != nullptr && !syntaxError_) checkDefined();
    return diagnostics_.empty();
}

void Parser::fail(const Position& pos, const std::string& message) { throw SyntaxError(Diagnostic{pos, message}); }

std::optional<std::string> Parser::findInclude(const std::string& name, bool quoted, const std::string& from) {
    std::vector<std::string> dirs;
    if (quoted) dirs.push_back(dirOf(from));
    dirs.insert(dirs.end(), includeDirs_.begin(), includeDirs_.end());
    if (std::filesystem::path(name).is_absolute()) dirs = {""};
    for (const std::string& dir : dirs) {
        std::string candidate = dir.empty() ? name : (std::filesystem::path(dir) / name).string();
        if (loader_.read(candidate)) return candidate;
    }
    return std::nullopt;
}

const SourceFile* Parser::parseFile(const std::string& path, const std::string& displayName,
                                    const Position* includedFrom) {
    std::optional<std::string> text = loader_.read(path);
    if (!text) {
        if (includedFrom != nullptr) {
            diagnostics_.error(*includedFrom, "cannot read " + path);
        } else {
            diagnostics_.error(Position{path, 1, 1}, "cannot read the file");
        }
        return nullptr;
    }
    const std::string canonical = loader_.canonical(path);
    // Recorded before the parsing, so a file that fails with a syntax error also counts as parsed
    // and is not read again by a later #include.
    parsed_.insert(canonical);
    stack_.push_back(canonical);
    auto owned = std::make_unique<SourceFile>();
    // This pointer stays valid after owned is moved and while nested includes make unit_.files
    // grow, because the SourceFile itself does not move.
    SourceFile* file = owned.get();
    file->path = path;
    file->displayName = displayName;
    // The text must reach its final place before the FileState is made, since the lexer keeps a
    // view of it.
    file->text = std::move(*text);
    file->header = std::filesystem::path(path).stem().string() + ".h";
    unit_.files.push_back(std::move(owned));
    // The handler is here, once per file, so a syntax error in an included file ends that file
    // alone: its includer resumes after the #include. Handling it before the pop below also keeps
    // stack_ balanced.
    try {
        FileState st(file);
        parseTopLevel(st);
    } catch (const SyntaxError& ex) {
        // Stays set for the rest of the run, whichever file failed, and makes parseMain skip
        // checkDefined().
        syntaxError_ = true;
        diagnostics_.error(ex.diagnostic().pos, ex.diagnostic().message);
    }
    stack_.pop_back();
    return file;
}

void Parser::parseTopLevel(FileState& st) {
    for (;;) {
        const Token& t = st.token;
        if (t.kind == Token::Kind::End) return;
        if (t.kind == Token::Kind::Include) {
            // Copied because t refers to st.token, which advance() overwrites.
            Token inc = t;
            st.advance();
            handleInclude(st, inc);
            continue;
        }
        if (t.kind == Token::Kind::Pragma) {
            Token pragma = t;
            st.advance();
            handlePragma(st, pragma);
            continue;
        }
        if (t.kind == Token::Kind::Identifier && t.text == "module") {
            parseModule(st, &unit_.global);
            continue;
        }
        // A definition keyword such as record gets its own message here, because the likely
        // mistake is a missing module around it.
        fail(t.pos, t.kind == Token::Kind::Identifier && keywords().count(t.text) != 0
                        ? "'" + t.text + "' must stand inside a module"
                        : "expected a module, #include or #pragma, found '" + t.text + "'");
    }
}

void Parser::handleInclude(FileState& st, const Token& token) {
    std::optional<std::string> path = findInclude(token.text, token.quoted, st.file->path);
    if (!path) {
        const auto shown = [](const std::string& dir) {
            std::error_code ec;
            const std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
            return ec ? dir : absolute.lexically_normal().string();
        };
        std::string searched;
        if (token.quoted) searched = shown(dirOf(st.file->path)) + " (next to " + st.file->path + ")";
        for (const std::string& dir : includeDirs_) searched += (searched.empty() ? "" : ", ") + shown(dir) + " (-I)";
        const std::string written = token.quoted ? "\"" + token.text + "\"" : "<" + token.text + ">";
        diagnostics_.error(token.pos, "cannot find included file " + written +
                                          (searched.empty() ? "; no -I folder was given" : "; searched " + searched) +
                                          "; add the folder that holds it with -I DIR (INCLUDE_DIRS of zdl_generate)");
        return;
    }
    const std::string canonical = loader_.canonical(*path);
    if (std::find(stack_.begin(), stack_.end(), canonical) != stack_.end()) {
        diagnostics_.error(token.pos, "#include of " + token.text + " makes a cycle");
        return;
    }
    if (parsed_.count(canonical) != 0) {
        for (const auto& f : unit_.files) {
            if (loader_.canonical(f->path) == canonical) {
                if (std::find(st.file->includes.begin(), st.file->includes.end(), f.get()) == st.file->includes.end()) {
                    st.file->includes.push_back(f.get());
                }
            }
        }
        return;
    }
    const SourceFile* included = parseFile(*path, *path, &token.pos);
    if (included != nullptr) st.file->includes.push_back(included);
}

void Parser::handlePragma(FileState& st, const Token& token) {
    std::istringstream words(token.text);
    std::string key;
    words >> key;
    std::string rest;
    std::getline(words, rest);
    // If nothing follows the key, the search gives npos and everything is erased, which the size
    // test below then reports.
    rest.erase(0, rest.find_first_not_of(" \t"));
    // The size test comes first: it guards front() and back() on an empty string, and it refuses a
    // lone quote, which would pass as both the first and the last character. A comment after the
    // value fails too, because the lexer keeps it in the text.
    if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') {
        fail(token.pos, "#pragma " + key + " needs one value in double quotes");
    }
    std::string value = rest.substr(1, rest.size() - 2);
    // A quote left inside means more than one value: "a" "b" starts and ends with quotes and gets
    // this far.
    if (value.empty() || value.find('"') != std::string::npos) {
        fail(token.pos, "#pragma " + key + " needs one non-empty value in double quotes");
    }
    if (key == "header") {
        st.file->header = value;
    } else if (key == "namespace") {
        st.file->cppNamespace = value;
    } else {
        fail(token.pos, "unknown #pragma " + key + " (expected header or namespace)");
    }
}

// Takes a name that is being defined, and so refuses words that would break the grammar or the
// generated C++. Names that are merely used go through parseScopedName instead, without these
// tests.
std::string Parser::identifier(FileState& st, const char* what) {
    const Token t = st.token;
    if (t.kind != Token::Kind::Identifier) {
        fail(t.pos, std::string("expected ") + what + ", found '" + t.text + "'");
    }
    if (keywords().count(t.text) != 0) {
        fail(t.pos, "'" + t.text + "' is a keyword and cannot name " + what);
    }
    if (cppKeywords().count(t.text) != 0) {
        fail(t.pos, "'" + t.text + "' is reserved in C++ and cannot name " + what);
    }
    // rfind with position 0 tests the beginning alone: zul_x is refused, my_zul_x is not.
    if (t.text.rfind("zul_", 0) == 0) {
        fail(t.pos, "names beginning with zul_ are reserved: " + t.text);
    }
    st.advance();
    return t.text;
}

void Parser::expect(FileState& st, const char* punct, const char* context) {
    if (st.token.kind == Token::Kind::Punct && st.token.text == punct) {
        st.advance();
        return;
    }
    std::string found = st.token.kind == Token::Kind::End ? "the end of the file" : "'" + st.token.text + "'";
    fail(st.token.pos, std::string("expected '") + punct + "' " + context + ", found " + found);
}

bool Parser::accept(FileState& st, const char* punct) {
    if (st.token.kind == Token::Kind::Punct && st.token.text == punct) {
        st.advance();
        return true;
    }
    return false;
}

bool Parser::acceptKeyword(FileState& st, const char* word) {
    if (st.token.kind == Token::Kind::Identifier && st.token.text == word) {
        st.advance();
        return true;
    }
    return false;
}

// Does not test for a clash; callers look the name up first. The file's list takes definitions in
// the order they are completed, flat across modules. Modules are left out of it because several
// files can reopen the same one.
void Parser::declare(Module* scope, Definition* def, FileState& st) {
    def->parent = scope;
    def->file = st.file;
    scope->contents.push_back(def);
    if (def->what != Definition::What::Module) st.file->definitions.push_back(def);
}

void Parser::parseDefinition(FileState& st, Module* scope) {
    const Token& t = st.token;
    if (t.kind == Token::Kind::Identifier) {
        if (t.text == "module") return parseModule(st, scope);
        if (t.text == "interface") return parseInterface(st, scope);
        if (t.text == "record") return parseRecord(st, scope);
        if (t.text == "exception") return parseException(st, scope);
        if (t.text == "sequence") return parseSequence(st, scope);
        if (t.text == "dictionary") return parseDictionary(st, scope);
    }
    if (t.kind == Token::Kind::Include || t.kind == Token::Kind::Pragma) {
        fail(t.pos, "#include and #pragma must stand outside every module");
    }
    fail(t.pos,
         "expected a definition (module, interface, record, exception, sequence or "
         "dictionary), found " +
             (t.kind == Token::Kind::End ? std::string("the end of the file") : "'" + t.text + "'"));
}

void Parser::parseModule(FileState& st, Module* scope) {
    // Modules nest by recursion: a bound keeps the stack small whatever the
    // input.
    constexpr int kMaxDepth = 32;
    int depth = 0;
    for (const Module* m = scope; m != nullptr; m = m->parent) ++depth;
    if (depth > kMaxDepth) fail(st.token.pos, "modules nest deeper than 32 levels");
    st.advance();  // module
    const Position pos = st.token.pos;
    std::string name = identifier(st, "a module");
    Module* module = nullptr;
    if (Definition* existing = scope->find(name)) {
        if (existing->what != Definition::What::Module) {
            diagnostics_.error(
                pos, name + " is already defined as a " + whatName(existing->what) + " at " + where(existing->pos));
        } else {
            module = static_cast<Module*>(existing);
        }
    }
    if (module == nullptr) {
        module = unit_.make<Module>(name, pos);
        declare(scope, module, st);
    }
    expect(st, "{", "after the module name");
    while (!(st.token.kind == Token::Kind::Punct && st.token.text == "}")) {
        parseDefinition(st, module);
    }
    st.advance();
    expect(st, ";", "after the module's closing brace");
}

void Parser::parseInterface(FileState& st, Module* scope) {
    st.advance();  // interface
    const Position pos = st.token.pos;
    std::string name = identifier(st, "an interface");
    Interface* iface = nullptr;
    Definition* existing = scope->find(name);
    if (existing != nullptr && existing->what != Definition::What::Interface) {
        diagnostics_.error(
            pos, name + " is already defined as a " + whatName(existing->what) + " at " + where(existing->pos));
    } else if (existing != nullptr) {
        iface = static_cast<Interface*>(existing);
    }
    if (accept(st, ";")) {  // a forward declaration
        if (iface == nullptr && existing == nullptr) {
            // Known by name from here on; its code is made where it is
            // defined.
            iface = unit_.make<Interface>(name, pos);
            iface->parent = scope;
            iface->file = st.file;
            scope->contents.push_back(iface);
        }
        return;
    }
    if (iface != nullptr && iface->defined) {
        diagnostics_.error(pos, "interface " + name + " is already defined at " + where(iface->pos));
        iface = nullptr;
    }
    if (iface == nullptr) {
        iface = unit_.make<Interface>(name, pos);
        if (existing == nullptr) declare(scope, iface, st);
    } else {
        // Defined now, after a forward declaration in the same file: the
        // generated header that declares its proxy type defines it too.
        if (iface->file != st.file) {
            diagnostics_.error(pos, "interface " + name + " is declared in " + iface->file->displayName +
                                        " and must be defined there");
        }
        iface->pos = pos;
        iface->file = st.file;
        st.file->definitions.push_back(iface);
    }
    if (acceptKeyword(st, "extends")) {
        ScopedName baseName = parseScopedName(st);
        Definition* base = lookup(scope, baseName);
        if (base == nullptr) {
            diagnostics_.error(baseName.pos, "unknown interface " + baseName.text);
        } else if (base->what != Definition::What::Interface) {
            diagnostics_.error(baseName.pos, baseName.text + " is a " + whatName(base->what) + ", not an interface");
        } else if (!static_cast<Interface*>(base)->defined) {
            diagnostics_.error(baseName.pos,
                               "interface " + baseName.text + " is only declared; define it before extending it");
        } else {
            iface->base = static_cast<Interface*>(base);
        }
        if (st.token.kind == Token::Kind::Punct && st.token.text == ",") {
            fail(st.token.pos, "an interface extends one interface only");
        }
    }
    expect(st, "{", "to open the interface");
    while (!(st.token.kind == Token::Kind::Punct && st.token.text == "}")) {
        parseOperation(st, scope, iface);
    }
    st.advance();
    expect(st, ";", "after the interface's closing brace");
    iface->defined = true;
}

void Parser::parseOperation(FileState& st, Module* scope, Interface* iface) {
    Operation op;
    op.pos = st.token.pos;
    bool moded = false;
    for (;;) {
        if (st.token.kind == Token::Kind::Identifier &&
            (st.token.text == "nonmutating" || st.token.text == "idempotent")) {
            if (moded) fail(st.token.pos, "an operation takes one of nonmutating and idempotent");
            op.mode = st.token.text == "nonmutating" ? Mode::Nonmutating : Mode::Idempotent;
            moded = true;
            st.advance();
        } else if (acceptKeyword(st, "twoway")) {
            op.twowayOnly = true;
        } else {
            break;
        }
    }
    if (st.token.kind == Token::Kind::End) fail(st.token.pos, "interface is not closed with '}'");
    op.result = parseType(st, scope, true);
    const Position namePos = st.token.pos;
    op.name = identifier(st, "an operation");
    op.pos = namePos;
    expect(st, "(", "after the operation name");
    if (!accept(st, ")")) {
        for (;;) {
            Parameter p;
            p.out = acceptKeyword(st, "out");
            p.pos = st.token.pos;
            p.type = parseType(st, scope, false);
            p.pos = st.token.pos;
            p.name = identifier(st, "a parameter");
            for (const Parameter& q : op.params) {
                if (q.name == p.name) diagnostics_.error(p.pos, "parameter " + p.name + " appears twice");
            }
            op.params.push_back(std::move(p));
            if (accept(st, ")")) break;
            expect(st, ",", "or ')' after a parameter");
        }
    }
    if (acceptKeyword(st, "raises")) {
        for (;;) {
            ScopedName en = parseScopedName(st);
            Definition* def = lookup(scope, en);
            if (def == nullptr) {
                diagnostics_.error(en.pos, "unknown exception " + en.text);
            } else if (def->what != Definition::What::Exception) {
                diagnostics_.error(en.pos, en.text + " is a " + whatName(def->what) + ", not an exception");
            } else if (std::find(op.raises.begin(), op.raises.end(), def) != op.raises.end()) {
                diagnostics_.error(en.pos, "exception " + en.text + " is listed twice");
            } else {
                op.raises.push_back(static_cast<ExceptionDef*>(def));
            }
            if (!accept(st, ",")) break;
        }
    }
    expect(st, ";", "after the operation");
    if (op.result.kind != TypeKind::Void ||
        std::any_of(op.params.begin(), op.params.end(), [](const Parameter& p) { return p.out; })) {
        op.twowayOnly = true;  // nothing else could bring the results back
    }
    if (op.name == iface->name) {
        diagnostics_.error(namePos, "operation " + op.name + " has the name of its interface");
    } else if (op.name == "dispatch") {
        diagnostics_.error(namePos, "operation name dispatch is reserved");
    }
    for (const Interface* i = iface; i != nullptr; i = i->base) {
        for (const Operation& other : i->operations) {
            if (other.name == op.name) {
                diagnostics_.error(namePos, "operation " + op.name + " is already defined at " + where(other.pos) +
                                                (i == iface ? "" : " (in " + i->name + ")"));
            }
        }
    }
    iface->operations.push_back(std::move(op));
}

// Shared by records, which pass null for inherited, and exceptions, which pass the fields of all
// their bases. A field with a clashing name is reported and still added. The owner, such as
// "record Point", goes into the messages.
void Parser::parseMembers(FileState& st, Module* scope, std::vector<Member>& members,
                          const std::vector<Member>* inherited, const std::string& owner) {
    expect(st, "{", ("to open " + owner).c_str());
    while (!accept(st, "}")) {
        if (st.token.kind == Token::Kind::End) fail(st.token.pos, owner + " is not closed with '}'");
        Member m;
        m.type = parseType(st, scope, false);
        m.pos = st.token.pos;
        m.name = identifier(st, "a field");
        expect(st, ";", "after the field");
        // Compares with the fields before this one, as m is added after the test.
        auto clash = [&](const std::vector<Member>& list) {
            return std::any_of(list.begin(), list.end(), [&](const Member& o) { return o.name == m.name; });
        };
        if (clash(members) || (inherited != nullptr && clash(*inherited))) {
            diagnostics_.error(m.pos, "field " + m.name + " appears twice in " + owner);
        }
        members.push_back(std::move(m));
    }
    expect(st, ";", ("after the closing brace of " + owner).c_str());
}

void Parser::parseRecord(FileState& st, Module* scope) {
    st.advance();  // record
    const Position pos = st.token.pos;
    std::string name = identifier(st, "a record");
    auto* rec = unit_.make<Record>(name, pos);
    Definition* existing = scope->find(name);
    // The record's name is declared after its fields: a record cannot hold
    // itself (a use of its name inside says so).
    defining_ = rec;
    try {
        parseMembers(st, scope, rec->members, nullptr, "record " + name);
    } catch (...) {
        defining_ = nullptr;
        throw;
    }
    defining_ = nullptr;
    for (const Member& m : rec->members) {
        if (m.name == name) diagnostics_.error(m.pos, "field " + m.name + " has the name of its record");
    }
    if (rec->members.empty()) diagnostics_.error(pos, "record " + name + " has no fields");
    if (existing != nullptr) {
        diagnostics_.error(
            pos, name + " is already defined as a " + whatName(existing->what) + " at " + where(existing->pos));
        return;
    }
    declare(scope, rec, st);
}

void Parser::parseException(FileState& st, Module* scope) {
    st.advance();  // exception
    const Position pos = st.token.pos;
    std::string name = identifier(st, "an exception");
    auto* ex = unit_.make<ExceptionDef>(name, pos);
    std::vector<Member> inherited;
    if (acceptKeyword(st, "extends")) {
        ScopedName baseName = parseScopedName(st);
        Definition* base = lookup(scope, baseName);
        if (base == nullptr) {
            diagnostics_.error(baseName.pos, "unknown exception " + baseName.text);
        } else if (base->what != Definition::What::Exception) {
            diagnostics_.error(baseName.pos, baseName.text + " is a " + whatName(base->what) + ", not an exception");
        } else {
            ex->base = static_cast<ExceptionDef*>(base);
            for (const ExceptionDef* b = ex->base; b != nullptr; b = b->base) {
                inherited.insert(inherited.end(), b->members.begin(), b->members.end());
            }
        }
    }
    parseMembers(st, scope, ex->members, &inherited, "exception " + name);
    for (const Member& m : ex->members) {
        if (m.name == name) diagnostics_.error(m.pos, "field " + m.name + " has the name of its exception");
    }
    if (Definition* existing = scope->find(name)) {
        diagnostics_.error(
            pos, name + " is already defined as a " + whatName(existing->what) + " at " + where(existing->pos));
        return;
    }
    declare(scope, ex, st);
}

void Parser::parseSequence(FileState& st, Module* scope) {
    st.advance();  // sequence
    expect(st, "<", "after 'sequence'");
    Type element = parseType(st, scope, false);
    expect(st, ">", "after the element type");
    const Position pos = st.token.pos;
    std::string name = identifier(st, "a sequence");
    expect(st, ";", "after the sequence");
    if (Definition* existing = scope->find(name)) {
        diagnostics_.error(
            pos, name + " is already defined as a " + whatName(existing->what) + " at " + where(existing->pos));
        return;
    }
    auto* seq = unit_.make<Sequence>(name, pos);
    seq->element = element;
    declare(scope, seq, st);
}

void Parser::parseDictionary(FileState& st, Module* scope) {
    st.advance();  // dictionary
    expect(st, "<", "after 'dictionary'");
    const Position keyPos = st.token.pos;
    Type key = parseType(st, scope, false);
    expect(st, ",", "after the key type");
    Type value = parseType(st, scope, false);
    expect(st, ">", "after the value type");
    const Position pos = st.token.pos;
    std::string name = identifier(st, "a dictionary");
    expect(st, ";", "after the dictionary");
    if (!isKeyType(key)) {
        diagnostics_.error(keyPos, "a dictionary key is bool, byte, short, int, long or string");
    }
    if (Definition* existing = scope->find(name)) {
        diagnostics_.error(
            pos, name + " is already defined as a " + whatName(existing->what) + " at " + where(existing->pos));
        return;
    }
    auto* dict = unit_.make<Dictionary>(name, pos);
    dict->key = key;
    dict->value = value;
    declare(scope, dict, st);
}

Parser::ScopedName Parser::parseScopedName(FileState& st) {
    ScopedName n;
    n.pos = st.token.pos;
    if (accept(st, "::")) {
        n.absolute = true;
        n.text = "::";
    }
    for (;;) {
        if (st.token.kind != Token::Kind::Identifier) {
            fail(st.token.pos, "expected a type name, found " + (st.token.kind == Token::Kind::End
                                                                     ? std::string("the end of the file")
                                                                     : "'" + st.token.text + "'"));
        }
        n.parts.push_back(st.token.text);
        n.text += st.token.text;
        st.advance();
        if (!accept(st, "::")) break;
        n.text += "::";
    }
    return n;
}

// The first part decides where the search takes place: going outward from scope, the innermost
// module that holds it is chosen, and the other parts must be found from there. In A::B the name
// C::X gives null if A::B::C exists without X, even if A::C::X is defined. A leading "::" starts
// at the global module and skips the search.
Definition* Parser::lookup(Module* scope, const ScopedName& name) {
    auto resolveIn = [&](const Module* start) -> Definition* {
        Definition* d = start->find(name.parts.front());
        for (std::size_t k = 1; d != nullptr && k < name.parts.size(); ++k) {
            // Only modules hold further names, so a part after a record or an interface cannot be
            // resolved.
            if (d->what != Definition::What::Module) return nullptr;
            d = static_cast<Module*>(d)->find(name.parts[k]);
        }
        return d;
    };
    if (name.absolute) return resolveIn(&unit_.global);
    for (const Module* m = scope; m != nullptr; m = m->parent) {
        if (m->find(name.parts.front()) != nullptr) return resolveIn(m);
    }
    return nullptr;
}

Type Parser::parseType(FileState& st, Module* scope, bool allowVoid) {
    Type t;
    const Token tok = st.token;
    if (tok.kind == Token::Kind::Identifier) {
        static const std::pair<const char*, TypeKind> builtins[] = {
            {"bool", TypeKind::Bool},     {"byte", TypeKind::Byte},     {"short", TypeKind::Short},
            {"int", TypeKind::Int},       {"long", TypeKind::Long},     {"float", TypeKind::Float},
            {"double", TypeKind::Double}, {"string", TypeKind::String}, {"OperationMode", TypeKind::OperationMode}};
        for (const auto& [word, kind] : builtins) {
            if (tok.text == word) {
                st.advance();
                if (st.token.kind == Token::Kind::Punct && st.token.text == "*") {
                    fail(st.token.pos, "only interfaces have proxies; " + tok.text + "* is not a type");
                }
                t.kind = kind;
                return t;
            }
        }
        if (tok.text == "void") {
            if (!allowVoid) fail(tok.pos, "void is only an operation's result");
            st.advance();
            t.kind = TypeKind::Void;
            return t;
        }
        if (tok.text == "Object") {
            st.advance();
            if (!accept(st, "*")) fail(st.token.pos, "Object is only used as a proxy: Object*");
            t.kind = TypeKind::ObjectProxy;
            return t;
        }
        if (keywords().count(tok.text) != 0) {
            fail(tok.pos, "expected a type, found the keyword '" + tok.text + "'");
        }
    } else if (!(tok.kind == Token::Kind::Punct && tok.text == "::")) {
        fail(tok.pos, "expected a type, found " +
                          (tok.kind == Token::Kind::End ? std::string("the end of the file") : "'" + tok.text + "'"));
    }
    ScopedName name = parseScopedName(st);
    const bool proxy = accept(st, "*");
    Definition* def = lookup(scope, name);
    // An unknown name still parses, so that the errors after it are found
    // too; its type is an int placeholder.
    t.kind = TypeKind::Int;
    if (def == nullptr) {
        if (defining_ != nullptr && !name.parts.empty() && name.parts.back() == defining_->name) {
            diagnostics_.error(name.pos, "record " + defining_->name +
                                             " cannot contain itself: a field of its own type would never end");
        } else {
            diagnostics_.error(name.pos, "unknown type " + name.text);
        }
        return t;
    }
    switch (def->what) {
        case Definition::What::Interface:
            if (!proxy) {
                diagnostics_.error(name.pos, "interface " + name.text + " is passed as a proxy: " + name.text + "*");
                return t;
            }
            t.kind = TypeKind::Proxy;
            t.interface = static_cast<Interface*>(def);
            return t;
        case Definition::What::Record:
            t.kind = TypeKind::Record;
            t.record = static_cast<Record*>(def);
            break;
        case Definition::What::Sequence:
            t.kind = TypeKind::Sequence;
            t.sequence = static_cast<Sequence*>(def);
            break;
        case Definition::What::Dictionary:
            t.kind = TypeKind::Dictionary;
            t.dictionary = static_cast<Dictionary*>(def);
            break;
        case Definition::What::Exception:
            diagnostics_.error(name.pos, "exception " + name.text + " is not a type; operations raise it");
            return t;
        case Definition::What::Module:
            diagnostics_.error(name.pos, name.text + " is a module, not a type");
            return t;
    }
    if (proxy)
        diagnostics_.error(name.pos, "only interfaces have proxies; " + name.text + " is a " + whatName(def->what));
    return t;
}

// Walks what the unit owns instead of the module tree, which covers interfaces of every file and
// nesting level in one loop. It can run only after the last file, since a definition may follow
// its declaration at any distance.
void Parser::checkDefined() {
    for (const auto& owned : unit_.owned) {
        if (owned->what != Definition::What::Interface) continue;
        const auto& iface = static_cast<const Interface&>(*owned);
        if (!iface.defined) {
            diagnostics_.error(iface.pos, "interface " + iface.name + " is declared but never defined");
        }
    }
}

std::string cppScope(const Definition& def) {
    std::vector<const Module*> chain;
    for (const Module* m = def.parent; m != nullptr && !m->name.empty(); m = m->parent) chain.push_back(m);
    std::string result;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        std::string part = (*it)->name;
        if (it == chain.rbegin() && def.file != nullptr && !def.file->cppNamespace.empty()) {
            part = def.file->cppNamespace;
        }
        result += (result.empty() ? "" : "::") + part;
    }
    return result;
}

std::string cppQualified(const Definition& def) {
    std::string scope = cppScope(def);
    // Without a scope the bare name is given, with no leading "::".
    return scope.empty() ? def.name : scope + "::" + def.name;
}

}  // namespace Zdl
