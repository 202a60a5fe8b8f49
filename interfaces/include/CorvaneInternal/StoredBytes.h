#pragma once

// Streams over the bytes of a stored key or value, for the codecs of the
// service's persistent maps (the topic store, retention). The stream checks
// every read against the bytes (Zul::MarshalStream), so a record that ends
// early or holds a size it cannot have raises Zul::MarshalException (or a
// kind of it). A null communicator gives a stream without runtime, which
// is enough for anything but proxies. Stateless; any thread.

#include <Zul/Communicator.h>
#include <Zul/MarshalStream.h>

#include <vector>

namespace Corvane {

// A stream that reads a copy of `bytes` from their start.
Zul::MarshalStream storedReader(const std::vector<Zul::Byte>& bytes, const Zul::CommunicatorPtr& communicator);

// An empty stream to write a key or value with.
Zul::MarshalStream storedWriter(const Zul::CommunicatorPtr& communicator);

// Reads the encapsulation at the start of `bytes` with `read`, which is
// handed the stream; raises when `read` leaves bytes of it unread or reads
// past it.
template <typename Read>
void readStoredEncapsulation(const std::vector<Zul::Byte>& bytes, const Zul::CommunicatorPtr& communicator,
                             Read&& read) {
    Zul::MarshalStream is = storedReader(bytes, communicator);
    is.beginReadEncapsulation();
    read(is);
    is.endReadEncapsulation();
}

// `bytes` receives exactly one encapsulation holding what `write` writes
// to the stream it is handed; its old content goes.
template <typename Write>
void writeStoredEncapsulation(std::vector<Zul::Byte>& bytes, const Zul::CommunicatorPtr& communicator, Write&& write) {
    Zul::MarshalStream os = storedWriter(communicator);
    os.beginWriteEncapsulation();
    write(os);
    os.endWriteEncapsulation();
    bytes.swap(os.bytes());
}

}  // namespace Corvane
