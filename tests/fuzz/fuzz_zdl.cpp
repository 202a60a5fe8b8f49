// Feeds arbitrary text to zdlc as a definition file that may include one
// fixed file. Whatever the text, the parser reports errors or accepts it,
// and accepted definitions generate code and checksums; nothing crashes,
// hangs or recurses without bound.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "Checksum.h"
#include "CppGenerator.h"
#include "Parser.h"

namespace {

class MemoryLoader : public Zdl::FileLoader {
public:
    std::map<std::string, std::string> files;
    std::optional<std::string> read(const std::string& path) override {
        auto it = files.find(canonical(path));
        if (it == files.end()) return std::nullopt;
        return it->second;
    }
    std::string canonical(const std::string& path) override { return path.rfind("./", 0) == 0 ? path.substr(2) : path; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemoryLoader loader;
    loader.files["main.zdl"] = std::string(reinterpret_cast<const char*>(data), size);
    loader.files["inc.zdl"] =
        "#pragma header \"Inc/Inc.h\"\nmodule M { interface T; record R { int x; T* t; }; "
        "exception E { string s; }; interface T { R get(out R r) raises E; }; };";
    Zdl::Unit unit;
    Zdl::Diagnostics diagnostics;
    Zdl::Parser parser(unit, diagnostics, loader, {});
    if (parser.parseMain("main.zdl")) {
        Zdl::generateCpp(unit, *unit.main);
        Zdl::interfaceChecksums(*unit.main);
    } else if (diagnostics.errors().empty()) {
        std::abort();
    }
    return 0;
}
