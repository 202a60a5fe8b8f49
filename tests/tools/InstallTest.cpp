// The install rules: everything installed into a temporary prefix is
// enough for the host to start the service and for corvane-admin to use it,
// and it is an SDK: the examples build out of the tree against it with
// find_package(Corvane) and zdl_generate, the CMake block of
// examples/README.md builds as written (the C++20 it needs comes with the
// imported targets), a client builds with pkg-config's flags alone, an
// older language standard stops at one clear error, and the typed events of
// the examples flow through the installed service.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/TessaryProcess.h"

using namespace CorvaneTestSupport;

namespace {

// The first ```cmake block of a Markdown file.
std::string cmakeBlockOf(const std::filesystem::path& markdown) {
    // A file that cannot be opened gives no lines and so an empty text; the caller has to check
    // what it got.
    std::ifstream in(markdown);
    std::string block;
    bool inBlock = false;
    for (std::string line; std::getline(in, line);) {
        // The fence must be the whole line. Fences of other languages, and their closing lines,
        // match no branch while inBlock is false and are passed over.
        if (!inBlock && line == "```cmake") {
            inBlock = true;
        } else if (inBlock && line == "```") {
            break;
        } else if (inBlock) {
            // getline drops the line end, so it is put back to keep the block as written.
            block += line + "\n";
        }
    }
    return block;
}

// The folder must exist already, as the stream does not create it. The file is complete once the
// function returns, when the stream is closed.
void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

}  // namespace

TEST(InstallTest, HostStartsFromThePrefixAndAdminAnswers) {
    TempDir prefix("corvane-tools");
    RunResult install =
        run({CORVANE_TOOLS_CMAKE, "--install", CORVANE_TOOLS_BUILD_DIR, "--prefix", prefix.path().string()}, {}, 240s);
    // Nothing below can work without the installed files, so a failed install ends the test here
    // with cmake's own output.
    ASSERT_EQ(install.rc, 0) << install.out << install.err;

    const std::filesystem::path root = prefix.path();
    // Checked with EXPECT, so one run names all the files that are missing and not just the first.
    for (const char* file :
         {"bin/tessary", "bin/corvane-admin", "bin/zdlc", "etc/corvane/corvane.conf", "include/Corvane/Corvane.h",
          "include/Zul/Generated.h", "lib/systemd/system/corvane.service", "lib/libzul.so.0.1",
          "lib/libcorvane-client.so.0.1", "lib/cmake/Corvane/CorvaneConfig.cmake", "lib/pkgconfig/corvane.pc",
          "share/corvane/zdl/Corvane.zdl", "share/doc/corvane/copyright", "share/doc/corvane/changelog.gz",
          "share/doc/corvane-dev/copyright"}) {
        EXPECT_TRUE(std::filesystem::exists(root / file)) << file;
    }

    TempDir serviceHome("corvane-tools");
    TessaryProcess service(serviceHome.path());
    // Program and configuration both come from the prefix and not from the build tree, so a file
    // the install rules forget shows up here.
    service.setProgram((root / "bin/tessary").string());
    service.setBaseConfig(root / "etc/corvane/corvane.conf");
    service.start();
    TempDir home("corvane-tools");
    const std::vector<std::string> env = {"HOME=" + home.path().string()};
    const std::string admin = (root / "bin/corvane-admin").string();
    RunResult create = run({admin, "--manager", service.managerProxyText(), "create", "installed"}, env);
    ASSERT_EQ(create.rc, 0) << create.err;
    RunResult list = run({admin, "--manager", service.managerProxyText(), "list"}, env);
    EXPECT_EQ(list.rc, 0) << list.err;
    // The service has a new home, so the topic just created must be the whole list.
    EXPECT_EQ(list.out, "installed\n");
}

