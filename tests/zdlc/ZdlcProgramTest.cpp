// zdlc as a program and through zdl_generate: its exit codes, the errors it
// prints with their source line, and the CMake function with the Makefile
// generators, where one definition used by two targets must be compiled by
// one zdlc run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

using namespace CorvaneTestSupport;

namespace {

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TEST(ZdlcProgram, MistakesOfTheCommandLineExitTwo) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int rc;
    };
    const Case cases[] = {
        {"no file", {}, 2},
        {"an unknown option", {"--frobnicate", "x.zdl"}, 2},
        {"an option without its value", {"x.zdl", "--output-dir"}, 2},
        {"--export-header without --export-macro", {"--export-header", "E.h", "x.zdl"}, 2},
        {"--version", {"--version"}, 0},
        {"--help", {"--help"}, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {ZDLC_PROGRAM};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run(argv);
        EXPECT_EQ(r.rc, c.rc) << c.what << ": " << r.err;
    }
}

TEST(ZdlcProgram, ErrorsShowTheirLineWithACaretUnderTheColumn) {
    TempDir dir("corvane-zdlc");
    const std::string file = (dir.path() / "Feed.zdl").string();
    writeFile(file,
              "module Feed {\n"
              "\trecord Reading { long number; Reading previous; };\n"
              "};\n");
    RunResult r = run({ZDLC_PROGRAM, "--check", file});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, file +
                         ":2:32: record Reading cannot contain itself: a field of its own type would never end\n"
                         "\trecord Reading { long number; Reading previous; };\n"
                         "\t                              ^\n");
}

TEST(ZdlcProgram, OneDefinitionOfTwoTargetsIsCompiledOnceWithMakefiles) {
    TempDir dir("corvane-zdlc");
    const std::filesystem::path source = dir.path() / "src";
    std::filesystem::create_directories(source);
    // A zdlc that logs each run, so that the test counts them.
    const std::filesystem::path log = dir.path() / "runs.log";
    writeFile(dir.path() / "zdlc", "#!/bin/sh\necho run >> '" + log.string() + "'\nexec '" ZDLC_PROGRAM "' \"$@\"\n");
    std::filesystem::permissions(dir.path() / "zdlc", std::filesystem::perms::owner_all);
    writeFile(source / "Shared.zdl", "module Shared { record Point { int x; int y; }; };\n");
    writeFile(source / "one.cpp", "#include <Shared.h>\nint one() { return Shared::Point{}.x; }\n");
    writeFile(source / "two.cpp", "#include <Shared.h>\nint two() { return Shared::Point{}.y; }\n");
    writeFile(source / "CMakeLists.txt",
              "cmake_minimum_required(VERSION 3.25)\n"
              "project(shared LANGUAGES CXX)\n"
              "set(CMAKE_CXX_STANDARD 20)\n"
              "add_executable(Corvane::zdlc IMPORTED)\n"
              "set_target_properties(Corvane::zdlc PROPERTIES IMPORTED_LOCATION \"" +
                  (dir.path() / "zdlc").string() +
                  "\")\n"
                  "include(\"" ZDLC_CMAKE_FUNCTION
                  "\")\n"
                  "include_directories(" ZDLC_ZUL_INCLUDE_DIRS
                  ")\n"
                  "add_library(one OBJECT one.cpp)\n"
                  "add_library(two OBJECT two.cpp)\n"
                  "zdl_generate(one FILES Shared.zdl)\n"
                  "zdl_generate(two FILES Shared.zdl)\n");
    const std::string build = (dir.path() / "build").string();
    RunResult configure = run({ZDLC_CMAKE, "-S", source.string(), "-B", build, "-G", "Unix Makefiles"}, {}, 120s);
    ASSERT_EQ(configure.rc, 0) << configure.out << configure.err;
    RunResult made = run({ZDLC_CMAKE, "--build", build, "--parallel", "4"}, {}, 240s);
    ASSERT_EQ(made.rc, 0) << made.out << made.err;
    EXPECT_EQ(readFile(log), "run\n") << made.out;
}
