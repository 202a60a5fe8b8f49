#pragma once

#include <Zul/Proxy.h>

#include "runtime/Connection.h"
#include "runtime/Invocation.h"
#include "runtime/ObjectAdapterI.h"
#include "runtime/Reference.h"
#include "runtime/Udp.h"

namespace ZulInternal {

// A proxy's way to its object through the network: a TCP connection, or a
// datagram sender for the datagram forms. Immutable once made.
class MarshalledDelegateI : public MarshalledDelegate {
public:
    MarshalledDelegateI(ReferencePtr ref, ConnectionIPtr connection)
        : ref_(std::move(ref)), connection_(std::move(connection)) {}
    MarshalledDelegateI(ReferencePtr ref, UdpSenderPtr sender) : ref_(std::move(ref)), sender_(std::move(sender)) {}
    // A datagram sender that no proxy uses any more goes with its socket
    // (once its queue is sent). The Instance counted this delegate as a
    // user when it handed the sender out.
    ~MarshalledDelegateI() override {
        if (!sender_) return;
        sender_->removeUser();
        sender_ = nullptr;
        ref_->instance()->releaseUdpSenders();
    }

    const ReferencePtr& reference() const noexcept { return ref_; }
    const ConnectionIPtr& connection() const noexcept { return connection_; }  // null for datagrams
    const UdpSenderPtr& sender() const noexcept { return sender_; }            // null for TCP

    void flushBatch() const {
        if (connection_) connection_->flushBatch(true);
        if (sender_) sender_->flushBatch(true);
    }

private:
    ReferencePtr ref_;
    ConnectionIPtr connection_;
    UdpSenderPtr sender_;
};

// A proxy's way to a servant of an adapter of the same communicator.
class CollocatedDelegateI : public CollocatedDelegate {
public:
    CollocatedDelegateI(ReferencePtr ref, ObjectAdapterIPtr adapter)
        : ref_(std::move(ref)), adapter_(std::move(adapter)) {}

    Zul::Current makeCurrent(const std::string& operation, Zul::OperationMode mode,
                             const Zul::Context* ctx) const override {
        Zul::Current c;
        c.adapter = adapter_;
        c.id = ref_->identity();
        c.facet = ref_->facet();
        c.operation = operation;
        c.mode = mode;
        c.ctx = ctx ? *ctx : ref_->context();
        return c;
    }

    const ObjectAdapterIPtr& adapter() const noexcept { return adapter_; }

private:
    ReferencePtr ref_;
    ObjectAdapterIPtr adapter_;
};

}  // namespace ZulInternal
