#pragma once

#include <string>
#include <vector>

#include "support/TempDir.h"

namespace CorvaneTestSupport {

// A private certificate authority and certificates made for one test with
// tests/support/make-test-pki.sh (the openssl command line), in a temporary
// folder removed with the object. Besides one certificate per name
// (subject "CN=<name>,O=Corvane Test", valid for localhost, 127.0.0.1 and
// ::1) there are "expired" (CN=expired, expired in 2020) and "rogue"
// (CN=admin, signed by another CA, "other-ca.pem").
class TestPki {
public:
    // Raises std::runtime_error when the certificates cannot be made.
    explicit TestPki(const std::vector<std::string>& names = {"server", "client"});

    std::string ca() const { return file("ca.pem"); }
    std::string otherCa() const { return file("other-ca.pem"); }
    std::string cert(const std::string& name) const { return file(name + ".pem"); }
    std::string key(const std::string& name) const { return file(name + ".key"); }
    std::string file(const std::string& name) const { return (dir_.path() / name).string(); }
    // The subject of `name`'s certificate as the runtime reports it.
    static std::string subject(const std::string& name) { return "CN=" + name + ",O=Corvane Test"; }

private:
    TempDir dir_;
};

}  // namespace CorvaneTestSupport
