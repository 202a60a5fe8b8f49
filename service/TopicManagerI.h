#pragma once

#include <Corvane/Corvane.h>
#include <Corvane/Metrics.h>
#include <CorvaneInternal/TopicStore.h>
#include <Zul/Communicator.h>
#include <Zul/ObjectAdapter.h>
#include <ZulUtil/Handle.h>
#include <ZulUtil/Mutex.h>

#include <map>
#include <string>
#include <vector>

#include "Flusher.h"
#include "SubscriberFactory.h"
#include "TopicI.h"
#include "TraceLevels.h"

namespace Corvane {

// The servant of the topic manager: creates, finds and lists topics, owns
// the live topics, the topic store, the flusher and the subscriber factory,
// and restores every stored topic (with its links) when it is made. A
// destroyed topic is reaped at the start of the next locked operation.
// Made by ServiceI and registered on the topic adapter.
//
// Threads: the topic adapter's dispatch threads and the host's thread
// (construction, shutdown, destruction). The manager's lock (mutex_, not
// recursive) is held for the whole of createTopic, retrieveTopic,
// retrieveAllTopics and shutdown; it comes before every topic's lock, and
// no topic's lock is taken under it (reaping reads each topic's lock-free
// destroyed flag).
class TopicManagerI : public TopicManager {
public:
    // Opens the store (creating the database), starts the flusher and
    // restores the stored topics; a record that cannot be restored is
    // logged as an error and skipped. Raises what opening the store raises;
    // the flush thread is stopped again then.
    TopicManagerI(const Zul::CommunicatorPtr& communicator, const Zul::ObjectAdapterPtr& topicAdapter,
                  const Zul::ObjectAdapterPtr& publishAdapter, const TraceLevelsPtr& traceLevels,
                  const std::string& envName, const std::string& dbName, const AccessControlPtr& access = nullptr);
    // Stops the flush thread and the retention writer (which first writes
    // what is queued) and waits for them.
    ~TopicManagerI() override;

    TopicPrx createTopic(const std::string& name, const Zul::Current& current) override;
    TopicPrx retrieveTopic(const std::string& name, const Zul::Current& current) override;
    TopicDict retrieveAllTopics(const Zul::Current& current) override;
    Zul::ChecksumDict getInterfaceChecksums(const Zul::Current& current) const override;

    // Reaps destroyed topics; called by the service's stop.
    void shutdown();

    // The metrics of every live topic, ascending by name. Holds the
    // manager's lock only to copy the list of topics, then describes each
    // without it (TopicI::describe).
    TopicMetricsSeq topicMetrics();
    // One topic's metrics; raises NoSuchTopic.
    TopicMetrics topicMetrics(const std::string& name);

    // The live topic `name`; raises NoSuchTopic. Holds the manager's lock
    // only to look it up.
    TopicIPtr findTopic(const std::string& name);
    // What every live topic that retains holds, ascending by name.
    RetentionStateSeq retentionStates();

private:
    void reap() ZULUTIL_REQUIRES(mutex_);
    // Raises Zul::UnknownLocalException, naming the fault, for a name that
    // no topic can be served under.
    static void checkTopicName(const std::string& name);
    // Restores the topic of one stored record; logs an error naming the
    // record and goes on when it cannot.
    void restoreTopic(const TopicStore::iterator& record) ZULUTIL_REQUIRES(mutex_);
    void instantiateTopic(const std::string& name, const LinkEntryDict& links, bool create) ZULUTIL_REQUIRES(mutex_);
    // Gives the restored topics their stored retention settings and the
    // events of the durable ones; drops the records of topics that are
    // gone or no longer retain durably. A record that does not decode is
    // logged and dropped.
    void restoreRetention() ZULUTIL_REQUIRES(mutex_);
    // The live topics, copied under the manager's lock.
    std::vector<TopicIPtr> liveTopics() ZULUTIL_EXCLUDES(mutex_);
    TopicPrx topicProxy(const std::string& name) const;

    const Zul::CommunicatorPtr communicator_;
    const Zul::ObjectAdapterPtr topicAdapter_;
    const Zul::ObjectAdapterPtr publishAdapter_;
    const TraceLevelsPtr traceLevels_;
    const AccessControlPtr access_;  // null: every client may do everything
    ZulUtil::Mutex mutex_;
    std::map<std::string, TopicIPtr> liveTopics_ ZULUTIL_GUARDED_BY(mutex_);
    FlusherPtr flusher_;
    SubscriberFactoryPtr factory_;
    RetentionWriterPtr writer_;
    const std::string envName_;
    const std::string dbName_;
    Durolith::ConnectionPtr connection_;
    TopicStore topics_ ZULUTIL_GUARDED_BY(mutex_);
};
using TopicManagerIPtr = ZulUtil::Handle<TopicManagerI>;

}  // namespace Corvane
