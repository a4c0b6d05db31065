#pragma once

#include <string>
#include <vector>

#include "support/stub_server.hpp"

namespace account_web::testing {

// A throw-away certificate authority in a temporary directory, made with the openssl tool at test time,
// issuing server certificates for loopback TLS peers. The directory goes with the object.
class TestCa {
public:
    TestCa();
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::string& ca_file() const { return ca_file_; }  // PEM, for HttpClientOptions::extra_ca_file

    // A certificate and key for `name`, valid for the given subject alternative names ("DNS:localhost",
    // "IP:127.0.0.1").
    TlsFiles issue(const std::string& name, const std::vector<std::string>& alt_names) const;

private:
    std::string dir_;
    std::string ca_file_;
};

}  // namespace account_web::testing
