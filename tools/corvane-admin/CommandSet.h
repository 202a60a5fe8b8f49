#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "Admin.h"

namespace CorvaneAdmin {

// The admin commands as CLI11 subcommands, shared by the command line and
// the interactive prompt: the constructor adds them to an app; after a
// parse, run() carries out the one that was given. One CommandSet serves
// one parse; it is used by one thread.
class CommandSet {
public:
    // REQUIRES: `app` outlives this object.
    explicit CommandSet(CLI::App& app);

    // True when the last parse selected a command.
    bool selected() const { return static_cast<bool>(action_); }

    // Runs the selected command. Failures are printed as one line each on
    // `err` ("corvane-admin: ..."); returns the exit code: 0, 1 for a failed
    // command, 2 for values that the command rejects.
    int run(Admin& admin, std::ostream& out, std::ostream& err);

private:
    using Action = std::function<void(Admin&, std::ostream& out, std::ostream& err)>;

    void addTopicCommands(CLI::App& app);
    void addLinkCommands(CLI::App& app);
    void addPublish(CLI::App& app);
    void addListen(CLI::App& app);
    void addStats(CLI::App& app);
    void addApply(CLI::App& app);
    void addRetain(CLI::App& app);
    PublishOptions publishOptions() const;

    Action action_;
    // Runs the action once per name, reporting each failure, so that
    // "create a b c" creates every topic it can.
    bool perName_ = false;

    std::vector<std::string> names_;
    std::string name_;
    std::string from_;
    std::string to_;
    std::int32_t cost_ = 0;
    bool json_ = false;

    std::string operation_;
    std::vector<std::string> context_;
    std::string data_;
    CLI::Option* dataOption_ = nullptr;  // to tell --data "" from no --data
    std::string dataHex_;
    std::string dataFile_;
    std::string mode_ = "normal";
    std::uint64_t count_ = 1;
    double rate_ = 0;
    bool quiet_ = false;

    bool batch_ = false;
    bool datagram_ = false;
    std::uint64_t listenCount_ = 0;
    std::string replay_;

    std::string retainEvents_;
    std::string retainSeconds_;
    std::string retainBytes_;
    bool retainDurable_ = false;
    bool retainOff_ = false;

    std::string file_;
    bool prune_ = false;
    bool dryRun_ = false;

    std::string sort_ = "rate";
    std::uint64_t topCount_ = 0;
    double interval_ = 1;
};

}  // namespace CorvaneAdmin
