/*
 * Turns a parsed command line into one deferred call on Admin. The constructor registers
 * subcommands whose options write straight into members of the CommandSet; when a subcommand is
 * parsed, its callback only stores a lambda in action_. run() later invokes that lambda, which
 * reads the members, builds what the Admin method takes and makes the call. Values are therefore
 * checked in two places: CLI11 validators reject bad text during the parse, while checks made in a
 * lambda throw UsageError, which run() turns into an error line and exit code 2.
 */
#include "CommandSet.h"

#include <Zul/Stream.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

#include "AdminError.h"
#include "FailureText.h"
#include "InputParsing.h"
#include "RetentionFormatter.h"
#include "TopologyApplier.h"

namespace CorvaneAdmin {
namespace {

// Encodes the text as a single string in-parameter. decodeStringParameter in EventFormatter.cpp is
// the reverse and accepts a string only if nothing follows it, so writing more here would stop it
// from recognising the payload.
Zul::ByteSeq encodeString(const std::string& text) {
    Zul::OutputStream out;
    out.writeString(text);
    return out.finished();
}

Zul::ByteSeq readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError("cannot read data file \"" + path + "\"");
    // Stream-buffer iterators copy the raw bytes; formatted extraction would skip whitespace.
    return Zul::ByteSeq(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Any text but the two named ones means Normal. From the command line that can only be "normal",
// since --mode is checked against the three names and mode_ starts out as "normal".
Zul::OperationMode parseMode(const std::string& mode) {
    if (mode == "nonmutating") return Zul::OperationMode::Nonmutating;
    if (mode == "idempotent") return Zul::OperationMode::Idempotent;
    return Zul::OperationMode::Normal;
}

// CLI11's own range checks print the whole range of a double.
const CLI::Validator kAtLeastOne(
    [](std::string& value) -> std::string {
        // Digits alone are allowed, which rules out signs and fractions, and one of them must not
        // be 0: "000" fails, "007" passes. Returning an empty text tells CLI11 that the value is
        // accepted.
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
            value.find_first_not_of('0') == std::string::npos) {
            return "must be a whole number of at least 1, not " + value;
        }
        return "";
    },
    "N>=1");
const CLI::Validator kNotNegative(
    [](std::string& value) -> std::string {
        char* end = nullptr;
        double v = std::strtod(value.c_str(), &end);
        // strtod stops at the first character it cannot use, so "5x" leaves end at the x and
        // fails. It reads "" as 0, hence the separate empty test, and it accepts "nan", which !(v
        // >= 0) catches where v < 0 would not.
        if (value.empty() || *end != '\0' || !(v >= 0) || v > 1e9) {
            return "must be a number of events per second from 0 to 1e9, not " + value;
        }
        return "";
    },
    "R>=0");

const CLI::Validator kReplayValue(
    [](std::string& value) -> std::string {
        if (value == "all") return "";
        // Eighteen digits are at most 999999999999999999, which fits a signed 64-bit integer; a
        // nineteen-digit number might not.
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 18) {
            return "must be all or a whole number of events, not " + value;
        }
        return "";
    },
    "all|N");

}  // namespace

// The app keeps references to members of this object and lambdas that hold `this`, so it may parse
// only while this object lives. Subcommands share members such as name_ and json_, which relies on
// one CommandSet serving one parse.
CommandSet::CommandSet(CLI::App& app) {
    addTopicCommands(app);
    addLinkCommands(app);
    addPublish(app);
    addListen(app);
    addStats(app);
    addApply(app);
    addRetain(app);
}

