#pragma once

#include <Corvane/Retention.h>
#include <CorvaneInternal/TopicStore.h>
#include <Durolith/Map.h>
#include <Zul/Communicator.h>

#include <cstdint>
#include <string>

#include "Event.h"

namespace Corvane {

// The two maps that keep retention in the service's environment, beside
// the topic store (whose records they leave as they are):
//
// database "retention": topic name -> the topic's RetentionSetting.
//   key   = the topic name written as one string (as in the topic store);
//   value = one encapsulation: events, seconds, bytes as 64-bit integers,
//           durable as a bool.
//
// database "retained": (topic name, sequence number) -> one retained event
// of a durable topic.
//   key   = the topic name written as one string, then the sequence number
//           as 8 bytes, most significant first, so that a topic's records
//           are adjacent and in publish order;
//   value = one encapsulation: publish time (ms since 1970, 64 bits), the
//           forwarded flag (bool), cost (32 bits), operation (string), mode
//           (byte), context (size, then key and value strings), in-parameters
//           (byte sequence).
inline constexpr const char* kRetentionDatabase = "retention";
inline constexpr const char* kRetainedDatabase = "retained";

struct RetentionSettingCodec {
    static void write(const RetentionSetting& setting, Durolith::Value& bytes,
                      const Zul::CommunicatorPtr& communicator);
    // Raises Zul::MarshalException (or a kind of it) for bytes that do not
    // decode.
    static void read(RetentionSetting& setting, const Durolith::Value& bytes, const Zul::CommunicatorPtr& communicator);
};

using RetentionSettingStore = Durolith::Map<std::string, RetentionSetting, TopicStoreKeyCodec, RetentionSettingCodec>;

struct RetainedKey {
    std::string topic;
    std::uint64_t seq = 0;
};

struct RetainedRecord {
    std::int64_t timeMs = 0;
    EventPtr event;  // never null once read
};

struct RetainedKeyCodec {
    static void write(const RetainedKey& key, Durolith::Key& bytes, const Zul::CommunicatorPtr& communicator);
    // Raises Zul::MarshalException for bytes that do not decode.
    static void read(RetainedKey& key, const Durolith::Key& bytes, const Zul::CommunicatorPtr& communicator);
};

struct RetainedRecordCodec {
    static void write(const RetainedRecord& record, Durolith::Value& bytes, const Zul::CommunicatorPtr& communicator);
    // Raises Zul::MarshalException (or a kind of it) for bytes that do not
    // decode; sizes are checked against the bytes before anything is made.
    static void read(RetainedRecord& record, const Durolith::Value& bytes, const Zul::CommunicatorPtr& communicator);
};

using RetainedStore = Durolith::Map<RetainedKey, RetainedRecord, RetainedKeyCodec, RetainedRecordCodec>;

}  // namespace Corvane
