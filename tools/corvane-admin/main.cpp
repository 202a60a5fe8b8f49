// corvane-admin: manages the topics of a Corvane topic manager and listens
// to and publishes events, from the command line or an interactive prompt.

#include <Zul/Communicator.h>
#include <Zul/Properties.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "Admin.h"
#include "AdminError.h"
#include "CommandSet.h"
#include "FailureText.h"
#include "InputParsing.h"
#include "InteractivePrompt.h"
#include "SignalWatcher.h"

namespace {

using namespace CorvaneAdmin;

const char* const kDefaultManager = "Corvane/TopicManager @ tcp://127.0.0.1:10000";
const char* const kDefaultListenEndpoints = "tcp://127.0.0.1:0";
const char* const kDefaultDatagramEndpoints = "udp://127.0.0.1:0";
constexpr int kDefaultTimeoutMs = 10000;

const char* const kFooter =
    "Properties (see docs/configuration.md) are read from --config FILE and may be given as\n"
    "--Key=Value arguments, for instance --Corvane.Admin.Timeout=2000 or --Zul.Trace.Network=1.\n"
    "With no command, corvane-admin reads commands from an interactive prompt.";

// "--Zul.X=1", "--Corvane.Admin.Timeout=5": properties, not options.
bool isPropertyArgument(const std::string& arg) {
    if (arg.find('=') == std::string::npos) return false;
    for (const char* prefix : {"--Zul.", "--Corvane.", "--Durolith.", "--Tessary."}) {
        if (arg.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// The manager of the local service as its own configuration describes it:
// the service's TopicManager adapter endpoints, with a wildcard host
// replaced by the loopback address.
std::optional<std::string> managerFromServiceConfig(const Zul::PropertiesPtr& properties) {
    std::string service = properties->getProperty("Corvane.Admin.Service", "Corvane");
    std::string endpoints = properties->getProperty(service + ".TopicManager.Endpoints");
    if (endpoints.empty()) return std::nullopt;
    for (auto [wild, local] : {std::pair{"0.0.0.0", "127.0.0.1"}, std::pair{"[::]", "[::1]"}}) {
        for (auto pos = endpoints.find(wild); pos != std::string::npos; pos = endpoints.find(wild, pos)) {
            endpoints.replace(pos, std::string(wild).size(), local);
        }
    }
    return service + "/TopicManager @ " + endpoints;
}

AdminSettings settingsFrom(const Zul::PropertiesPtr& properties, const std::string& managerOption) {
    AdminSettings settings;
    if (!managerOption.empty()) {
        settings.manager = managerOption;
    } else if (auto fromProperty = properties->getProperty("Corvane.Admin.Manager"); !fromProperty.empty()) {
        settings.manager = fromProperty;
    } else {
        settings.manager = managerFromServiceConfig(properties).value_or(kDefaultManager);
    }
    settings.timeoutMs = properties->getIntProperty("Corvane.Admin.Timeout", kDefaultTimeoutMs);
    settings.listenEndpoints = properties->getProperty("Corvane.Admin.Listen.Endpoints", kDefaultListenEndpoints);
    settings.datagramListenEndpoints =
        properties->getProperty("Corvane.Admin.Listen.DatagramEndpoints", kDefaultDatagramEndpoints);
    return settings;
}

std::string historyFile(const Zul::PropertiesPtr& properties) {
    const char* home = std::getenv("HOME");
    std::string def = home != nullptr && *home != '\0' ? std::string(home) + "/.corvane_admin_history" : std::string();
    return properties->getProperty("Corvane.Admin.HistoryFile", def);
}

// Prints a CLI11 parse failure (or the help it asked for); the exit code.
int reportParseError(CLI::App& app, const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
        return app.exit(e, std::cout, std::cerr);
    }
    std::cerr << "corvane-admin: " << e.what() << " (see --help)" << std::endl;
    return 2;
}

const char* const kPromptHelp =
    "Commands: create, destroy, list, links, publisher, link, unlink, publish, listen,\n"
    "stats, top, apply; COMMAND --help explains one. help shows this, quit or Ctrl-D leaves.";

// Read from a pipe, the exit code is the highest of the commands' codes, so
// that a script notices any failed command; at a terminal, where each error
// was seen as it happened, it is 0.
int runPrompt(Admin& admin, const Zul::PropertiesPtr& properties) {
    InteractivePrompt prompt("corvane-admin", historyFile(properties));
    if (prompt.isTerminal()) {
        std::cout << "corvane-admin: topic manager " << admin.settings().manager << "\n" << kPromptHelp << std::endl;
    }
    int rc = 0;
    while (auto line = prompt.readLine()) {
        std::vector<std::string> words;
        try {
            words = splitCommandLine(*line);
        } catch (const UsageError& ex) {
            std::cerr << "corvane-admin: " << ex.what() << std::endl;
            rc = std::max(rc, 2);
            continue;
        }
        if (words.empty()) continue;
        prompt.remember(*line);
        if (words[0] == "quit" || words[0] == "exit") break;
        if (words[0] == "help" || words[0] == "?") {
            std::cout << kPromptHelp << std::endl;
            continue;
        }
        CLI::App app("Corvane topic administration");
        app.name("");
        // As on the command line: an unknown command is named as an
        // argument that was not expected.
        app.require_subcommand(0, 1);
        CommandSet commands(app);
        std::vector<std::string> reversed(words.rbegin(), words.rend());
        try {
            app.parse(reversed);
        } catch (const CLI::ParseError& e) {
            rc = std::max(rc, reportParseError(app, e));
            continue;
        }
        rc = std::max(rc, commands.run(admin, std::cout, std::cerr));
    }
    return prompt.isTerminal() ? 0 : rc;
}

}  // namespace

int main(int argc, char* argv[]) {
    // The terminal as it was, for a signal that ends the program while the
    // line editor has it in raw mode.
    std::optional<termios> terminal;
    if (termios t{}; ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &t) == 0) {
        terminal = t;
    }
    std::atomic<bool> interactive{false};
    // Before any other thread: every thread inherits the blocked signals.
    SignalWatcher signals([&](int signal) {
        if (signal == SIGINT && interactive.load()) return;  // at the prompt: ignored
        if (terminal) ::tcsetattr(STDIN_FILENO, TCSANOW, &*terminal);
        std::_Exit(128 + signal);
    });

    std::vector<std::string> propertyArgs;
    std::vector<std::string> optionArgs;
    for (int i = argc - 1; i >= 1; --i) {
        std::string arg = argv[i];
        if (isPropertyArgument(arg)) {
            propertyArgs.insert(propertyArgs.begin(), arg);
        } else {
            optionArgs.push_back(arg);  // reversed, as CLI11 expects
        }
    }

    CLI::App app(
        "Manages the topics of a Corvane topic manager, and listens to and publishes "
        "events.",
        "corvane-admin");
    app.footer(kFooter);
    app.require_subcommand(0, 1);
    std::string managerOption;
    std::string configFile;
    app.add_option("--manager,-m", managerOption,
                   std::string("The topic manager's proxy (default: property "
                               "Corvane.Admin.Manager, else the service's configured "
                               "endpoints, else \"") +
                       kDefaultManager + "\")");
    app.add_option("--config", configFile, "A configuration file to read properties from");
    app.set_version_flag("--version", "corvane-admin " CORVANE_VERSION);
    CommandSet commands(app);
    try {
        app.parse(optionArgs);
    } catch (const CLI::ParseError& e) {
        return reportParseError(app, e);
    }

    Zul::CommunicatorPtr communicator;
    try {
        Zul::StringSeq args;
        if (!configFile.empty()) args.push_back("--Zul.Config=" + configFile);
        args.insert(args.end(), propertyArgs.begin(), propertyArgs.end());
        Zul::InitOptions init;
        init.properties = Zul::createProperties(args);
        communicator = Zul::initialize(init);
    } catch (const Zul::LocalException& ex) {
        std::cerr << "corvane-admin: cannot initialize: " << describeLocalFailure(ex) << std::endl;
        return 1;
    }
    // Destroys the communicator on every way out, before the signal thread
    // ends.
    struct CommunicatorGuard {
        Zul::CommunicatorPtr communicator;
        ~CommunicatorGuard() {
            try {
                communicator->destroy();
            } catch (const Zul::LocalException&) {
            }
        }
    } guard{communicator};

    auto properties = communicator->getProperties();
    Admin admin(communicator, settingsFrom(properties, managerOption), signals);
    if (commands.selected()) return commands.run(admin, std::cout, std::cerr);
    interactive = true;
    return runPrompt(admin, properties);
}
