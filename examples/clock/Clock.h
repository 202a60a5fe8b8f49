#pragma once

// The clock's own little interface, written by hand the way an application
// without an interface compiler writes it:
//
//     interface Clock { void tick(string time); };
//
// On the wire, tick's one argument, the time text, is encoded as the
// middleware encodes a string. ClockServant is the servant base that
// subscribers derive from; ClockPrx is what a publisher calls.

#include <Zul/Zul.h>

#include <string>

namespace Clock {

// Servant base: override tick(). It takes requests undecoded (a dynamic
// servant), decodes those for "tick" and refuses every other operation.
class ClockServant : public Zul::Blobject {
public:
    virtual void tick(const std::string& time, const Zul::Current& current) = 0;

    bool zul_invoke(const Zul::ByteSeq& inParams, Zul::ByteSeq&,
                    const Zul::Current& current) override {
        if (current.operation != "tick") {
            throw Zul::OperationNotExistException(__FILE__, __LINE__, current.id, current.facet,
                                                  current.operation);
        }
        Zul::InputStream in(nullptr, inParams);
        std::string time = in.readString();
        tick(time, current);
        return true;
    }
};

// Client side: calls tick on any object that accepts it, for instance a
// topic's publisher object, which hands the call to every subscriber.
class ClockPrx {
public:
    explicit ClockPrx(Zul::ObjectPrx target) : target_(std::move(target)) {}

    void tick(const std::string& time) const {
        Zul::OutputStream out;
        out.writeString(time);
        Zul::ByteSeq reply;
        target_->zul_invoke("tick", Zul::OperationMode::Normal, out.finished(), reply);
    }

private:
    Zul::ObjectPrx target_;
};

}  // namespace Clock
