#include "CppGenerator.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "Checksum.h"
#include "Parser.h"

namespace Zdl {

namespace {

// Writes C++ text, opening and closing namespaces as the definitions move
// from one to the next.
class Writer {
public:
    std::ostringstream out;

    void enterNamespace(const std::string& ns) {
        if (ns == current_) return;
        leaveNamespace();
        if (!ns.empty()) out << "namespace " << ns << " {\n\n";
        current_ = ns;
    }
    void leaveNamespace() {
        if (!current_.empty()) out << "}  // namespace " << current_ << "\n\n";
        current_.clear();
    }
    const std::string& currentNamespace() const { return current_; }

private:
    std::string current_;
};

std::string upperFirst(std::string s) {
    if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
}

// A name as seen from namespace `from`: bare in its own namespace,
// qualified elsewhere.
std::string nameFrom(const Definition& def, const std::string& from, const std::string& suffix = "") {
    const std::string scope = cppScope(def);
    if (scope == from || scope.empty()) return def.name + suffix;
    return scope + "::" + def.name + suffix;
}

std::string cppType(const Type& t, const std::string& from) {
    switch (t.kind) {
        case TypeKind::Void:
            return "void";
        case TypeKind::Bool:
            return "bool";
        case TypeKind::Byte:
            return "Zul::Byte";
        case TypeKind::Short:
            return "std::int16_t";
        case TypeKind::Int:
            return "std::int32_t";
        case TypeKind::Long:
            return "std::int64_t";
        case TypeKind::Float:
            return "float";
        case TypeKind::Double:
            return "double";
        case TypeKind::String:
            return "std::string";
        case TypeKind::OperationMode:
            return "Zul::OperationMode";
        case TypeKind::ObjectProxy:
            return "Zul::ObjectPrx";
        case TypeKind::Proxy:
            return nameFrom(*t.interface, from, "Prx");
        case TypeKind::Record:
            return nameFrom(*t.record, from);
        case TypeKind::Sequence:
            if (!t.sequence->builtinCppName.empty()) return t.sequence->builtinCppName;
            return nameFrom(*t.sequence, from);
        case TypeKind::Dictionary:
            if (!t.dictionary->builtinCppName.empty()) return t.dictionary->builtinCppName;
            return nameFrom(*t.dictionary, from);
    }
    return "void";
}

bool byValue(const Type& t) {
    switch (t.kind) {
        case TypeKind::Bool:
        case TypeKind::Byte:
        case TypeKind::Short:
        case TypeKind::Int:
        case TypeKind::Long:
        case TypeKind::Float:
        case TypeKind::Double:
        case TypeKind::OperationMode:
            return true;
        default:
            return false;
    }
}

std::string inParam(const Type& t, const std::string& from) {
    return byValue(t) ? cppType(t, from) : "const " + cppType(t, from) + "&";
}

// The initialiser of a field that needs one.
std::string defaultValue(const Type& t) {
    switch (t.kind) {
        case TypeKind::Bool:
            return " = false";
        case TypeKind::Byte:
        case TypeKind::Short:
        case TypeKind::Int:
        case TypeKind::Long:
        case TypeKind::Float:
        case TypeKind::Double:
            return " = 0";
        case TypeKind::OperationMode:
            return " = Zul::OperationMode::Normal";
        default:
            return "";
    }
}

std::size_t minWireSize(const Type& t) {
    switch (t.kind) {
        case TypeKind::Short:
            return 2;
        case TypeKind::Int:
        case TypeKind::Float:
            return 4;
        case TypeKind::Long:
        case TypeKind::Double:
            return 8;
        case TypeKind::Record: {
            std::size_t n = 0;
            for (const Member& m : t.record->members) n += minWireSize(m.type);
            return n;
        }
        default:
            return 1;
    }
}

bool printable(const Type& t) {
    return byValue(t) || t.kind == TypeKind::String || t.kind == TypeKind::ObjectProxy || t.kind == TypeKind::Proxy;
}

const char* modeName(Mode m) {
    switch (m) {
        case Mode::Normal:
            return "Zul::OperationMode::Normal";
        case Mode::Nonmutating:
            return "Zul::OperationMode::Nonmutating";
        case Mode::Idempotent:
            return "Zul::OperationMode::Idempotent";
    }
    return "Zul::OperationMode::Normal";
}

std::string quote(const std::string& s) { return "\"" + s + "\""; }

// An identifier made from a qualified name: "Corvane::Topic" -> "Corvane_Topic".
std::string flat(const std::string& qualified) {
    std::string out;
    for (char c : qualified) out += c == ':' ? '_' : c;
    std::string squeezed;
    for (char c : out) {
        if (c == '_' && !squeezed.empty() && squeezed.back() == '_') continue;
        squeezed += c;
    }
    return squeezed;
}

std::vector<const Member*> allMembers(const ExceptionDef& ex) {
    std::vector<const ExceptionDef*> chain;
    for (const ExceptionDef* e = &ex; e != nullptr; e = e->base) chain.push_back(e);
    std::vector<const Member*> result;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        for (const Member& m : (*it)->members) result.push_back(&m);
    }
    return result;
}

std::vector<std::string> typeIds(const Interface& iface) {
    std::vector<std::string> ids = {"::Zul::Object"};
    for (const Interface* i = &iface; i != nullptr; i = i->base) ids.push_back(i->scopedName());
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Every operation of the interface with the interface that declares it.
std::vector<std::pair<const Operation*, const Interface*>> allOperations(const Interface& iface) {
    std::vector<std::pair<const Operation*, const Interface*>> ops;
    for (const Interface* i = &iface; i != nullptr; i = i->base) {
        for (const Operation& op : i->operations) ops.emplace_back(&op, i);
    }
    return ops;
}

class Generator {
public:
    Generator(const SourceFile& file, const GenerateOptions& options)
        : file_(file),
          api_(options.exportMacro.empty() ? "" : options.exportMacro + " "),
          exportHeader_(options.exportHeader) {}

    GeneratedCode run() {
        GeneratedCode code;
        code.headerPath = file_.header;
        code.sourcePath = std::filesystem::path(file_.path).stem().string() + ".cpp";
        header();
        source();
        code.header = h_.out.str();
        code.source = s_.out.str();
        return code;
    }

private:
    template <typename T>
    std::vector<const T*> all(Definition::What what) const {
        std::vector<const T*> result;
        for (const Definition* d : file_.definitions) {
            if (d->what == what) result.push_back(static_cast<const T*>(d));
        }
        return result;
    }

    std::string fileName() const { return std::filesystem::path(file_.path).filename().string(); }

    // ------------------------------------------------------------------ header

    void header() {
        auto& o = h_.out;
        o << "// Generated by zdlc from " << fileName() << "; do not edit.\n";
        o << "#pragma once\n\n";
        for (const SourceFile* inc : file_.includes) o << "#include <" << inc->header << ">\n";
        if (!exportHeader_.empty()) o << "#include <" << exportHeader_ << ">\n";
        o << "#include <Zul/Current.h>\n#include <Zul/Generated.h>\n#include <Zul/Object.h>\n"
             "#include <Zul/Proxy.h>\n#include <Zul/UserException.h>\n#include <ZulUtil/Handle.h>\n\n";
        o << "#include <cstdint>\n#include <exception>\n#include <functional>\n#include <future>\n"
             "#include <iosfwd>\n#include <map>\n#include <memory>\n#include <string>\n#include <tuple>\n"
             "#include <vector>\n\n";

        // The proxy handles first: records and other interfaces may name
        // them before the classes are complete.
        for (const Interface* iface : all<Interface>(Definition::What::Interface)) {
            h_.enterNamespace(cppScope(*iface));
            o << "class " << iface->name << "Proxy;\n";
            o << "using " << iface->name << "Prx = Zul::ProxyPtr<" << iface->name << "Proxy>;\n";
        }
        if (!h_.currentNamespace().empty()) o << "\n";

        for (const Definition* d : file_.definitions) {
            switch (d->what) {
                case Definition::What::Record:
                    record(static_cast<const Record&>(*d));
                    break;
                case Definition::What::Sequence: {
                    const auto& seq = static_cast<const Sequence&>(*d);
                    h_.enterNamespace(cppScope(seq));
                    o << "using " << seq.name << " = std::vector<" << cppType(seq.element, h_.currentNamespace())
                      << ">;\n\n";
                    break;
                }
                case Definition::What::Dictionary: {
                    const auto& dict = static_cast<const Dictionary&>(*d);
                    h_.enterNamespace(cppScope(dict));
                    o << "using " << dict.name << " = std::map<" << cppType(dict.key, h_.currentNamespace()) << ", "
                      << cppType(dict.value, h_.currentNamespace()) << ">;\n\n";
                    break;
                }
                case Definition::What::Exception:
                    exceptionClass(static_cast<const ExceptionDef&>(*d));
                    break;
                default:
                    break;
            }
        }

        // The marshalling of the records.
        const auto records = all<Record>(Definition::What::Record);
        if (!records.empty()) {
            h_.enterNamespace("Zul::Generated");
            for (const Record* rec : records) {
                const std::string name = cppQualified(*rec);
                std::size_t min = 0;
                for (const Member& m : rec->members) min += minWireSize(m.type);
                o << "template <>\nstruct " << api_ << "StreamHelper<" << name << "> {\n"
                  << "    static constexpr std::size_t minSize = " << min << ";\n"
                  << "    static void write(Zul::MarshalStream& os, const " << name << "& v);\n"
                  << "    static void read(Zul::MarshalStream& is, " << name << "& v);\n"
                  << "};\n\n";
            }
        }

        for (const Interface* iface : all<Interface>(Definition::What::Interface)) {
            proxyClass(*iface);
            servantClass(*iface);
        }
        h_.leaveNamespace();
    }

    void record(const Record& rec) {
        auto& o = h_.out;
        h_.enterNamespace(cppScope(rec));
        o << "struct " << rec.name << " {\n";
        for (const Member& m : rec.members) {
            o << "    " << cppType(m.type, h_.currentNamespace()) << " " << m.name << defaultValue(m.type) << ";\n";
        }
        o << "\n    bool operator==(const " << rec.name << "&) const = default;\n};\n\n";
    }

    void exceptionClass(const ExceptionDef& ex) {
        auto& o = h_.out;
        h_.enterNamespace(cppScope(ex));
        const std::string base = ex.base ? nameFrom(*ex.base, h_.currentNamespace()) : "Zul::UserException";
        const auto members = allMembers(ex);
        o << "class " << api_ << ex.name << " : public " << base << " {\npublic:\n";
        o << "    " << ex.name << "() = default;\n";
        if (!members.empty()) {
            o << "    " << (members.size() == 1 ? "explicit " : "") << ex.name << "(";
            for (std::size_t k = 0; k < members.size(); ++k) {
                o << (k ? ", " : "") << inParam(members[k]->type, h_.currentNamespace()) << " zul_arg_"
                  << members[k]->name;
            }
            o << ");\n";
        }
        o << "\n    std::string zul_name() const override;  // \"" << ex.scopedName().substr(2) << "\"\n"
          << "    std::string zul_id() const override;    // \"" << ex.scopedName() << "\"\n"
          << "    static const std::string& zul_staticId();\n"
          << "    void print(std::ostream& out) const override;\n"
          << "    std::unique_ptr<ZulUtil::Exception> clone() const override;\n"
          << "    [[noreturn]] void raise() const override;\n"
          << "    void writeMembers(Zul::MarshalStream& os) const override;\n"
          << "    void readMembers(Zul::MarshalStream& is) override;\n";
        if (!ex.members.empty()) o << "\n";
        for (const Member& m : ex.members) {
            o << "    " << cppType(m.type, h_.currentNamespace()) << " " << m.name << defaultValue(m.type) << ";\n";
        }
        o << "};\n\n";
    }

    std::string paramList(const Operation& op, const std::string& from) const {
        std::string s;
        for (const Parameter& p : op.params) {
            if (!s.empty()) s += ", ";
            s += p.out ? cppType(p.type, from) + "& " + p.name : inParam(p.type, from) + " " + p.name;
        }
        return s;
    }
    static std::string withMore(const std::string& params, const std::string& more) {
        return params.empty() ? more : params + ", " + more;
    }

    // The in parameters alone, for the asynchronous forms.
    std::string inParamList(const Operation& op, const std::string& from) const {
        std::string s;
        for (const Parameter& p : op.params) {
            if (!p.out) s += (s.empty() ? "" : ", ") + inParam(p.type, from) + " " + p.name;
        }
        return s;
    }
    static std::string inArgNames(const Operation& op) {
        std::string s;
        for (const Parameter& p : op.params) {
            if (!p.out) s += (s.empty() ? "" : ", ") + p.name;
        }
        return s;
    }
    // What an asynchronous call completes with: the result, then the out
    // parameters.
    static std::vector<const Type*> asyncValues(const Operation& op) {
        std::vector<const Type*> values;
        if (op.result.kind != TypeKind::Void) values.push_back(&op.result);
        for (const Parameter& p : op.params) {
            if (p.out) values.push_back(&p.type);
        }
        return values;
    }
    // The value of the future: nothing, the one value, or a tuple of them.
    static std::string futureType(const Operation& op, const std::string& from) {
        const auto values = asyncValues(op);
        if (values.empty()) return "void";
        if (values.size() == 1) return cppType(*values[0], from);
        std::string s = "std::tuple<";
        for (std::size_t k = 0; k < values.size(); ++k) s += (k ? ", " : "") + cppType(*values[k], from);
        return s + ">";
    }
    static std::string responseType(const Operation& op, const std::string& from) {
        std::string s = "std::function<void(";
        const auto values = asyncValues(op);
        for (std::size_t k = 0; k < values.size(); ++k) s += (k ? ", " : "") + inParam(*values[k], from);
        return s + ")>";
    }
    static constexpr const char* kExceptionCallback = "std::function<void(std::exception_ptr)>";

    void proxyClass(const Interface& iface) {
        auto& o = h_.out;
        h_.enterNamespace(cppScope(iface));
        const std::string ns = h_.currentNamespace();
        const std::string base = iface.base ? nameFrom(*iface.base, ns, "Proxy") : "Zul::ObjectProxy";
        o << "// Client side of " << iface.name << " (type id \"" << iface.scopedName() << "\").\n"
          << "// A proxy may be used by several threads at once. Every operation exists\n"
             "// without a context (the proxy's default context is sent) and with one.\n";
        if (!iface.operations.empty()) {
            o << "// The forms opAsync need a twoway proxy and return once the request is\n"
                 "// written: the future's value, or the response's arguments, are the result\n"
                 "// and then the out parameters; the response or the exception callback\n"
                 "// runs once, on a runtime thread (on the calling thread for a servant of\n"
                 "// this process), and must not block.\n";
        }
        o << "class " << api_ << iface.name << "Proxy : public " << base << " {\npublic:\n";
        o << "    using " << base << "::" << (iface.base ? iface.base->name + "Proxy" : "ObjectProxy") << ";\n\n";
        for (const Operation& op : iface.operations) {
            const std::string r = cppType(op.result, ns);
            std::vector<std::string> notes;
            if (!op.raises.empty()) {
                std::string list;
                for (const ExceptionDef* e : op.raises) list += (list.empty() ? "" : ", ") + e->name;
                notes.push_back("Raises " + list + ".");
            }
            if (op.twowayOnly) notes.push_back("Twoway only.");
            if (!notes.empty()) {
                o << "    //";
                for (const auto& n : notes) o << " " << n;
                o << "\n";
            }
            o << "    " << r << " " << op.name << "(" << paramList(op, ns) << ");\n";
            o << "    " << r << " " << op.name << "(" << withMore(paramList(op, ns), "const Zul::Context& zul_ctx")
              << ");\n";
            const std::string in = inParamList(op, ns);
            const std::string callbacks =
                responseType(op, ns) + " zul_response, " + kExceptionCallback + " zul_exception";
            o << "    std::future<" << futureType(op, ns) << "> " << op.name << "Async(" << in << ");\n";
            o << "    std::future<" << futureType(op, ns) << "> " << op.name << "Async("
              << withMore(in, "const Zul::Context& zul_ctx") << ");\n";
            o << "    void " << op.name << "Async(" << withMore(in, callbacks) << ");\n";
            o << "    void " << op.name << "Async(" << withMore(in, callbacks + ", const Zul::Context& zul_ctx")
              << ");\n";
        }
        if (!iface.operations.empty()) o << "\n";
        const std::string prx = iface.name + "Prx";
        o << "    // The same object through another delivery form, or with another\n"
             "    // default context.\n";
        for (const char* form : {"zul_twoway", "zul_oneway", "zul_batchOneway", "zul_datagram", "zul_batchDatagram"}) {
            o << "    " << prx << " " << form << "() const;\n";
        }
        o << "    " << prx << " zul_context(const Zul::Context& ctx) const;\n\n";
        o << "    static const std::string& zul_staticId();  // \"" << iface.scopedName() << "\"\n";
        if (!iface.operations.empty()) {
            o << "\nprivate:\n";
            for (const Operation& op : iface.operations) {
                o << "    " << cppType(op.result, ns) << " " << op.name << "Impl("
                  << withMore(paramList(op, ns), "const Zul::Context* zul_ctx") << ");\n";
                o << "    std::future<" << futureType(op, ns) << "> " << op.name << "AsyncFuture("
                  << withMore(inParamList(op, ns), "const Zul::Context* zul_ctx") << ");\n";
                o << "    void " << op.name << "AsyncImpl("
                  << withMore(inParamList(op, ns), "const Zul::Context* zul_ctx, " + responseType(op, ns) +
                                                       " zul_response, " + kExceptionCallback + " zul_exception")
                  << ");\n";
            }
        }
        o << "};\n\n";
    }

    void servantClass(const Interface& iface) {
        auto& o = h_.out;
        const std::string ns = h_.currentNamespace();
        const std::string base = iface.base ? nameFrom(*iface.base, ns) : "Zul::Object";
        o << "// Servant base of " << iface.name
          << ": derive from it and implement the\n"
             "// operations. dispatch() runs on the middleware's dispatch threads, so\n"
             "// implementations must be safe to call from several threads at once.\n";
        o << "class " << api_ << iface.name << " : public " << base << " {\npublic:\n";
        for (const Operation& op : iface.operations) {
            o << "    virtual " << cppType(op.result, ns) << " " << op.name << "("
              << withMore(paramList(op, ns), "const Zul::Current& = Zul::Current()") << ")"
              << (op.mode == Mode::Nonmutating ? " const" : "") << " = 0;\n";
        }
        if (!iface.operations.empty()) o << "\n";
        std::string ids;
        for (const std::string& id : typeIds(iface)) ids += (ids.empty() ? "" : ", ") + quote(id);
        o << "    // Type ids: " << ids << ".\n";
        o << "    bool zul_isA(const std::string& typeId, const Zul::Current& = Zul::Current()) const override;\n"
          << "    Zul::StringSeq zul_ids(const Zul::Current& = Zul::Current()) const override;\n"
          << "    std::string zul_id(const Zul::Current& = Zul::Current()) const override;\n"
          << "    static const std::string& zul_staticId();  // \"" << iface.scopedName() << "\"\n\n";
        o << "    // Looks the operation name up in the sorted table of the interface's\n"
             "    // operations; an unknown name (case matters) answers OperationNotExist\n"
             "    // without reading the request.\n";
        o << "    Zul::DispatchStatus dispatch(Zul::MarshalStream& in, Zul::MarshalStream& out,\n"
             "                                 const Zul::Current& current) override;\n"
             "    Routine zul_routine(std::string_view operation) const override;\n";
        if (!iface.operations.empty()) {
            o << "\n    // One routine per operation: reads the arguments, calls the operation,\n"
                 "    // writes its results or declared exception. Also used by the\n"
                 "    // dispatchers of derived interfaces.\n";
        }
        for (const Operation& op : iface.operations) {
            o << "    Zul::DispatchStatus dispatch" << upperFirst(op.name)
              << "(Zul::MarshalStream& in, Zul::MarshalStream& out, const Zul::Current& current);\n";
        }
        o << "};\n";
        o << "using " << iface.name << "Ptr = ZulUtil::Handle<" << iface.name << ">;\n\n";
    }

    // ------------------------------------------------------------------ source

    void source() {
        auto& o = s_.out;
        o << "// Generated by zdlc from " << fileName() << "; do not edit.\n";
        o << "#include <" << file_.header << ">\n\n";
        o << "#include <Zul/Generated.h>\n\n#include <ostream>\n#include <utility>\n\n";

        const auto interfaces = all<Interface>(Definition::What::Interface);
        const auto exceptions = all<ExceptionDef>(Definition::What::Exception);
        const auto checksums = interfaceChecksums(file_);

        if (!interfaces.empty() || !exceptions.empty()) {
            o << "namespace {\n\n";
            for (const Interface* iface : interfaces) {
                const auto ids = typeIds(*iface);
                o << "constexpr Zul::Generated::NameTable<" << ids.size() << "> kIds_" << flat(cppQualified(*iface))
                  << " = {";
                for (std::size_t k = 0; k < ids.size(); ++k) o << (k ? ", " : "") << quote(ids[k]);
                o << "};\nstatic_assert(Zul::Generated::isStrictlySorted(kIds_" << flat(cppQualified(*iface))
                  << "));\n\n";
            }
            o << "// The file's interface checksums and exception factories, registered when\n"
                 "// the library is loaded.\n";
            o << "struct Registration {\n    Registration() {\n";
            if (!checksums.empty()) {
                o << "        Zul::Generated::registerChecksums({\n";
                for (const auto& [id, sum] : checksums)
                    o << "            {" << quote(id) << ", " << quote(sum) << "},\n";
                o << "        });\n";
            }
            for (const ExceptionDef* ex : exceptions) {
                o << "        Zul::Generated::registerUserException<" << cppQualified(*ex) << ">();\n";
            }
            o << "    }\n};\nconst Registration kRegistration;\n\n}  // namespace\n\n";
        }

        for (const Definition* d : file_.definitions) {
            if (d->what == Definition::What::Exception) exceptionSource(static_cast<const ExceptionDef&>(*d));
        }
        for (const Record* rec : all<Record>(Definition::What::Record)) recordSource(*rec);
        for (const Interface* iface : interfaces) {
            proxySource(*iface);
            servantSource(*iface);
        }
        s_.leaveNamespace();
    }

    void recordSource(const Record& rec) {
        auto& o = s_.out;
        s_.enterNamespace("Zul::Generated");
        const std::string name = cppQualified(rec);
        o << "void StreamHelper<" << name << ">::write(Zul::MarshalStream& os, const " << name << "& v) {\n";
        for (const Member& m : rec.members) o << "    Generated::write(os, v." << m.name << ");\n";
        o << "}\n\n";
        o << "void StreamHelper<" << name << ">::read(Zul::MarshalStream& is, " << name << "& v) {\n";
        for (const Member& m : rec.members) o << "    Generated::read(is, v." << m.name << ");\n";
        o << "}\n\n";
    }

    void exceptionSource(const ExceptionDef& ex) {
        auto& o = s_.out;
        s_.enterNamespace(cppScope(ex));
        const std::string ns = s_.currentNamespace();
        const auto members = allMembers(ex);
        const std::string n = ex.name;
        if (!members.empty()) {
            o << n << "::" << n << "(";
            for (std::size_t k = 0; k < members.size(); ++k) {
                o << (k ? ", " : "") << inParam(members[k]->type, ns) << " zul_arg_" << members[k]->name;
            }
            o << ")\n    : ";
            bool first = true;
            if (ex.base) {
                const auto baseMembers = allMembers(*ex.base);
                o << nameFrom(*ex.base, ns) << "(";
                for (std::size_t k = 0; k < baseMembers.size(); ++k) {
                    o << (k ? ", " : "") << "zul_arg_" << baseMembers[k]->name;
                }
                o << ")";
                first = false;
            }
            for (const Member& m : ex.members) {
                o << (first ? "" : ", ") << m.name << "(zul_arg_" << m.name << ")";
                first = false;
            }
            o << " {}\n";
        }
        const std::string base = ex.base ? nameFrom(*ex.base, ns) : "Zul::UserException";
        o << "std::string " << n << "::zul_name() const { return " << quote(ex.scopedName().substr(2)) << "; }\n";
        o << "std::string " << n << "::zul_id() const { return zul_staticId(); }\n";
        o << "const std::string& " << n
          << "::zul_staticId() {\n    static const std::string id = " << quote(ex.scopedName())
          << ";\n    return id;\n}\n";
        o << "void " << n << "::print(std::ostream& zul_out) const {\n    " << base << "::print(zul_out);\n";
        for (const Member& m : ex.members) {
            if (printable(m.type)) {
                if (m.type.kind == TypeKind::Byte) {
                    o << "    zul_out << \"\\n" << m.name << ": \" << static_cast<int>(" << m.name << ");\n";
                } else {
                    o << "    zul_out << \"\\n" << m.name << ": \" << " << m.name << ";\n";
                }
            }
        }
        o << "}\n";
        o << "std::unique_ptr<ZulUtil::Exception> " << n << "::clone() const { return std::make_unique<" << n
          << ">(*this); }\n";
        o << "void " << n << "::raise() const { throw *this; }\n";
        o << "void " << n << "::writeMembers(Zul::MarshalStream&" << (members.empty() && !ex.base ? "" : " zul_os")
          << ") const {\n";
        if (ex.base) o << "    " << base << "::writeMembers(zul_os);\n";
        for (const Member& m : ex.members) o << "    Zul::Generated::write(zul_os, " << m.name << ");\n";
        o << "}\n";
        o << "void " << n << "::readMembers(Zul::MarshalStream&" << (members.empty() && !ex.base ? "" : " zul_is")
          << ") {\n";
        if (ex.base) o << "    " << base << "::readMembers(zul_is);\n";
        for (const Member& m : ex.members) o << "    Zul::Generated::read(zul_is, " << m.name << ");\n";
        o << "}\n\n";
    }

    static std::string argNames(const Operation& op) {
        std::string s;
        for (const Parameter& p : op.params) s += (s.empty() ? "" : ", ") + p.name;
        return s;
    }

    void proxySource(const Interface& iface) {
        auto& o = s_.out;
        s_.enterNamespace(cppScope(iface));
        const std::string ns = s_.currentNamespace();
        const std::string cls = iface.name + "Proxy";
        const std::string prx = iface.name + "Prx";
        const std::string servant = iface.name;
        o << "const std::string& " << cls << "::zul_staticId() { return " << servant << "::zul_staticId(); }\n\n";
        for (const char* form : {"zul_twoway", "zul_oneway", "zul_batchOneway", "zul_datagram", "zul_batchDatagram"}) {
            o << prx << " " << cls << "::" << form << "() const {\n    return " << prx
              << "::uncheckedCast(Zul::ObjectProxy::" << form << "());\n}\n";
        }
        o << prx << " " << cls << "::zul_context(const Zul::Context& ctx) const {\n    return " << prx
          << "::uncheckedCast(Zul::ObjectProxy::zul_context(ctx));\n}\n\n";

        for (const Operation& op : iface.operations) {
            const std::string r = cppType(op.result, ns);
            const std::string params = paramList(op, ns);
            const std::string args = argNames(op);
            const std::string ret = op.result.kind == TypeKind::Void ? "" : "return ";
            o << r << " " << cls << "::" << op.name << "(" << params << ") {\n    " << ret << op.name << "Impl("
              << withMore(args, "nullptr") << ");\n}\n";
            o << r << " " << cls << "::" << op.name << "(" << withMore(params, "const Zul::Context& zul_ctx")
              << ") {\n    " << ret << op.name << "Impl(" << withMore(args, "&zul_ctx") << ");\n}\n";
            o << r << " " << cls << "::" << op.name << "Impl(" << withMore(params, "const Zul::Context* zul_ctx")
              << ") {\n";
            o << "    static const std::string zul_operation = " << quote(op.name) << ";\n";
            if (op.twowayOnly) o << "    zul_checkTwowayOnly(zul_operation);\n";
            std::string raises;
            for (const ExceptionDef* e : op.raises) raises += (raises.empty() ? "" : ", ") + nameFrom(*e, ns);
            o << "    " << ret << "Zul::Generated::invoke<" << servant << ">(\n"
              << "        *this, zul_operation, " << modeName(op.mode) << ", zul_ctx, Zul::Generated::Raises<" << raises
              << ">{},\n";
            o << "        [&](" << servant << "& zul_servant, const Zul::Current& zul_current) {\n"
              << "            " << ret << "zul_servant." << op.name << "(" << withMore(args, "zul_current")
              << ");\n        },\n";
            const bool anyIn =
                std::any_of(op.params.begin(), op.params.end(), [](const Parameter& p) { return !p.out; });
            o << "        [&](Zul::MarshalStream&" << (anyIn ? " zul_os" : "") << ") {\n";
            for (const Parameter& p : op.params) {
                if (!p.out) o << "            Zul::Generated::write(zul_os, " << p.name << ");\n";
            }
            o << "        },\n";
            const bool anyOut =
                std::any_of(op.params.begin(), op.params.end(), [](const Parameter& p) { return p.out; });
            const bool reads = anyOut || op.result.kind != TypeKind::Void;
            o << "        [&](Zul::MarshalStream&" << (reads ? " zul_is" : "") << ") {\n";
            for (const Parameter& p : op.params) {
                if (p.out) o << "            Zul::Generated::read(zul_is, " << p.name << ");\n";
            }
            if (op.result.kind != TypeKind::Void) {
                o << "            " << r << " zul_result{};\n"
                  << "            Zul::Generated::read(zul_is, zul_result);\n"
                  << "            return zul_result;\n";
            }
            o << "        });\n}\n\n";
            asyncProxySource(iface, op);
        }
    }

    void asyncProxySource(const Interface& iface, const Operation& op) {
        auto& o = s_.out;
        const std::string ns = s_.currentNamespace();
        const std::string cls = iface.name + "Proxy";
        const std::string in = inParamList(op, ns);
        const std::string args = inArgNames(op);
        const std::string future = "std::future<" + futureType(op, ns) + ">";
        const std::string response = responseType(op, ns);
        const auto values = asyncValues(op);

        o << future << " " << cls << "::" << op.name << "Async(" << in << ") {\n    return " << op.name
          << "AsyncFuture(" << withMore(args, "nullptr") << ");\n}\n";
        o << future << " " << cls << "::" << op.name << "Async(" << withMore(in, "const Zul::Context& zul_ctx")
          << ") {\n    return " << op.name << "AsyncFuture(" << withMore(args, "&zul_ctx") << ");\n}\n";
        const std::string callbacks = response + " zul_response, " + kExceptionCallback + " zul_exception";
        const std::string moved = "std::move(zul_response), std::move(zul_exception)";
        o << "void " << cls << "::" << op.name << "Async(" << withMore(in, callbacks) << ") {\n    " << op.name
          << "AsyncImpl(" << withMore(args, "nullptr, " + moved) << ");\n}\n";
        o << "void " << cls << "::" << op.name << "Async(" << withMore(in, callbacks + ", const Zul::Context& zul_ctx")
          << ") {\n    " << op.name << "AsyncImpl(" << withMore(args, "&zul_ctx, " + moved) << ");\n}\n";

        // The future form, over the callback form.
        std::string lambdaParams, pack;
        for (std::size_t k = 0; k < values.size(); ++k) {
            lambdaParams += (k ? ", " : "") + inParam(*values[k], ns) + " zul_v" + std::to_string(k);
            pack += (k ? ", " : "") + std::string("zul_v") + std::to_string(k);
        }
        if (values.size() > 1) pack = futureType(op, ns) + "(" + pack + ")";
        o << future << " " << cls << "::" << op.name << "AsyncFuture(" << withMore(in, "const Zul::Context* zul_ctx")
          << ") {\n"
          << "    auto zul_promise = std::make_shared<std::promise<" << futureType(op, ns) << ">>();\n"
          << "    " << future << " zul_future = zul_promise->get_future();\n"
          << "    " << op.name << "AsyncImpl(" << withMore(args, "zul_ctx") << ",\n"
          << "        [zul_promise](" << lambdaParams << ") { zul_promise->set_value(" << pack << "); },\n"
          << "        [zul_promise](std::exception_ptr zul_failure) { zul_promise->set_exception(zul_failure); });\n"
          << "    return zul_future;\n}\n";

        // The callback form: the results are kept in a state of the call's
        // own until the reply has been read.
        o << "void " << cls << "::" << op.name << "AsyncImpl("
          << withMore(in, "const Zul::Context* zul_ctx, " + callbacks) << ") {\n";
        o << "    static const std::string zul_operation = " << quote(op.name) << ";\n";
        o << "    struct State {\n";
        if (op.result.kind != TypeKind::Void) o << "        " << cppType(op.result, ns) << " zul_result{};\n";
        for (const Parameter& p : op.params) {
            if (p.out) o << "        " << cppType(p.type, ns) << " " << p.name << "{};\n";
        }
        o << "        " << response << " zul_response;\n        " << kExceptionCallback << " zul_exception;\n"
          << "    };\n";
        o << "    auto zul_state = std::make_shared<State>();\n"
          << "    zul_state->zul_response = std::move(zul_response);\n"
          << "    zul_state->zul_exception = std::move(zul_exception);\n";
        std::string raises;
        for (const ExceptionDef* e : op.raises) raises += (raises.empty() ? "" : ", ") + nameFrom(*e, ns);
        std::string callArgs;
        for (const Parameter& p : op.params) {
            callArgs += (callArgs.empty() ? "" : ", ") + (p.out ? "zul_state->" + p.name : p.name);
        }
        o << "    Zul::Generated::invokeAsync<" << iface.name << ">(\n"
          << "        *this, zul_operation, " << modeName(op.mode) << ", zul_ctx, Zul::Generated::Raises<" << raises
          << ">{},\n";
        o << "        [&](" << iface.name << "& zul_servant, const Zul::Current& zul_current) {\n            "
          << (op.result.kind != TypeKind::Void ? "zul_state->zul_result = " : "") << "zul_servant." << op.name << "("
          << withMore(callArgs, "zul_current") << ");\n        },\n";
        const bool anyIn = !args.empty();
        o << "        [&](Zul::MarshalStream&" << (anyIn ? " zul_os" : "") << ") {\n";
        for (const Parameter& p : op.params) {
            if (!p.out) o << "            Zul::Generated::write(zul_os, " << p.name << ");\n";
        }
        o << "        },\n";
        o << "        [zul_state](Zul::MarshalStream&" << (values.empty() ? "" : " zul_is") << ") {\n";
        for (const Parameter& p : op.params) {
            if (p.out) o << "            Zul::Generated::read(zul_is, zul_state->" << p.name << ");\n";
        }
        if (op.result.kind != TypeKind::Void) o << "            Zul::Generated::read(zul_is, zul_state->zul_result);\n";
        if (values.empty()) o << "            (void)zul_state;\n";
        o << "        },\n";
        std::string responseArgs;
        if (op.result.kind != TypeKind::Void) responseArgs = "zul_state->zul_result";
        for (const Parameter& p : op.params) {
            if (p.out) responseArgs += (responseArgs.empty() ? "" : ", ") + std::string("zul_state->") + p.name;
        }
        o << "        [zul_state](std::exception_ptr zul_failure) {\n"
          << "            if (zul_failure) {\n"
          << "                if (zul_state->zul_exception) zul_state->zul_exception(zul_failure);\n"
          << "            } else if (zul_state->zul_response) {\n"
          << "                zul_state->zul_response(" << responseArgs << ");\n"
          << "            }\n        });\n}\n\n";
    }

    void servantSource(const Interface& iface) {
        auto& o = s_.out;
        const std::string ns = s_.currentNamespace();
        const std::string n = iface.name;
        const std::string ids = "kIds_" + flat(cppQualified(iface));
        o << "const std::string& " << n
          << "::zul_staticId() {\n    static const std::string id = " << quote(iface.scopedName())
          << ";\n    return id;\n}\n";
        o << "bool " << n << "::zul_isA(const std::string& typeId, const Zul::Current&) const {\n"
          << "    return Zul::Generated::findName(" << ids << ", typeId).has_value();\n}\n";
        o << "Zul::StringSeq " << n << "::zul_ids(const Zul::Current&) const {\n"
          << "    return Zul::Generated::toStringSeq(" << ids << ");\n}\n";
        o << "std::string " << n << "::zul_id(const Zul::Current&) const { return zul_staticId(); }\n\n";

        // The dispatch table: every operation, inherited ones too, and the
        // base object's, sorted by name.
        std::vector<std::pair<std::string, std::string>> table;  // name, routine
        for (const auto& [op, owner] : allOperations(iface)) {
            table.emplace_back(op->name, "dispatch" + upperFirst(op->name));
        }
        table.emplace_back("zul_id", "dispatchId");
        table.emplace_back("zul_ids", "dispatchIds");
        table.emplace_back("zul_isA", "dispatchIsA");
        table.emplace_back("zul_ping", "dispatchPing");
        std::sort(table.begin(), table.end());
        o << "Zul::Object::Routine " << n << "::zul_routine(std::string_view operation) const {\n";
        o << "    static constexpr Zul::Generated::NameTable<" << table.size() << "> operations = {\n";
        for (const auto& [name, routine] : table) o << "        " << quote(name) << ",\n";
        o << "    };\n    static_assert(Zul::Generated::isStrictlySorted(operations));\n";
        o << "    static constexpr Routine routines[] = {\n";
        for (const auto& [name, routine] : table)
            o << "        static_cast<Routine>(&" << n << "::" << routine << "),\n";
        o << "    };\n";
        o << "    auto pos = Zul::Generated::findName(operations, operation);\n"
             "    return pos ? routines[*pos] : nullptr;\n}\n";
        o << "Zul::DispatchStatus " << n
          << "::dispatch(Zul::MarshalStream& in, Zul::MarshalStream& out, const Zul::Current& current) {\n"
          << "    const Routine routine = " << n
          << "::zul_routine(current.operation);\n"
             "    if (!routine) return Zul::DispatchStatus::OperationNotExist;\n"
             "    return (this->*routine)(in, out, current);\n}\n\n";

        for (const Operation& op : iface.operations) {
            const bool anyIn =
                std::any_of(op.params.begin(), op.params.end(), [](const Parameter& p) { return !p.out; });
            const bool anyOut =
                std::any_of(op.params.begin(), op.params.end(), [](const Parameter& p) { return p.out; }) ||
                op.result.kind != TypeKind::Void || !op.raises.empty();
            o << "Zul::DispatchStatus " << n << "::dispatch" << upperFirst(op.name) << "(Zul::MarshalStream&"
              << (anyIn ? " zul_in" : "") << ", Zul::MarshalStream&" << (anyOut ? " zul_out" : "")
              << ", const Zul::Current& zul_current) {\n";
            for (const Parameter& p : op.params) {
                o << "    " << cppType(p.type, ns) << " " << p.name << defaultValue(p.type) << ";\n";
            }
            if (anyIn) {
                o << "    Zul::Generated::readParams(zul_current, [&] {\n";
                for (const Parameter& p : op.params) {
                    if (!p.out) o << "        Zul::Generated::read(zul_in, " << p.name << ");\n";
                }
                o << "    });\n";
            }
            std::string indent = "    ";
            if (!op.raises.empty()) {
                o << "    try {\n";
                indent = "        ";
            }
            const std::string call = op.name + "(" + withMore(argNames(op), "zul_current") + ")";
            if (op.result.kind != TypeKind::Void) {
                o << indent << cppType(op.result, ns) << " zul_result = " << call << ";\n";
            } else {
                o << indent << call << ";\n";
            }
            for (const Parameter& p : op.params) {
                if (p.out) o << indent << "Zul::Generated::write(zul_out, " << p.name << ");\n";
            }
            if (op.result.kind != TypeKind::Void) o << indent << "Zul::Generated::write(zul_out, zul_result);\n";
            if (!op.raises.empty()) {
                o << "    }";
                for (const ExceptionDef* e : op.raises) {
                    o << " catch (const " << nameFrom(*e, ns) << "& zul_ex) {\n"
                      << "        zul_out.writeException(zul_ex);\n"
                      << "        return Zul::DispatchStatus::UserException;\n    }";
                }
                o << "\n";
            }
            o << "    return Zul::DispatchStatus::OK;\n}\n\n";
        }
    }

    const SourceFile& file_;
    const std::string api_;  // the export macro and a blank, or empty
    const std::string exportHeader_;
    Writer h_;
    Writer s_;
};

}  // namespace

GeneratedCode generateCpp(const Unit&, const SourceFile& file, const GenerateOptions& options) {
    return Generator(file, options).run();
}

}  // namespace Zdl
