// zdlc's parser and checksums: the errors it reports for bad definitions,
// with their positions, and the checksums of the service's own interfaces,
// which peers and earlier builds compare.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "Checksum.h"
#include "CppGenerator.h"
#include "Parser.h"

namespace {

// Files held in memory.
class MemoryLoader : public Zdl::FileLoader {
public:
    // Keys are canonical names without a leading "./", because read() looks up the canonical form;
    // a key written as "./b.zdl" would not be found.
    std::map<std::string, std::string> files;
    // Hands out a copy of the text, or nullopt for a name that is not held, which is how a missing
    // include is played without touching the disk.
    std::optional<std::string> read(const std::string& path) override {
        auto it = files.find(canonical(path));
        if (it == files.end()) return std::nullopt;
        return it->second;
    }
    // Drops one leading "./" so that "./b.zdl" and "b.zdl" count as the same file. The expected
    // errors show that includes next to the main file are asked for with that prefix; without this
    // the lookup in files would miss them. Other forms, such as "a/./b", are left as they are.
    std::string canonical(const std::string& path) override { return path.rfind("./", 0) == 0 ? path.substr(2) : path; }
};

// The errors of compiling `text` as t.zdl (other files from `more`), one per
// line.
std::string errorsOf(const std::string& text, std::map<std::string, std::string> more = {}) {
    MemoryLoader loader;
    // The main text is stored after the other files, so it replaces a "t.zdl" entry that `more`
    // might hold.
    loader.files = std::move(more);
    loader.files["t.zdl"] = text;
    Zdl::Unit unit;
    Zdl::Diagnostics diagnostics;
    // Unit, diagnostics and loader are declared before the parser, so they outlive it; the
    // diagnostics are read after parsing. The empty last argument is the list of -I folders.
    Zdl::Parser parser(unit, diagnostics, loader, {});
    // The result is ignored on purpose: callers judge by the errors collected, and an empty string
    // means there were none.
    parser.parseMain("t.zdl");
    std::string out;
    for (const auto& d : diagnostics.errors()) {
        // The newline goes between errors, not after them, so a single error equals its plain
        // one-line text.
        if (!out.empty()) out += '\n';
        out += d.toString();
    }
    return out;
}

TEST(CompilerTest, ErrorsNameTheirPlaceAndWhatIsWrong) {
    struct Case {
        const char* text;
        const char* errors;
    };
    // Lines and columns count from 1. In "module M { record R { Unknown x; }; };" the module
    // opening takes 11 characters and the record opening another 11, so Unknown starts at column
    // 23. Each case holds the complete list of errors, so a needless follow-on error after the
    // first fails it as well.
    const Case cases[] = {
        {"module M { record R { int x; } }", "t.zdl:1:32: expected ';' after the closing brace of record R, found '}'"},
        {"module M {\n  record R { int x; };\n",
         "t.zdl:3:1: expected a definition (module, interface, record, exception, sequence or dictionary), found the "
         "end of the file"},
        {"record R { int x; };", "t.zdl:1:1: 'record' must stand inside a module"},
        {"module M { record R { Unknown x; }; };", "t.zdl:1:23: unknown type Unknown"},
        {"module M { record R { int x; int x; }; };", "t.zdl:1:34: field x appears twice in record R"},
        {"module M { record R { }; };", "t.zdl:1:19: record R has no fields"},
        {"module M { record R { int x; }; sequence<int> R; };",
         "t.zdl:1:47: R is already defined as a record at t.zdl:1:19"},
        {"module M { record R { R inner; }; };",
         "t.zdl:1:23: record R cannot contain itself: a field of its own type would never end"},
        {"module M { record R { M::R inner; }; };",
         "t.zdl:1:23: record R cannot contain itself: a field of its own type would never end"},
        {"module M { interface I; record R { I x; }; interface I { }; };",
         "t.zdl:1:36: interface I is passed as a proxy: I*"},
        {"module M { record R { int* x; }; };", "t.zdl:1:26: only interfaces have proxies; int* is not a type"},
        {"module M { record P { int x; }; record R { P* x; }; };",
         "t.zdl:1:44: only interfaces have proxies; P is a record"},
        {"module M { interface I; };", "t.zdl:1:22: interface I is declared but never defined"},
        {"module M { interface I { void f(); void f(); }; };",
         "t.zdl:1:41: operation f is already defined at t.zdl:1:31"},
        {"module M { interface A { void f(); }; interface B extends A { int f(); }; };",
         "t.zdl:1:67: operation f is already defined at t.zdl:1:31 (in A)"},
        {"module M { interface I { void f(int a, string a); }; };", "t.zdl:1:47: parameter a appears twice"},
        {"module M { interface I { void f(void a); }; };", "t.zdl:1:33: void is only an operation's result"},
        {"module M { interface I { nonmutating idempotent void f(); }; };",
         "t.zdl:1:38: an operation takes one of nonmutating and idempotent"},
        {"module M { interface I { void f() raises Nope; }; };", "t.zdl:1:42: unknown exception Nope"},
        {"module M { record R { int x; }; interface I { void f() raises R; }; };",
         "t.zdl:1:63: R is a record, not an exception"},
        {"module M { interface I extends J { }; };", "t.zdl:1:32: unknown interface J"},
        {"module M { interface J; interface I extends J { }; interface J { }; };",
         "t.zdl:1:45: interface J is only declared; define it before extending it"},
        {"module M { dictionary<double, int> D; };",
         "t.zdl:1:23: a dictionary key is bool, byte, short, int, long or string"},
        {"module M { record class { int x; }; };", "t.zdl:1:19: 'class' is reserved in C++ and cannot name a record"},
        {"module M { record R { int zul_x; }; };", "t.zdl:1:27: names beginning with zul_ are reserved: zul_x"},
        {"module M { record R { int interface; }; };", "t.zdl:1:27: 'interface' is a keyword and cannot name a field"},
        {"module M { interface I { void I(); }; };", "t.zdl:1:31: operation I has the name of its interface"},
        {"module M { exception E { int c; }; exception F extends E { string c; }; };",
         "t.zdl:1:67: field c appears twice in exception F"},
        {"module M { record R { Object x; }; };", "t.zdl:1:30: Object is only used as a proxy: Object*"},
        {"module M { record R { int x; } ; @ };", "t.zdl:1:34: unexpected '@'"},
        {"/* open", "t.zdl:1:1: comment is not closed with */"},
        {"#pragma header Corvane.h\n", "t.zdl:1:1: #pragma header needs one value in double quotes"},
        {"#pragma colour \"red\"\n", "t.zdl:1:1: unknown #pragma colour (expected header or namespace)"},
        {"#define X\n", "t.zdl:1:1: unknown directive #define (expected #include or #pragma)"},
        {"module M { #include \"x.zdl\"\n };", "t.zdl:1:12: #include and #pragma must stand outside every module"},
        // Errors of meaning are all reported, not only the first.
        {"module M { record R { A a; B b; }; };", "t.zdl:1:23: unknown type A\nt.zdl:1:28: unknown type B"},
    };
    // The left side is a std::string, so this compares contents and not pointers. The text is
    // printed because the cases have no names.
    for (const Case& c : cases) EXPECT_EQ(errorsOf(c.text), c.errors) << c.text;
}

TEST(CompilerTest, AMissingIncludeNamesTheFoldersSearched) {
    // A quoted include is searched next to the including file. As t.zdl has no folder of its own,
    // that is the current directory, which depends on where the test is started and so is worked
    // out at run time.
    const std::string here = std::filesystem::current_path().lexically_normal().string();
    const std::string advice = "; add the folder that holds it with -I DIR (INCLUDE_DIRS of zdl_generate)";
    EXPECT_EQ(errorsOf("#include \"missing.zdl\"\n"),
              "t.zdl:1:1: cannot find included file \"missing.zdl\"; searched " + here + "/ (next to t.zdl)" + advice);
    // An include in angle brackets skips the including file's folder, so with no -I folders there
    // is nothing to list as searched.
    EXPECT_EQ(errorsOf("#include <missing.zdl>\n"),
              "t.zdl:1:1: cannot find included file <missing.zdl>; no -I folder was given" + advice);
}

TEST(CompilerTest, AnErrorShowsItsLineWithACaretUnderTheColumn) {
    // The diagnostic is filled in by hand, so only the formatting is under test, without a parser.
    Zdl::Diagnostic d;
    d.pos.file = "t.zdl";
    d.pos.line = 2;
    d.pos.column = 5;
    d.message = "unknown type P";
    EXPECT_EQ(d.withSourceLine("module M {\n\tab P p;\r\n};"), "t.zdl:2:5: unknown type P\n\tab P p;\n\t   ^");
    // A position past the text gives the message alone.
    EXPECT_EQ(d.withSourceLine("module M {"), "t.zdl:2:5: unknown type P");
}

TEST(CompilerTest, IncludedFilesAreReadOnceAndCyclesAreErrors) {
    const std::string base = "module M { record P { int x; }; };";
    // Reading b.zdl a second time would define P twice, so the empty result shows that the
    // repeated include was skipped.
    EXPECT_EQ(errorsOf("#include \"b.zdl\"\n#include \"b.zdl\"\nmodule M { record R { P p; }; };", {{"b.zdl", base}}),
              "");
    // t.zdl includes c.zdl, which includes t.zdl again while it is still being parsed. The error
    // is placed at the include that closes the circle, in c.zdl, not at the one in t.zdl.
    EXPECT_EQ(errorsOf("#include \"c.zdl\"\n", {{"c.zdl", "#include \"t.zdl\"\n"}}),
              "./c.zdl:1:1: #include of t.zdl makes a cycle");
    // An error in an included file names that file.
    EXPECT_EQ(errorsOf("#include \"d.zdl\"\n", {{"d.zdl", "module M { record P { }; };"}}),
              "./d.zdl:1:19: record P has no fields");
    // Names resolve outward from the module they are used in, or from the
    // top with a leading ::.
    EXPECT_EQ(errorsOf("module A { record P { int x; }; module B { record Q { P p; ::A::P q; A::P r; }; }; };"), "");
    // B::Q is found because the search starts inside A, where B stands. ::B::Q starts at the top,
    // where only A exists, so it fails.
    EXPECT_EQ(errorsOf("module A { module B { record Q { int x; }; }; record R { B::Q q; ::B::Q w; }; };"),
              "t.zdl:1:66: unknown type ::B::Q");
}

TEST(CompilerTest, ChecksumsOfTheServiceInterfacesStayAsBuiltBefore) {
    // Peers compare these values, so they must not change while the
    // definitions do not.
    const std::map<std::string, std::string> expected = {
        {"::Corvane::Topic", "6bdab93605e72345b7bbc704e74968ef4e249bb1871486e105a0914e144134ba"},
        {"::Corvane::TopicManager", "ae41295ec8c026fd4c523e6aa202c4cc0eac0f1a844e31e6f18516240e546263"},
        {"::Corvane::TopicLink", "55fc3d37cff64d8ecd49a00bfd515245ce2d8a697c7a799a30c3413434cc630d"},
        {"::Corvane::TopicInternal", "17e70e4f1ddd50a4dccf53dc5248d6db3a037ed386bb37ef945b399b4d25fbaf"},
        {"::Corvane::Metrics", "fe9ab36fcf9fa30a0dc3585eee970ea4c777940f58d3c66e758441df7ebcd4cb"},
    };
    // Results of both files go into one map that is compared as a whole, so an interface that was
    // added, removed or renamed fails the test just as a changed checksum does.
    std::map<std::string, std::string> found;
    for (const char* name : {"TopicStore.zdl", "CorvaneMetrics.zdl"}) {
        // Loader, unit, diagnostics and parser are made anew for each file, so definitions from
        // the first do not clash with or leak into the second.
        Zdl::DiskFileLoader loader;
        Zdl::Unit unit;
        Zdl::Diagnostics diagnostics;
        Zdl::Parser parser(unit, diagnostics, loader, {});
        // CORVANE_SOURCE_DIR has to be a string literal set by the build, since it is joined to
        // "/interfaces/" at compile time. A failed parse stops the test here, because checksums of
        // a partial unit would only mislead.
        ASSERT_TRUE(parser.parseMain(std::string(CORVANE_SOURCE_DIR "/interfaces/") + name)) << name;
        // Walks every file of the unit and not only unit.main, so interfaces from any of them are
        // collected. An id met again overwrites its earlier entry.
        for (const auto& file : unit.files) {
            for (const auto& [id, sum] : Zdl::interfaceChecksums(*file)) found[id] = sum;
        }
    }
    EXPECT_EQ(found, expected);
}

TEST(CompilerTest, ChecksumsFollowDeclarationsNotCommentsOrLayout) {
    // Compiles one text by itself and returns the checksums of the main file by interface id.
    auto sums = [](const std::string& text) {
        MemoryLoader loader;
        loader.files["t.zdl"] = text;
        Zdl::Unit unit;
        Zdl::Diagnostics diagnostics;
        Zdl::Parser parser(unit, diagnostics, loader, {});
        // ASSERT_TRUE cannot be used here: it returns without a value, and this lambda returns a
        // map.
        EXPECT_TRUE(parser.parseMain("t.zdl")) << text;
        std::map<std::string, std::string> out;
        for (const auto& [id, sum] : Zdl::interfaceChecksums(*unit.main)) out[id] = sum;
        return out;
    };
    const auto base = sums("module M { record R { int x; }; interface A { void f(); }; interface B { void g(); }; };");
    // Only the two interfaces have an entry; record R has none of its own. The check also keeps
    // the comparisons below from passing on empty maps.
    ASSERT_EQ(base.size(), 2u);
    EXPECT_EQ(sums("// note\nmodule M {\n  record R { int x; };  /* c */\n  interface A { void f(); };\n"
                   "  interface B {\n    void g();\n  };\n};\n#pragma namespace \"X\"\n"),
              base);
    const auto opChanged =
        sums("module M { record R { int x; }; interface A { void f(); }; interface B { void g(int a); }; };");
    // Only B's operation was changed, so A keeps its value: an interface's checksum does not cover
    // the operations of an unrelated neighbour.
    EXPECT_EQ(opChanged.at("::M::A"), base.at("::M::A"));
    EXPECT_NE(opChanged.at("::M::B"), base.at("::M::B"));
    const auto typeChanged =
        sums("module M { record R { long x; }; interface A { void f(); }; interface B { void g(); }; };");
    // Neither A nor B mentions R, yet changing its field from int to long changes both checksums.
    // Editing a record can therefore make peers see a difference in interfaces that do not use it.
    EXPECT_NE(typeChanged.at("::M::A"), base.at("::M::A"));
    EXPECT_NE(typeChanged.at("::M::B"), base.at("::M::B"));
}

TEST(CompilerTest, GeneratedHeaderIncludesTheHeadersOfIncludedFiles) {
    MemoryLoader loader;
    loader.files["t.zdl"] =
        "#include \"b.zdl\"\n#pragma namespace \"Cpp\"\nmodule M { record R { P p; }; interface I { P get(); }; };";
    loader.files["b.zdl"] = "#pragma header \"Base/B.h\"\nmodule M { record P { int x; }; };";
    Zdl::Unit unit;
    Zdl::Diagnostics diagnostics;
    Zdl::Parser parser(unit, diagnostics, loader, {});
    ASSERT_TRUE(parser.parseMain("t.zdl"));
    // Code is generated for the main file alone; b.zdl only contributes the include line and the
    // type names checked below.
    Zdl::GeneratedCode code = Zdl::generateCpp(unit, *unit.main);
    EXPECT_EQ(code.headerPath, "t.h");
    EXPECT_EQ(code.sourcePath, "t.cpp");
    EXPECT_NE(code.header.find("#include <Base/B.h>"), std::string::npos);
    EXPECT_NE(code.header.find("namespace Cpp {"), std::string::npos);
    // A type of the included file keeps its own namespace.
    EXPECT_NE(code.header.find("M::P p;"), std::string::npos);
    EXPECT_NE(code.header.find("virtual M::P get(const Zul::Current& = Zul::Current()) = 0;"), std::string::npos);
}

}  // namespace