void CommandSet::addTopicCommands(CLI::App& app) {
    auto* create = app.add_subcommand("create", "Create topics");
    create->add_option("names", names_, "Names of the topics to create")->required();
    create->callback([this] {
        // run() copies each entry of names_ into name_ before it calls the action, so the lambda
        // must read name_ when it runs; capturing its value here would capture an empty string.
        perName_ = true;
        action_ = [this](Admin& admin, std::ostream&, std::ostream&) { admin.create(name_); };
    });

    auto* destroy = app.add_subcommand("destroy", "Destroy topics, with their links");
    destroy->add_option("names", names_, "Names of the topics to destroy")->required();
    destroy->callback([this] {
        perName_ = true;
        action_ = [this](Admin& admin, std::ostream&, std::ostream&) { admin.destroy(name_); };
    });

    auto* list = app.add_subcommand("list", "List the topics, one name per line");
    list->add_flag("--json", json_, "One JSON array of {name, proxy} objects");
    list->callback(
        [this] { action_ = [this](Admin& admin, std::ostream& out, std::ostream&) { admin.list(out, json_); }; });

    auto* links = app.add_subcommand("links", "Show the topics that a topic is linked to");
    links->add_option("name", name_, "The upstream topic")->required();
    links->add_flag("--json", json_, "One JSON array of {name, cost, proxy} objects");
    links->callback([this] {
        action_ = [this](Admin& admin, std::ostream& out, std::ostream&) { admin.links(name_, out, json_); };
    });

    auto* publisher = app.add_subcommand("publisher", "Print the publisher proxy of a topic");
    publisher->add_option("name", name_, "The topic")->required();
    publisher->callback(
        [this] { action_ = [this](Admin& admin, std::ostream& out, std::ostream&) { admin.publisher(name_, out); }; });
}

void CommandSet::addLinkCommands(CLI::App& app) {
    const std::string toHelp =
        "The downstream topic: NAME (this manager), NAME@MANAGER-PROXY, or a topic proxy "
        "'NAME @ tcp://HOST:PORT'";
    auto* link = app.add_subcommand("link",
                                    "Forward the events of topic FROM to topic TO (events whose cost exceeds "
                                    "COST are not forwarded; COST 0 forwards all)");
    link->add_option("from", from_, "The upstream topic, of this manager")->required();
    link->add_option("to", to_, toHelp)->required();
    link->add_option("cost", cost_, "The link's cost (default 0)");
    link->callback(
        [this] { action_ = [this](Admin& admin, std::ostream&, std::ostream&) { admin.link(from_, to_, cost_); }; });

    auto* unlink = app.add_subcommand("unlink", "Remove the link from FROM to TO");
    unlink->add_option("from", from_, "The upstream topic, of this manager")->required();
    unlink->add_option("to", to_, toHelp)->required();
    unlink->callback(
        [this] { action_ = [this](Admin& admin, std::ostream&, std::ostream&) { admin.unlink(from_, to_); }; });
}

void CommandSet::addPublish(CLI::App& app) {
    auto* publish = app.add_subcommand("publish", "Invoke OPERATION on the publisher of a topic, as a publisher would");
    publish->add_option("name", name_, "The topic")->required();
    publish->add_option("operation", operation_, "The operation name, for instance tick")->required();
    // A vector option of CLI11 otherwise takes the arguments after it as well: in `publish -c
    // cost=5 prices tick` the topic and the operation would be swallowed as context entries. With
    // extra arguments off, each -c takes one value.
    publish
        ->add_option("--context,-c", context_,
                     "A request context entry KEY=VALUE (repeatable; "
                     "cost=N sets the event's cost)")
        ->allow_extra_args(false);
    auto* data = dataOption_ =
        publish->add_option("--data,-d", data_, "In-parameters: TEXT encoded as one string (the default is none)");
    auto* hex = publish->add_option("--data-hex", dataHex_, "In-parameters: these bytes, in hex");
    auto* file = publish->add_option("--data-file", dataFile_, "In-parameters: this file's bytes");
    data->excludes(hex)->excludes(file);
    hex->excludes(file);
    publish->add_option("--mode", mode_, "The operation mode")
        ->check(CLI::IsMember({"normal", "nonmutating", "idempotent"}));
    publish->add_option("--count,-n", count_, "How many times to publish (default 1)")->check(kAtLeastOne);
    publish->add_option("--rate,-r", rate_, "Events per second (default: as fast as possible)")->check(kNotNegative);
    publish->add_flag("--quiet,-q", quiet_, "No progress line");
    publish->callback([this] {
        // publishOptions() runs inside the action, not in the callback, so that what it throws for
        // a bad value is caught by run() instead of escaping from the parse.
        action_ = [this](Admin& admin, std::ostream&, std::ostream& err) { admin.publish(publishOptions(), err); };
    });
}

