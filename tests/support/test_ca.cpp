/*
 * Builds a throw-away certificate authority with the openssl command-line tool in a fresh
 * temporary directory and issues P-256 server certificates signed by it. issue() returns the
 * certificate and key paths as TlsFiles for StubServer. The constructor makes the directory and a
 * self-signed CA. issue() writes an extension file, a key and a signing request, then signs them.
 * The destructor deletes the directory and everything in it.
 */
#include "support/test_ca.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace account_web::testing {
namespace {

// The tool's output is discarded, and any non-zero exit status becomes an exception naming the
// command.
void run(const std::string& command) {
    if (std::system((command + " 2>/dev/null >/dev/null").c_str()) != 0)
        throw std::runtime_error("test CA: command failed: " + command);
}

std::string new_key_options() { return "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"; }

}  // namespace

TestCa::TestCa() {
    std::string pattern = (std::filesystem::temp_directory_path() / "account-web-ca-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so afterwards pattern holds the created
    // directory's path.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("test CA: cannot create a temporary directory");
    dir_ = pattern;
    ca_file_ = dir_ + "/ca.pem";
    // -nodes leaves the CA key unencrypted, so later signing needs no passphrase.
    run("openssl req -x509 " + new_key_options() + " -keyout " + dir_ + "/ca.key -out " + ca_file_ +
        " -days 2 -subj '/CN=account-web test CA' -addext 'basicConstraints=critical,CA:TRUE'"
        " -addext 'keyUsage=critical,keyCertSign,cRLSign'");
}

TestCa::~TestCa() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

TlsFiles TestCa::issue(const std::string& name, const std::vector<std::string>& alt_names) const {
    std::string base = dir_ + "/" + name;
    std::string sans;
    for (const auto& alt : alt_names) sans += (sans.empty() ? "" : ",") + alt;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before openssl reads it.
    std::ofstream(base + ".ext") << "subjectAltName=" << sans
                                 << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    run("openssl req -new " + new_key_options() + " -keyout " + base + ".key -out " + base + ".csr -subj '/CN=" + name +
        "'");
    // The serial file lives in the CA directory, so several certificates from one TestCa get
    // distinct serial numbers.
    run("openssl x509 -req -in " + base + ".csr -CA " + ca_file_ + " -CAkey " + dir_ + "/ca.key -CAcreateserial" +
        " -CAserial " + dir_ + "/ca.srl -days 2 -extfile " + base + ".ext -out " + base + ".pem");
    return TlsFiles{base + ".pem", base + ".key"};
}

}  // namespace account_web::testing
