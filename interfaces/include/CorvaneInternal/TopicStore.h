#pragma once

// The persistent map that keeps the topic store records (generated from
// interfaces/TopicStore.zdl into <CorvaneInternal/TopicStoreRecords.h>):
// for each topic name, the topic's outgoing links.
//
// Stored encodings (the middleware's stream encoding, docs/encoding.md):
//   key   = the topic name written as one string, nothing else;
//   value = one encapsulation holding the entry count as a size, then per
//           entry in ascending key order: the key string, linkPrx as a
//           proxy, cost as a 32-bit integer, topic as a proxy.
// docs/interfaces.md has an example of the bytes.

#include <CorvaneInternal/TopicStoreRecords.h>
#include <Durolith/Map.h>
#include <Zul/Communicator.h>

#include <string>

namespace Corvane {

// The key codec of TopicStore. Stateless; callable from any thread. A null
// communicator gives a stream without runtime, which is enough for keys.
struct TopicStoreKeyCodec {
    // `bytes` receives exactly the encoding of `name`; its old content goes.
    static void write(const std::string& name, Durolith::Key& bytes, const Zul::CommunicatorPtr& communicator);
    // Reads one string from the start of `bytes`; bytes after it are not
    // looked at. Raises Zul::MarshalException (or a kind of it) when the
    // bytes end early.
    static void read(std::string& name, const Durolith::Key& bytes, const Zul::CommunicatorPtr& communicator);
};

// The value codec of TopicStore. Stateless; callable from any thread. The
// communicator's runtime is needed to read and write proxies.
struct TopicStoreValueCodec {
    // `bytes` receives exactly the encapsulation; its old content goes.
    static void write(const LinkEntryDict& links, Durolith::Value& bytes, const Zul::CommunicatorPtr& communicator);
    // Reads the encapsulation into `links` (replacing its content). Stored
    // proxies are not tested against their objects. A key stored twice
    // keeps the fields of its later occurrence. Raises Zul::MarshalException
    // (or a kind of it) for bytes that end early or do not decode.
    static void read(LinkEntryDict& links, const Durolith::Value& bytes, const Zul::CommunicatorPtr& communicator);
};

// Topic name to the topic's links, in database "topics" of the service's
// environment. Every topic has one record; one without links stores an
// empty dictionary.
using TopicStore = Durolith::Map<std::string, LinkEntryDict, TopicStoreKeyCodec, TopicStoreValueCodec>;

}  // namespace Corvane