void CommandSet::addListen(CLI::App& app) {
    auto* listen =
        app.add_subcommand("listen", "Subscribe and print every event of a topic until Ctrl-C, then unsubscribe");
    listen->add_option("name", name_, "The topic")->required();
    auto* batch = listen->add_flag("--batch", batch_, "Batched delivery (reliability=batch)");
    auto* datagram = listen->add_flag("--datagram", datagram_, "Delivery by UDP datagrams");
    batch->excludes(datagram);
    listen->add_flag("--json", json_, "One JSON object per event and line");
    // listenCount_ is separate from count_ because the defaults differ: without --count, listen
    // goes on until Ctrl-C (0) but publish sends once (1). The validator refuses a typed 0, so 0
    // means that the option was absent.
    listen->add_option("--count,-n", listenCount_, "Stop after this many events")->check(kAtLeastOne);
    listen->add_option("--replay", replay_, "First the events the topic retains: all, or the last N (QoS replay)")
        ->check(kReplayValue);
    listen->callback([this] {
        action_ = [this](Admin& admin, std::ostream& out, std::ostream& err) {
            ListenOptions options;
            options.topic = name_;
            // The two flags exclude each other, so the order of these tests does not matter.
            options.delivery = batch_      ? ListenOptions::Delivery::Batch
                               : datagram_ ? ListenOptions::Delivery::Datagram
                                           : ListenOptions::Delivery::Oneway;
            options.json = json_;
            options.count = listenCount_;
            options.replay = replay_;
            admin.listen(options, out, err);
        };
    });
}

void CommandSet::addStats(CLI::App& app) {
    auto* stats = app.add_subcommand("stats", "Show the service's counters: every topic and the process, or one topic");
    // Not required: name_ then stays empty, which asks for the whole service.
    stats->add_option("name", name_, "Only this topic");
    stats->add_flag("--json", json_, "One JSON object on one line");
    stats->callback([this] {
        action_ = [this](Admin& admin, std::ostream& out, std::ostream&) { admin.stats(name_, out, json_); };
    });

    auto* top = app.add_subcommand("top",
                                   "Watch every subscriber's rate, queue and drops, refreshed every second, "
                                   "until Ctrl-C");
    top->add_option("--sort,-s", sort_, "Order of the rows: rate (default) or queue (depth)")
        ->check(CLI::IsMember({"rate", "queue"}));
    top->add_option("--count,-n", topCount_, "Stop after this many screens")->check(kAtLeastOne);
    // The range keeps the later conversion to milliseconds between 100 and 3600000, which fits an
    // int and is never a zero wait.
    top->add_option("--interval,-i", interval_, "Seconds between screens (default 1)")->check(CLI::Range(0.1, 3600.0));
    top->callback([this] {
        action_ = [this](Admin& admin, std::ostream& out, std::ostream&) {
            TopOptions options;
            options.byQueue = sort_ == "queue";
            options.count = topCount_;
            options.intervalMs = static_cast<int>(interval_ * 1000);
            // Both tests are needed: isatty looks at standard output, which says nothing about
            // `out` when the caller passes another stream.
            options.terminal = &out == &std::cout && ::isatty(STDOUT_FILENO) == 1;
            admin.top(options, out);
        };
    });
}

void CommandSet::addApply(CLI::App& app) {
    auto* apply = app.add_subcommand("apply",
                                     "Make the instances' topics and links what a topology file says: create what is "
                                     "missing, change costs that differ; with --prune also remove links the file "
                                     "does not have");
    apply->add_option("file", file_, "The topology file (docs/tools.md, \"apply\")")->required();
    apply->add_flag("--prune", prune_,
                    "Also unlink what the listed topics link to but the file "
                    "does not list");
    // Here -n is short for --dry-run, whereas in publish, listen and top it is short for --count.
    apply->add_flag("--dry-run,-n", dryRun_, "Print the changes without making them");
    apply->callback([this] {
        action_ = [this](Admin& admin, std::ostream& out, std::ostream&) {
            ApplyOptions options;
            options.prune = prune_;
            options.dryRun = dryRun_;
            admin.apply(file_, options, out);
        };
    });
}