TEST(InstallTest, ExamplesBuildOutOfTheTreeAndExchangeTypedEvents) {
    TempDir prefix("corvane-sdk");
    RunResult install =
        run({CORVANE_TOOLS_CMAKE, "--install", CORVANE_TOOLS_BUILD_DIR, "--prefix", prefix.path().string()}, {}, 240s);
    ASSERT_EQ(install.rc, 0) << install.out << install.err;
    const std::filesystem::path root = prefix.path();

    // find_package(Corvane) and zdl_generate with the installed zdlc.
    TempDir build("corvane-sdk");
    // CMAKE_PREFIX_PATH leads find_package to the temporary prefix. The build goes to a folder of
    // its own, outside the examples.
    RunResult configure = run({CORVANE_TOOLS_CMAKE, "-S", CORVANE_TOOLS_EXAMPLES_DIR, "-B", build.path().string(), "-G",
                               "Ninja", "-DCMAKE_PREFIX_PATH=" + root.string(), "-DCMAKE_BUILD_TYPE=Release"},
                              {}, 120s);
    ASSERT_EQ(configure.rc, 0) << configure.out << configure.err;
    RunResult compile = run({CORVANE_TOOLS_CMAKE, "--build", build.path().string(), "--parallel", "2"}, {}, 240s);
    ASSERT_EQ(compile.rc, 0) << compile.out << compile.err;

    // The README's block as a user pastes it into a project of their own,
    // which asks for no language standard itself.
    TempDir own("corvane-sdk");
    const std::string block = cmakeBlockOf(std::filesystem::path(CORVANE_TOOLS_EXAMPLES_DIR) / "README.md");
    // Catches a README without the expected block here, with the text that was found, and not
    // later as a puzzling CMake error.
    ASSERT_NE(block.find("zdl_generate(ticker"), std::string::npos) << block;
    writeFile(own.path() / "CMakeLists.txt",
              "cmake_minimum_required(VERSION 3.25)\nproject(ticker LANGUAGES CXX)\n" + block);
    std::filesystem::copy_file(std::filesystem::path(CORVANE_TOOLS_EXAMPLES_DIR) / "quotes/Quotes.zdl",
                               own.path() / "Quotes.zdl");
    writeFile(own.path() / "main.cpp",
              "#include <Corvane/Corvane.h>\n#include <Quotes.h>\n#include <Zul/Zul.h>\n#include <iostream>\n"
              "int main() {\n"
              "    Zul::CommunicatorPtr c = Zul::initialize();\n"
              "    auto t = Quotes::TickerPrx::uncheckedCast(c->stringToProxy(\"ticker @ tcp://127.0.0.1:1\"));\n"
              "    Quotes::Quote q;\n"
              "    q.symbol = \"ACME\";\n"
              "    std::cout << q.symbol << ' ' << t->zul_getIdentity().name << \"\\n\";\n"
              "    c->destroy();\n}\n");
    TempDir ownBuild("corvane-sdk");
    RunResult ownConfigure = run({CORVANE_TOOLS_CMAKE, "-S", own.path().string(), "-B", ownBuild.path().string(), "-G",
                                  "Ninja", "-DCMAKE_PREFIX_PATH=" + root.string()},
                                 {}, 120s);
    ASSERT_EQ(ownConfigure.rc, 0) << ownConfigure.out << ownConfigure.err;
    RunResult ownCompile = run({CORVANE_TOOLS_CMAKE, "--build", ownBuild.path().string()}, {}, 240s);
    ASSERT_EQ(ownCompile.rc, 0) << ownCompile.out << ownCompile.err;
    // The program's name is the target's name in the README block, so renaming it there needs a
    // change here.
    RunResult ticker = run({(ownBuild.path() / "ticker").string()});
    EXPECT_EQ(ticker.out, "ACME ticker\n") << ticker.err;

    // pkg-config's flags alone give what a client needs, the language
    // standard included.
    TempDir client("corvane-sdk");
    // Uses only the installed headers, without generated code. The part before the slash in
    // "Corvane/TopicManager" is not in the identity's name, so the output is "TopicManager" alone.
    writeFile(client.path() / "client.cpp",
              "#include <Corvane/Corvane.h>\n#include <Zul/Zul.h>\n#include <iostream>\n"
              "int main() {\n"
              "    Zul::CommunicatorPtr c = Zul::initialize();\n"
              "    auto m = Corvane::TopicManagerPrx::uncheckedCast(\n"
              "        c->stringToProxy(\"Corvane/TopicManager @ tcp://127.0.0.1:1\"));\n"
              "    std::cout << m->zul_getIdentity().name << \"\\n\";\n"
              "    c->destroy();\n}\n");
    // pkg-config searches this folder before its default ones, so a corvane.pc installed on the
    // system is not taken instead.
    const std::string pcPath = "PKG_CONFIG_PATH=" + (root / "lib/pkgconfig").string();
    RunResult flags = run({"/usr/bin/pkg-config", "--cflags", "--libs", "corvane"}, {pcPath});
    ASSERT_EQ(flags.rc, 0) << flags.err;
    while (!flags.out.empty() && (flags.out.back() == '\n' || flags.out.back() == ' ')) flags.out.pop_back();
    // The shell splits the flags into separate arguments. Their line end had to be cut off above,
    // since it would end the command before -rpath. That option lets the client find the prefix's
    // libraries at run time without any environment setting.
    std::vector<std::string> cc = {"/bin/sh", "-c",
                                   "c++ -o " + (client.path() / "client").string() + " " +
                                       (client.path() / "client.cpp").string() + " " + flags.out + " -Wl,-rpath," +
                                       (root / "lib").string()};
    RunResult built = run(cc, {}, 120s);
    ASSERT_EQ(built.rc, 0) << built.err;
    RunResult ran = run({(client.path() / "client").string()});
    EXPECT_EQ(ran.out, "TopicManager\n") << ran.err;

    // An older standard is told what to do, first thing.
    RunResult old = run({"/bin/sh", "-c",
                         "c++ -std=c++17 -fsyntax-only -I" + (root / "include").string() + " " +
                             (client.path() / "client.cpp").string()},
                        {}, 120s);
    EXPECT_NE(old.rc, 0);
    // The inner find locates the first "error", the outer one the end of that line; the text up to
    // there is kept. The message therefore has to be in the first error the compiler prints, not
    // somewhere after a flood of others.
    const std::string firstError = old.err.substr(0, old.err.find('\n', old.err.find("error")));
    EXPECT_NE(firstError.find("Corvane's headers need C++20: compile with -std=c++20"), std::string::npos)
        << old.err.substr(0, 2000);

    // Typed records published in batches reach a typed subscriber through
    // the installed service.
    TempDir serviceHome("corvane-sdk");
    TessaryProcess service(serviceHome.path());
    service.setProgram((root / "bin/tessary").string());
    service.setBaseConfig(root / "etc/corvane/corvane.conf");
    service.start();
    ProcessOptions subscriberOptions;
    subscriberOptions.argv = {(build.path() / "corvane-quote-subscriber").string(), "--manager",
                              service.managerProxyText(), "--count", "2"};
    // Started as a child and not with run(), which would block until it ends: the subscriber has
    // to be running while the publisher works.
    ChildProcess subscriber(subscriberOptions);
    // The publisher may start only after this line has appeared; events sent before the
    // subscription exists could be missed, and the subscriber would wait for its count in vain.
    ASSERT_TRUE(subscriber.waitForOutput("subscribed to topic quotes")) << subscriber.errorOutput();
    RunResult publisher = run(
        {(build.path() / "corvane-quote-publisher").string(), "--manager", service.managerProxyText(), "--count", "1"});
    ASSERT_EQ(publisher.rc, 0) << publisher.err;
    // The subscriber has to end by itself once it has its two events. Waiting for that also comes
    // before the output is searched, so the lines it prints last are not missed.
    EXPECT_EQ(subscriber.wait(), 0) << subscriber.errorOutput();
    EXPECT_NE(subscriber.output().find("quote ACME 102 volume 100 recent 102\n"), std::string::npos)
        << subscriber.output();
}