namespace {

TEST(CompilerTest, AnExportMacroMarksEveryClassWithOutOfLineMembers) {
    MemoryLoader loader;
    loader.files["t.zdl"] =
        "module M { record R { int x; }; exception E { string why; }; interface I { void f(); }; };";
    Zdl::Unit unit;
    Zdl::Diagnostics diagnostics;
    Zdl::Parser parser(unit, diagnostics, loader, {});
    ASSERT_TRUE(parser.parseMain("t.zdl"));
    // Without the third argument no macro is set, and the header must not mention one.
    const Zdl::GeneratedCode plain = Zdl::generateCpp(unit, *unit.main);
    EXPECT_EQ(plain.header.find("M_API"), std::string::npos);
    // The third argument gives the macro and the header that defines it. That header must be
    // included by the generated one, or the macro would be an unknown word in each class line.
    const Zdl::GeneratedCode marked = Zdl::generateCpp(unit, *unit.main, {"M_API", "M/Export.h"});
    // One text for the include and one for each kind of class that gets the macro: the stream
    // helper of a record, an exception, a proxy and a servant base.
    for (const char* text :
         {"#include <M/Export.h>", "struct M_API StreamHelper<M::R> {", "class M_API E : public Zul::UserException {",
          "class M_API IProxy : public Zul::ObjectProxy {", "class M_API I : public Zul::Object {"}) {
        EXPECT_NE(marked.header.find(text), std::string::npos) << text;
    }
    // Records are plain structs with no out-of-line members.
    EXPECT_NE(marked.header.find("struct R {"), std::string::npos);
}

}  // namespace