// The bounds are read as strings so that an absent option (empty) can be told from a typed 0, and
// so that --bytes can carry a suffix. The action then tells three requests apart: end the
// retention, set it, or, with options.setting left unset, print it.
void CommandSet::addRetain(CLI::App& app) {
    auto* retain = app.add_subcommand("retain",
                                      "Keep a topic's latest events for subscribers that join late (listen --replay); "
                                      "without options, print what it keeps");
    retain->add_option("name", name_, "The topic")->required();
    auto* events = retain->add_option("--events", retainEvents_, "Keep at most the last N events");
    auto* seconds = retain->add_option("--seconds", retainSeconds_, "Keep events at most S seconds old");
    auto* bytes = retain->add_option("--bytes", retainBytes_,
                                     "Keep at most SIZE bytes of events (suffix K, M or G for KiB, MiB, GiB)");
    auto* durable = retain->add_flag("--durable", retainDurable_, "Also keep them in the store, across restarts");
    auto* off = retain->add_flag("--off", retainOff_, "Keep nothing any more");
    for (auto* option : {events, seconds, bytes, durable}) off->excludes(option);
    retain->add_flag("--json", json_, "Print one JSON object");
    retain->callback([this] {
        action_ = [this](Admin& admin, std::ostream& out, std::ostream&) {
            RetainOptions options;
            options.topic = name_;
            options.json = json_;
            if (retainOff_) {
                // Value-initialised, so all bounds are 0, which stands for ending the retention.
                options.setting = Corvane::RetentionSetting{};
            } else if (!retainEvents_.empty() || !retainSeconds_.empty() || !retainBytes_.empty()) {
                Corvane::RetentionSetting s{};
                if (!retainEvents_.empty()) s.events = parseRetentionCount(retainEvents_, "--events");
                if (!retainSeconds_.empty()) s.seconds = parseRetentionCount(retainSeconds_, "--seconds");
                if (!retainBytes_.empty()) s.bytes = parseRetentionSize(retainBytes_, "--bytes");
                // All zeros would end the retention, so `--events 0` is refused rather than acting
                // like --off. One bound above 0 is enough: `--events 100 --seconds 0` passes.
                if (s.events == 0 && s.seconds == 0 && s.bytes == 0) {
                    throw UsageError("give at least one bound above 0 (--events, --seconds, --bytes), or --off");
                }
                s.durable = retainDurable_;
                options.setting = s;
            } else if (retainDurable_) {
                // Without this branch a lone --durable would leave the setting unset and merely
                // print the current one.
                throw UsageError("--durable needs a bound: --events, --seconds or --bytes");
            }
            admin.retain(options, out);
        };
    });
}

PublishOptions CommandSet::publishOptions() const {
    PublishOptions options;
    options.topic = name_;
    options.operation = operation_;
    options.mode = parseMode(mode_);
    for (const auto& entry : context_) options.context.insert(parseContextEntry(entry));
    // The exclusions set up in addPublish let at most one source be given, so the order of these
    // branches is no precedence rule. With none given, data stays empty.
    if (!dataHex_.empty()) {
        options.data = parseHex(dataHex_);
    } else if (!dataFile_.empty()) {
        options.data = readFile(dataFile_);
    } else if (dataOption_->count() > 0) {
        // Testing count() rather than the text lets `--data ""` get here, to be sent as one
        // encoded empty string.
        options.data = encodeString(data_);
    }
    options.count = count_;
    options.rate = rate_;
    options.quiet = quiet_;
    return options;
}

int CommandSet::run(Admin& admin, std::ostream& out, std::ostream& err) {
    // Runs one action and maps its outcome to an exit code. UsageError derives from AdminError,
    // and that from std::exception, so the handlers go from the specific to the general; with
    // AdminError first, wrong values would return 1 instead of 2.
    auto once = [&](const Action& action) {
        try {
            action(admin, out, err);
            out.flush();
            return 0;
        } catch (const UsageError& ex) {
            // Flushing first keeps results already printed ahead of the error line when both
            // streams go to one terminal.
            out.flush();
            err << "corvane-admin: " << ex.what() << std::endl;
            return 2;
        } catch (const AdminError& ex) {
            out.flush();
            err << "corvane-admin: " << ex.what() << std::endl;
            return 1;
        } catch (const Zul::LocalException& ex) {
            out.flush();
            err << "corvane-admin: " << describeLocalFailure(ex) << std::endl;
            return 1;
        } catch (const std::exception& ex) {
            out.flush();
            err << "corvane-admin: " << ex.what() << std::endl;
            return 1;
        }
    };
    if (!action_) return 0;
    if (!perName_) return once(action_);
    int rc = 0;
    for (const auto& name : names_) {
        name_ = name;  // what the per-name actions read
        // Keeps the highest code: if b fails with 1 in `create a b c`, the loop goes on to c and
        // still returns 1 when c succeeds.
        rc = std::max(rc, once(action_));
    }
    return rc;
}

}  // namespace CorvaneAdmin
