/*
 * Turns retention settings, event keys and event records into the bytes of the two maps and back.
 * The values are written bare, with no field names, so each read must take the same fields in the
 * same order and types as its write. Settings and records sit in an encapsulation; a key does not,
 * since its bytes decide where the record is placed.
 */
#include "RetentionStore.h"

#include <CorvaneInternal/StoredBytes.h>
#include <Zul/LocalException.h>
#include <Zul/MarshalStream.h>

namespace Corvane {

namespace {

constexpr std::size_t kSeqBytes = 8;

}  // namespace

void RetentionSettingCodec::write(const RetentionSetting& setting, Durolith::Value& bytes,
                                  const Zul::CommunicatorPtr& communicator) {
    writeStoredEncapsulation(bytes, communicator, [&](Zul::MarshalStream& os) {
        os.write(setting.events);
        os.write(setting.seconds);
        os.write(setting.bytes);
        os.write(setting.durable);
    });
}

void RetentionSettingCodec::read(RetentionSetting& setting, const Durolith::Value& bytes,
                                 const Zul::CommunicatorPtr& communicator) {
    readStoredEncapsulation(bytes, communicator, [&](Zul::MarshalStream& is) {
        is.read(setting.events);
        is.read(setting.seconds);
        is.read(setting.bytes);
        is.read(setting.durable);
    });
}

void RetainedKeyCodec::write(const RetainedKey& key, Durolith::Key& bytes, const Zul::CommunicatorPtr& communicator) {
    Zul::MarshalStream os = storedWriter(communicator);
    os.write(key.topic);
    Zul::Byte seq[kSeqBytes];
    for (std::size_t i = 0; i < kSeqBytes; ++i) {
        // The highest byte goes first: 258 becomes six zero bytes, then 1, then 2. With the lowest
        // first, 256 would sort before 1 and a topic's events would lose their publish order.
        seq[i] = static_cast<Zul::Byte>(key.seq >> (8 * (kSeqBytes - 1 - i)));
    }
    os.writeRaw(seq, kSeqBytes);
    bytes.swap(os.bytes());
}

void RetainedKeyCodec::read(RetainedKey& key, const Durolith::Key& bytes, const Zul::CommunicatorPtr& communicator) {
    Zul::MarshalStream is = storedReader(bytes, communicator);
    is.read(key.topic);
    // Checked for equality, so both a cut-off key and one with trailing bytes are refused before
    // the number is read.
    if (is.remaining() != kSeqBytes) {
        throw Zul::MarshalException(
            __FILE__, __LINE__,
            "a retained event's key has " + std::to_string(is.remaining()) + " bytes after the topic name, not 8");
    }
    const Zul::Byte* seq = is.readRaw(kSeqBytes);
    key.seq = 0;
    // Undoes the shifts of write: the final bytes 1 and 2 give (1 << 8) | 2 = 258.
    for (std::size_t i = 0; i < kSeqBytes; ++i) key.seq = (key.seq << 8) | seq[i];
}

void RetainedRecordCodec::write(const RetainedRecord& record, Durolith::Value& bytes,
                                const Zul::CommunicatorPtr& communicator) {
    // The event is dereferenced unchecked, so callers must not pass a record without one.
    const Event& event = *record.event;
    writeStoredEncapsulation(bytes, communicator, [&](Zul::MarshalStream& os) {
        os.write(record.timeMs);
        os.write(event.forwarded);
        os.write(event.cost);
        os.write(event.op);
        os.write(event.mode);
        os.write(event.context);
        os.writeSize(event.data().size());
        os.writeRaw(event.data().data(), event.data().size());
    });
}

void RetainedRecordCodec::read(RetainedRecord& record, const Durolith::Value& bytes,
                               const Zul::CommunicatorPtr& communicator) {
    Zul::MarshalStream is = storedReader(bytes, communicator);
    is.beginReadEncapsulation();
    bool forwarded = false;
    std::int32_t cost = 0;
    std::string op;
    Zul::OperationMode mode = Zul::OperationMode::Normal;
    Zul::Context context;
    is.read(record.timeMs);
    is.read(forwarded);
    is.read(cost);
    is.read(op);
    is.read(mode);
    is.read(context);
    const std::size_t size = is.readCheckedSize(1);
    const Zul::Byte* data = is.readRaw(size);
    // A view that owns no bytes, so the event has to be made while the stream and the stored value
    // still exist.
    const std::span<const Zul::Byte> params(data, size);
    is.endReadEncapsulation();
    // Reached only when everything has decoded: a failure above leaves record.event as it was,
    // though timeMs may already be overwritten.
    record.event = Event::create(forwarded, cost, std::move(op), mode, params, std::move(context));
}

}  // namespace Corvane
