#pragma once

// The definitions that zdlc reads from .zdl files, after their names are
// resolved: modules holding interfaces, records, sequences, dictionaries and
// exceptions. A Unit owns every definition of one compilation (the file
// given and every file it includes); definitions refer to each other by
// plain pointers into the unit.

#include <memory>
#include <string>
#include <vector>

namespace Zdl {

// A place in a source file; lines and columns count from 1.
struct Position {
    std::string file;
    int line = 0;
    int column = 0;
};

struct SourceFile;
struct Module;
struct Interface;
struct Record;
struct Sequence;
struct Dictionary;
struct ExceptionDef;

// What a type names. Builtin kinds first; the others point at their
// definition.
enum class TypeKind {
    Void,
    Bool,
    Byte,
    Short,
    Int,
    Long,
    Float,
    Double,
    String,
    OperationMode,
    ObjectProxy,  // Object*: a proxy of any object
    Proxy,        // T*: a proxy of interface T
    Record,
    Sequence,
    Dictionary,
};

struct Type {
    TypeKind kind = TypeKind::Void;
    const Interface* interface = nullptr;    // Proxy
    const Record* record = nullptr;          // Record
    const Sequence* sequence = nullptr;      // Sequence
    const Dictionary* dictionary = nullptr;  // Dictionary
};

struct Definition {
    enum class What { Module, Interface, Record, Sequence, Dictionary, Exception };

    Definition(What what_, std::string name_, Position pos_)
        : what(what_), name(std::move(name_)), pos(std::move(pos_)) {}
    virtual ~Definition() = default;

    What what;
    std::string name;
    Position pos;
    Module* parent = nullptr;          // null for the global scope
    const SourceFile* file = nullptr;  // where it is defined (or first declared)

    // "::A::B::Name", the type id of an interface or exception.
    std::string scopedName() const;
};

struct Module : Definition {
    Module(std::string name_, Position pos_) : Definition(What::Module, std::move(name_), std::move(pos_)) {}
    // In the order of the sources; a module opened again in another file
    // or further down collects all its contents here.
    std::vector<Definition*> contents;
    Definition* find(const std::string& name) const;
};

struct Member {
    Type type;
    std::string name;
    Position pos;
};

struct Record : Definition {
    Record(std::string name_, Position pos_) : Definition(What::Record, std::move(name_), std::move(pos_)) {}
    std::vector<Member> members;
};

struct Sequence : Definition {
    Sequence(std::string name_, Position pos_) : Definition(What::Sequence, std::move(name_), std::move(pos_)) {}
    Type element;
    // The middleware's own sequences (ByteSeq, StringSeq) name a C++ type of
    // their own.
    std::string builtinCppName;
};

struct Dictionary : Definition {
    Dictionary(std::string name_, Position pos_) : Definition(What::Dictionary, std::move(name_), std::move(pos_)) {}
    Type key;
    Type value;
    std::string builtinCppName;  // Context
};

struct ExceptionDef : Definition {
    ExceptionDef(std::string name_, Position pos_) : Definition(What::Exception, std::move(name_), std::move(pos_)) {}
    const ExceptionDef* base = nullptr;
    std::vector<Member> members;
};

enum class Mode { Normal = 0, Nonmutating = 1, Idempotent = 2 };

struct Parameter {
    Type type;
    std::string name;
    bool out = false;
    Position pos;
};

struct Operation {
    std::string name;
    Position pos;
    Mode mode = Mode::Normal;
    bool twowayOnly = false;  // marked twoway, or it has a result or out parameters
    Type result;              // Void for none
    std::vector<Parameter> params;
    std::vector<const ExceptionDef*> raises;
};

struct Interface : Definition {
    Interface(std::string name_, Position pos_) : Definition(What::Interface, std::move(name_), std::move(pos_)) {}
    bool defined = false;  // false while only forward-declared
    const Interface* base = nullptr;
    std::vector<Operation> operations;
};

// One parsed file, with the text its checksums are computed from.
struct SourceFile {
    std::string path;         // as found
    std::string displayName;  // as written in positions
    std::string text;
    std::vector<const SourceFile*> includes;  // directly included, in order
    // From "#pragma header": how C++ includes this file's generated header.
    std::string header;
    // From "#pragma namespace": the C++ namespace of this file's outermost
    // modules (default: the module's own name).
    std::string cppNamespace;
    // Definitions made in this file, in order, outermost modules excluded.
    std::vector<Definition*> definitions;
};

// Everything one compilation knows.
struct Unit {
    Module global{"", Position{}};
    std::vector<std::unique_ptr<Definition>> owned;
    std::vector<std::unique_ptr<SourceFile>> files;  // in the order they were opened
    const SourceFile* main = nullptr;

    template <typename T>
    T* make(std::string name, Position pos) {
        auto def = std::make_unique<T>(std::move(name), std::move(pos));
        T* raw = def.get();
        owned.push_back(std::move(def));
        return raw;
    }
};

}  // namespace Zdl
