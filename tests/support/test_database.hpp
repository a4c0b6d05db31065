#pragma once

#include <optional>
#include <string>
#include <vector>

namespace account_web::testing {

// A schema of its own in the test cluster (TEST_DATABASE_URL), holding the portal's tables
// (TEST_SCHEMA_FILE), dropped again at the end. Its blocking helpers are for arranging and checking.
class TestDatabase {
public:
    TestDatabase();
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    static bool available();  // false when no test cluster is configured

    // Connection strings that put the schema first on the search path: directly, or through another
    // host and port (a relay standing between the portal and the server).
    std::string conninfo() const;
    std::string conninfo_via(const std::string& host, std::uint16_t port) const;

    // Runs one statement with text parameters; throws on failure. Gives every row's first column.
    std::vector<std::optional<std::string>> query(const std::string& sql, const std::vector<std::string>& params = {});
    std::optional<std::string> value(const std::string& sql, const std::vector<std::string>& params = {});

    // The server's own host and port, as the test cluster's connection string names them.
    std::string server_host() const;
    std::uint16_t server_port() const;

private:
    std::string base_;
    std::string schema_;
    void* admin_ = nullptr;  // PGconn*, kept out of this header
};

}  // namespace account_web::testing
