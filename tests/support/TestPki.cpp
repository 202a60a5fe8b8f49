/*
 * Runs a shell script that writes the certificates into the object's temporary folder, passing
 * each name as its own quoted argument.
 */
#include "support/TestPki.h"

#include <cstdlib>
#include <stdexcept>

namespace CorvaneTestSupport {

TestPki::TestPki(const std::vector<std::string>& names) : dir_("corvane-pki") {
    std::string command = std::string("sh '") + CORVANE_TEST_PKI_SCRIPT + "' '" + dir_.path().string() + "'";
    for (const auto& n : names) command += " '" + n + "'";
    // Only standard output is dropped; the script's error messages still appear.
    command += " >/dev/null";
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("cannot make the test certificates (" + command + "); is openssl installed?");
    }
}

}  // namespace CorvaneTestSupport
