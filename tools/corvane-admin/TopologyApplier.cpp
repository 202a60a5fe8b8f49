/*
 * Brings running instances in line with a Topology by comparing what they have with what the file
 * lists. apply() first asks each manager for its topics and each listed topic for its links,
 * collects the differences as Change objects, and runs them once the plan is complete. A failed
 * read therefore stops it before anything is altered, and a dry run takes the same path but only
 * prints the plan. The changes share the `states` map: creating a topic stores its proxy there,
 * and the link changes that follow look it up.
 */
#include "TopologyApplier.h"

#include <functional>
#include <map>
#include <ostream>
#include <set>

#include "FailureText.h"
#include "InputParsing.h"
#include "RemoteCall.h"

namespace CorvaneAdmin {
namespace {

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Instances can have topics of the same name, so links are matched to their upstream topic by this
// combined text and not by the topic name alone.
std::string topicText(const Topology::Topic& t) { return t.instance + "/" + t.name; }

// What is known of one instance before anything changes.
struct InstanceState {
    Corvane::TopicManagerPrx manager;
    std::string where;                                // the manager's endpoints, for messages
    std::map<std::string, Corvane::TopicPrx> topics;  // what it has now; grows as topics are made
};

// One planned change: the line that reports it and what makes it.
struct Change {
    std::string line;
    // Runs after the planning loops but still inside apply(). It may refer to apply()'s own
    // locals, but needs copies of values that live for one round of a loop.
    std::function<void()> make;
};

}  // namespace

TopologyApplier::TopologyApplier(Zul::CommunicatorPtr communicator, int timeoutMs)
    : communicator_(std::move(communicator)), timeoutMs_(timeoutMs) {}

Zul::ObjectPrx TopologyApplier::withTimeout(const Zul::ObjectPrx& prx) const {
    // A null proxy is handed back untouched, since zul_timeout() is called through it; with a
    // timeout of zero or less the proxy stays as it is.
    if (!prx || timeoutMs_ <= 0) return prx;
    return prx->zul_timeout(timeoutMs_);
}

std::size_t TopologyApplier::apply(const Topology& topology, const ApplyOptions& options, std::ostream& out) {
    // Read every instance: its topics, and the links of each listed topic.
    std::map<std::string, InstanceState> states;
    std::map<std::string, std::string> instanceAt;  // endpoints -> instance name, for messages
    for (const auto& instance : topology.instances) {
        InstanceState state;
        Zul::ObjectPrx prx;
        try {
            // A manager text with '@' has passed the parser unchecked, so bad proxy syntax first
            // shows up here. It is a mistake in the input, hence the UsageError.
            prx = communicator_->stringToProxy(instance.manager);
        } catch (const Zul::LocalException& ex) {
            throw UsageError("instance " + quoted(instance.name) + ": bad manager proxy " + quoted(instance.manager) +
                             ": " + describeLocalFailure(ex));
        }
        state.manager = Corvane::TopicManagerPrx::uncheckedCast(withTimeout(prx));
        state.where = endpointsOf(instance.manager);
        const std::string what = "the topic manager of instance " + quoted(instance.name);
        auto all = remoteCall(what, state.where, [&] { return state.manager->retrieveAllTopics(); });
        for (const auto& [name, topic] : all) {
            state.topics[name] = Corvane::TopicPrx::uncheckedCast(withTimeout(topic));
            // Topics may have other endpoints than their manager, so both are recorded. emplace()
            // keeps the first entry: endpoints shared by two instances go by the name of the one
            // listed first.
            instanceAt.emplace(endpointsOf(communicator_->proxyToString(topic)), instance.name);
        }
        instanceAt.emplace(state.where, instance.name);
        states.emplace(instance.name, std::move(state));
    }
    // Used for the report lines only: gives "b/t" when the endpoints belong to an instance of the
    // file, and the whole proxy text when they do not.
    auto linkTarget = [&](const Zul::ObjectPrx& topic, const std::string& name) {
        auto p = instanceAt.find(endpointsOf(communicator_->proxyToString(topic)));
        if (p != instanceAt.end()) return p->second + "/" + name;
        return communicator_->proxyToString(topic);
    };
    // A topic that is still to be created gives an empty map, so each of its links in the file is
    // planned as new.
    auto existingLinks = [&](const Topology::Topic& topic) {
        std::map<std::string, Corvane::LinkInfo> links;  // by downstream name
        auto& state = states.at(topic.instance);
        auto p = state.topics.find(topic.name);
        if (p == state.topics.end()) return links;
        auto infos = remoteCall("topic " + topicText(topic), state.where, [&] { return p->second->getLinkInfoSeq(); });
        for (auto& info : infos) links.emplace(info.name, std::move(info));
        return links;
    };

    // The changes, in the order they are made: topics first (a link needs
    // its downstream topic), then what goes, then what changes, then what
    // is new.
    std::vector<Change> creates, unlinks, relinks, links;
    std::vector<std::string> kept;
    auto create = [&](const Topology::Topic& topic) {
        auto& state = states.at(topic.instance);
        try {
            auto made = remoteCall("the topic manager of instance " + quoted(topic.instance), state.where,
                                   [&] { return state.manager->createTopic(topic.name); });
            state.topics[topic.name] = Corvane::TopicPrx::uncheckedCast(withTimeout(made));
        } catch (const Corvane::TopicExists&) {
            // Made meanwhile by someone else: what the file asks for.
            state.topics[topic.name] = Corvane::TopicPrx::uncheckedCast(
                withTimeout(remoteCall("the topic manager of instance " + quoted(topic.instance), state.where,
                                       [&] { return state.manager->retrieveTopic(topic.name); })));
        }
    };
    // at() throws for a topic that is not in `states`, so this is called only from changes that
    // run after the creates; the planning code uses find() and count().
    auto topicOf = [&](const Topology::Topic& topic) { return states.at(topic.instance).topics.at(topic.name); };
    auto unlink = [&](const Topology::Topic& from, const Corvane::TopicPrx& to) {
        auto upstream = topicOf(from);
        try {
            remoteCall("topic " + topicText(from), states.at(from.instance).where, [&] { upstream->unlink(to); });
        } catch (const Corvane::NoSuchLink&) {
            // Gone meanwhile: what the change wanted.
        }
    };
    // A link that has vanished satisfies unlink(), but one that has appeared may have another
    // target or cost, so here apply() stops. Changes already made stay, and a new run reads the
    // state afresh and plans what is left.
    auto link = [&](const Topology::Link& l) {
        auto upstream = topicOf(l.from);
        auto downstream = topicOf(l.to);
        try {
            remoteCall("topic " + topicText(l.from), states.at(l.from.instance).where,
                       [&] { upstream->link(downstream, l.cost); });
        } catch (const Corvane::LinkExists& ex) {
            throw AdminError("topic " + topicText(l.from) + " was linked to " + quoted(ex.name) +
                             " meanwhile; run apply again");
        }
    };

    for (const auto& topic : topology.topics) {
        if (states.at(topic.instance).topics.count(topic.name) == 0) {
            creates.push_back({"create " + topicText(topic), [&, topic] { create(topic); }});
        }
    }
    // Only topics listed in the file are looked at. That covers the file's links, because the
    // parser insists that both ends are listed; links of other topics on these instances are left
    // alone.
    for (const auto& topic : topology.topics) {
        auto present = existingLinks(topic);
        std::set<std::string> wanted;
        for (const auto& l : topology.links) {
            if (topicText(l.from) != topicText(topic)) continue;
            wanted.insert(l.to.name);
            const std::string arrow = topicText(l.from) + " -> " + topicText(l.to);
            auto p = present.find(l.to.name);
            if (p == present.end()) {
                links.push_back({"link " + arrow + " cost " + std::to_string(l.cost), [&, l] { link(l); }});
                continue;
            }
            const Corvane::LinkInfo& info = p->second;
            auto& downstream = states.at(l.to.instance);
            auto d = downstream.topics.find(l.to.name);
            // The names already agree, so the endpoints decide. A downstream topic that is still
            // to be created is not in the map, so an existing link of that name counts as leading
            // elsewhere.
            bool sameTarget = d != downstream.topics.end() && endpointsOf(communicator_->proxyToString(info.topic)) ==
                                                                  endpointsOf(communicator_->proxyToString(d->second));
            if (!sameTarget) {
                // If a/x links to b/t and the file wants c/t at cost 5, the line is "relink a/x ->
                // c/t cost 5 (was -> b/t)". The old link must go first, as a topic has one link
                // per downstream name and link() would run into LinkExists. `info` is copied
                // because `present` is gone when the change runs.
                relinks.push_back({"relink " + arrow + " cost " + std::to_string(l.cost) + " (was -> " +
                                       linkTarget(info.topic, info.name) + ")",
                                   [&, l, info] {
                                       unlink(l.from, info.topic);
                                       link(l);
                                   }});
            } else if (info.cost != l.cost) {
                // A new cost also takes an unlink and a link, in that order, for the same reason.
                relinks.push_back(
                    {"cost " + arrow + " " + std::to_string(info.cost) + " -> " + std::to_string(l.cost), [&, l, info] {
                         unlink(l.from, info.topic);
                         link(l);
                     }});
            }
        }
        for (const auto& [name, info] : present) {
            // Names the file wants were dealt with above, whether they needed a change or not.
            if (wanted.count(name) != 0) continue;
            const std::string arrow = topicText(topic) + " -> " + linkTarget(info.topic, name);
            if (options.prune) {
                // A structured binding is captured through a copy of its own:
                // clang before 16 cannot capture the binding itself.
                unlinks.push_back({"unlink " + arrow, [&, topic, target = info.topic] { unlink(topic, target); }});
            } else {
                kept.push_back("keep " + arrow + " (not in the file; --prune removes it)");
            }
        }
    }

    std::size_t count = 0;
    for (auto* group : {&creates, &unlinks, &relinks, &links}) {
        for (const auto& change : *group) {
            // The line is written and flushed only after its change has succeeded, so when a later
            // one throws, the output shows which were completed. A dry run skips make(), so
            // topicOf() is not asked for topics that were never created.
            if (!options.dryRun) change.make();
            out << change.line << '\n' << std::flush;
            ++count;
        }
    }
    // Kept links do not count as changes, so "keep" lines can be followed by "no changes".
    for (const auto& line : kept) out << line << '\n';
    if (count == 0) {
        out << "no changes\n";
    } else if (options.dryRun) {
        out << count << (count == 1 ? " change" : " changes") << " to make (dry run: none made)\n";
    } else {
        out << count << (count == 1 ? " change" : " changes") << " made\n";
    }
    // After a dry run this is the number of changes planned, not made.
    return count;
}

}  // namespace CorvaneAdmin
