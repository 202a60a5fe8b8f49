/*
 * Keeps the map of live topics in step with the topic store and the topic adapter. Construction
 * loads the stored topics through restoreTopic and instantiateTopic and only then their retention,
 * which looks its topics up in the map; createTopic stores a new record and takes the same path
 * through instantiateTopic. A destroyed topic stays in the map, marked by its flag, until reap
 * clears it from store, adapter and map. The metrics and retention queries do not reap: they copy
 * topic handles under mutex_, release it, and let each topic say whether it still exists.
 */
#include "TopicManagerI.h"

#include <Zul/Communicator.h>
#include <Zul/LocalException.h>
#include <Zul/Logger.h>
#include <ZulUtil/Exception.h>

#include "LogText.h"
#include "TopicSubscriptionsI.h"

namespace Corvane {

namespace {
// Registration, facet, proxy and removal must agree on this identity, so each of them builds it
// here.
Zul::Identity topicIdentity(const std::string& name) { return Zul::Identity{name, ""}; }
}  // namespace

// The order matters: topics_ needs connection_, which the class declares before it; the factory
// takes the flusher; each topic is handed the factory and the writer, so both exist before the
// first record is restored.
TopicManagerI::TopicManagerI(const Zul::CommunicatorPtr& communicator, const Zul::ObjectAdapterPtr& topicAdapter,
                             const Zul::ObjectAdapterPtr& publishAdapter, const TraceLevelsPtr& traceLevels,
                             const std::string& envName, const std::string& dbName, const AccessControlPtr& access)
    : communicator_(communicator),
      topicAdapter_(topicAdapter),
      publishAdapter_(publishAdapter),
      traceLevels_(traceLevels),
      access_(access),
      envName_(envName),
      dbName_(dbName),
      connection_(Durolith::createConnection(communicator, envName)),
      topics_(connection_, dbName, true) {
    // The environment is named after the service, and so are its settings.
    flusher_ = new Flusher(communicator_, traceLevels_, envName_);
    // The flusher is made before the try, so the handler can stop it without a test, while writer_
    // and factory_ are still null when their own creation threw.
    try {
        factory_ = new SubscriberFactory(communicator_, traceLevels_, flusher_, envName_);
        writer_ = new RetentionWriter(communicator_, traceLevels_, envName_);
        for (auto p = topics_.begin(); p != topics_.end(); ++p) restoreTopic(p);
        restoreRetention();
    } catch (...) {
        // The destructor does not run for a manager that was never fully
        // made, so the flush thread is ended here rather than left waiting
        // forever.
        if (writer_) writer_->stop();
        if (factory_) factory_->stop();
        flusher_->stop();
        throw;
    }
}

// No null tests are needed here, unlike in the constructor's handler: a destructor runs only after
// construction finished, when all three exist. The factory uses the flusher, so it is stopped
// first.
TopicManagerI::~TopicManagerI() {
    writer_->stop();
    factory_->stop();
    flusher_->stop();
}

void TopicManagerI::checkTopicName(const std::string& name) {
    // A topic's identity carries its name, and the middleware serves no
    // identity with an empty name.
    if (name.empty()) {
        throw Zul::UnknownLocalException(__FILE__, __LINE__, "a topic name must not be empty; give the topic a name");
    }
}

void TopicManagerI::restoreTopic(const TopicStore::iterator& record) {
    // One record that cannot be served must not keep the others, and the
    // service, down: it is reported, skipped and left in the store for the
    // operator to mend or remove.
    std::string name;
    try {
        // Reading the key is inside the try because it may fail to decode; the error then shows an
        // empty name.
        name = record.key();
        checkTopicName(name);
        instantiateTopic(name, record->second, false);
    } catch (const std::exception& ex) {
        const auto* zulEx = dynamic_cast<const ZulUtil::Exception*>(&ex);
        const std::string reason = zulEx ? zulEx->message() : std::string(ex.what());
        Zul::Error out(traceLevels_->logger);
        out << "topic " << quoteName(name) << " not loaded from database " << quoteName(dbName_) << ": " << reason
            << "; the service runs without it and its record is kept";
    }
}

// Makes the servant, registers it with its facet, and enters it in the map last, so a failure on
// the way leaves no map entry. `create` only picks the trace text; writing the store record is the
// caller's part.
void TopicManagerI::instantiateTopic(const std::string& name, const LinkEntryDict& links, bool create) {
    if (traceLevels_->topicManagerLevel > 0) {
        Zul::Trace out(traceLevels_->logger, traceLevels_->topicManagerCategory);
        if (create) {
            out << "creating new topic " << quoteName(name);
        } else {
            out << "loading topic " << quoteName(name) << " from database";
        }
    }
    TopicIPtr topic;
    try {
        topic = new TopicI(publishAdapter_, traceLevels_, name, links, factory_, envName_, dbName_, access_, writer_);
        topicAdapter_->add(topic, topicIdentity(name));
        // The outer handler cleans up only the publish adapter, so a failed facet has to take the
        // servant off the topic adapter here.
        try {
            topicAdapter_->addFacet(new TopicSubscriptionsI(topic), topicIdentity(name), TopicSubscriptionsI::kFacet);
        } catch (...) {
            topicAdapter_->remove(topicIdentity(name));
            throw;
        }
    } catch (...) {
        // A topic made only in part leaves nothing registered behind it.
        for (const char* endpoint : {"publish", "link"}) {
            // Each removal has its own try, so that a missing "publish" object does not keep
            // "link" from being removed. For topic "news" the two identities are {"publish",
            // "news"} and {"link", "news"}.
            try {
                publishAdapter_->remove(Zul::Identity{endpoint, name});
            } catch (const Zul::LocalException&) {
                // never registered, or the adapter is gone already
            }
        }
        throw;
    }
    liveTopics_.emplace(name, topic);
}

// Works in three passes: choose the settings to keep, collect the events that belong to a durable
// one, then hand both to the topics. The events pass depends on the finished settings map.
void TopicManagerI::restoreRetention() {
    auto failed = [this](const std::string& what, const std::exception& ex) {
        const auto* zulEx = dynamic_cast<const ZulUtil::Exception*>(&ex);
        Zul::Error out(traceLevels_->logger);
        out << what << ": " << (zulEx ? zulEx->message() : std::string(ex.what())) << "; it is dropped";
    };
    RetentionSettingStore settingStore(connection_, kRetentionDatabase, true);
    std::map<std::string, RetentionSetting> settings;
    std::vector<std::string> stale;
    for (auto p = settingStore.begin(); p != settingStore.end(); ++p) {
        std::string name;
        try {
            name = p.key();
            const RetentionSetting& setting = p->second;
            if (liveTopics_.count(name) != 0 && retains(setting)) {
                // The check uses the size limit configured now, not the one in force when the
                // setting was stored. BadRetention leads to the drop below.
                checkSetting(setting, factory_->settings().retentionSizeMax,
                             factory_->settings().prefix + "Retention.SizeMax");
                settings.emplace(name, setting);
                continue;
            }
        } catch (const BadRetention& ex) {
            Zul::Error out(traceLevels_->logger);
            out << "retention of topic " << quoteName(name) << " in database " << quoteName(kRetentionDatabase) << ": "
                << ex.reason << "; it is dropped";
        } catch (const std::exception& ex) {
            failed("retention of topic " + quoteName(name) + " in database " + quoteName(kRetentionDatabase), ex);
        }
        // Reached by each record that did not `continue`: topic not live, setting off, refused or
        // unreadable.
        stale.push_back(name);
    }
    // Erasing waits until the loop is over, so the database is not changed under its own iterator.
    for (const std::string& name : stale) settingStore.erase(name);

    std::map<std::string, std::vector<RetainedEvents::Entry>> events;
    RetainedStore retained(connection_, kRetainedDatabase, true);
    for (auto p = retained.begin(); p != retained.end(); ++p) {
        RetainedKey key;
        try {
            key = p.key();
            // A topic whose setting was dropped above, or is not durable, has no use for stored
            // events, so they fall through to the erase.
            auto setting = settings.find(key.topic);
            if (setting != settings.end() && setting->second.durable) {
                RetainedEvents::Entry entry;
                entry.seq = key.seq;
                entry.timeMs = p->second.timeMs;
                entry.event = p->second.event;
                events[key.topic].push_back(std::move(entry));
                continue;
            }
        } catch (const std::exception& ex) {
            failed("a retained event of topic " + quoteName(key.topic) + " in database " + quoteName(kRetainedDatabase),
                   ex);
        }
        // The removal goes through the retention writer, not through `retained`, which is still
        // being iterated.
        writer_->erase(key.topic, key.seq);
    }
    for (auto& [name, setting] : settings) {
        if (traceLevels_->topicManagerLevel > 0) {
            Zul::Trace out(traceLevels_->logger, traceLevels_->topicManagerCategory);
            out << "restoring the retention of topic " << quoteName(name) << " (" << events[name].size() << " events)";
        }
        // at() finds the topic because settings holds only names seen in liveTopics_. For a topic
        // without stored events, events[name] makes an empty list, so its setting is restored with
        // 0 events.
        liveTopics_.at(name)->restoreRetention(setting, std::move(events[name]));
    }
}

// The copied handles keep the topics alive once the lock is released. Destroyed topics not yet
// reaped are included, so callers must heed the false that describe and describeRetention return
// for them.
std::vector<TopicIPtr> TopicManagerI::liveTopics() {
    ZulUtil::Mutex::Lock sync(mutex_);
    std::vector<TopicIPtr> topics;
    topics.reserve(liveTopics_.size());
    for (const auto& entry : liveTopics_) topics.push_back(entry.second);
    return topics;
}

TopicIPtr TopicManagerI::findTopic(const std::string& name) {
    ZulUtil::Mutex::Lock sync(mutex_);
    auto p = liveTopics_.find(name);
    // Nothing is reaped here, so a destroyed topic may still be in the map and its flag has to be
    // tested as well.
    if (p == liveTopics_.end() || p->second->isDestroyed()) throw NoSuchTopic(name);
    return p->second;
}

RetentionStateSeq TopicManagerI::retentionStates() {
    RetentionStateSeq result;
    for (const TopicIPtr& topic : liveTopics()) {
        RetentionState state;
        if (topic->describeRetention(state) && retains(state.setting)) result.push_back(std::move(state));
    }
    return result;
}

// Builds the proxy from the name alone, without checking that such a topic exists; callers look it
// up first.
TopicPrx TopicManagerI::topicProxy(const std::string& name) const {
    return TopicPrx::uncheckedCast(topicAdapter_->createProxy(topicIdentity(name)));
}

TopicPrx TopicManagerI::createTopic(const std::string& name, const Zul::Current& current) {
    if (access_) access_->check(AccessControl::Admin, name, current);
    ZulUtil::Mutex::Lock sync(mutex_);
    // Reaping comes before the duplicate test so that the name of a destroyed topic can be used
    // again at once. It must also precede the put: reap erases by name and would take the new
    // record with the old topic.
    reap();
    checkTopicName(name);
    if (liveTopics_.count(name) != 0) throw TopicExists(name);
    topics_.put(std::make_pair(name, LinkEntryDict()));
    instantiateTopic(name, LinkEntryDict(), true);
    return topicProxy(name);
}

TopicPrx TopicManagerI::retrieveTopic(const std::string& name, const Zul::Current& current) {
    if (access_) access_->check(AccessControl::Any, name, current);
    ZulUtil::Mutex::Lock sync(mutex_);
    reap();
    if (liveTopics_.count(name) == 0) throw NoSuchTopic(name);
    return topicProxy(name);
}

TopicDict TopicManagerI::retrieveAllTopics(const Zul::Current& current) {
    ZulUtil::Mutex::Lock sync(mutex_);
    reap();
    TopicDict result;
    for (const auto& entry : liveTopics_) {
        // A topic the client may not use is left out silently, whereas retrieveTopic raises for
        // it.
        if (access_ && !access_->allows(AccessControl::Any, entry.first, current)) continue;
        result.emplace_hint(result.end(), entry.first, topicProxy(entry.first));
    }
    return result;
}

Zul::ChecksumDict TopicManagerI::getInterfaceChecksums(const Zul::Current&) const { return Zul::interfaceChecksums(); }

// Gives topics destroyed since the last locked operation their cleanup, as no later request may
// come to do it.
void TopicManagerI::shutdown() {
    ZulUtil::Mutex::Lock sync(mutex_);
    reap();
}

TopicMetricsSeq TopicManagerI::topicMetrics() {
    const std::vector<TopicIPtr> topics = liveTopics();
    TopicMetricsSeq result;
    result.reserve(topics.size());
    for (const TopicIPtr& topic : topics) {
        TopicMetrics m;
        if (topic->describe(m)) result.push_back(std::move(m));
    }
    return result;
}

TopicMetrics TopicManagerI::topicMetrics(const std::string& name) {
    TopicIPtr topic;
    {
        ZulUtil::Mutex::Lock sync(mutex_);
        auto p = liveTopics_.find(name);
        if (p != liveTopics_.end()) topic = p->second;
    }
    TopicMetrics m;
    // An unknown name and a topic destroyed but not yet reaped end in the same exception.
    if (!topic || !topic->describe(m)) throw NoSuchTopic(name);
    return m;
}

void TopicManagerI::reap() {
    for (auto p = liveTopics_.begin(); p != liveTopics_.end();) {
        if (!p->second->isDestroyed()) {
            ++p;
            continue;
        }
        if (traceLevels_->topicManagerLevel > 0) {
            Zul::Trace out(traceLevels_->logger, traceLevels_->topicManagerCategory);
            out << "Reaping " << escapeText(p->first);
        }
        // The store record goes first and outside the try, so a deactivated adapter does not keep
        // it from being erased.
        topics_.erase(p->first);
        try {
            topicAdapter_->remove(topicIdentity(p->first));
            topicAdapter_->removeFacet(topicIdentity(p->first), TopicSubscriptionsI::kFacet);
        } catch (const Zul::ObjectAdapterDeactivatedException&) {
            // stop has deactivated the adapter already; the servant goes
            // with the adapter.
        }
        // The map entry goes last because p->first is needed by the steps above; erase returns the
        // next entry to continue from.
        p = liveTopics_.erase(p);
    }
}

}  // namespace Corvane
