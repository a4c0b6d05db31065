/*
 * Gives each test its own PostgreSQL schema, through libpq, in the cluster named by
 * TEST_DATABASE_URL. The constructor opens one admin connection whose connection string puts a
 * random schema name first on the search path, creates that schema and runs the TEST_SCHEMA_FILE
 * script into it. query() and value() reuse that connection synchronously, and the destructor
 * drops the schema with its contents. server_host() and server_port() read the base connection
 * string, so that a relay can stand between the portal and the server.
 */
#include "support/test_database.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

namespace account_web::testing {
namespace {

// admin_ is stored as void* so the header needs no libpq include; this cast recovers the
// connection.
PGconn* connection(void* handle) { return static_cast<PGconn*>(handle); }

// An unset variable reads as empty, which available() takes to mean no cluster is configured.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string unique_schema_name() {
    std::random_device seed;
    // Joins the process id with a random number below one million, e.g. test_4242_73019, so tests
    // in parallel processes or in one process are unlikely to clash.
    return "test_" + std::to_string(::getpid()) + "_" + std::to_string(seed() % 1000000);
}

// Reads one keyword of a libpq connection string.
std::string conninfo_value(const std::string& conninfo, const char* keyword) {
    char* error = nullptr;
    // PQconninfoParse takes both key=value strings and URIs. On a parse error it returns null and
    // sets error, which is freed, and the result is empty.
    std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(PQconninfoParse(conninfo.c_str(), &error),
                                                                         &PQconninfoFree);
    if (error) PQfreemem(error);
    if (!options) return {};
    // The option array ends at a null keyword, and a keyword without a value also gives an empty
    // string.
    for (auto* option = options.get(); option->keyword; ++option)
        if (std::string_view(option->keyword) == keyword && option->val) return option->val;
    return {};
}

}  // namespace

bool TestDatabase::available() { return !environment("TEST_DATABASE_URL").empty(); }

TestDatabase::TestDatabase() : base_(environment("TEST_DATABASE_URL")), schema_(unique_schema_name()) {
    if (base_.empty()) throw std::runtime_error("TEST_DATABASE_URL is not set (run the tests with scripts/test)");
    // Connects with conninfo(), so the search path already names the schema created next.
    // PostgreSQL skips a search path entry that does not exist yet and uses it once it has been
    // created.
    admin_ = PQconnectdb(conninfo().c_str());
    if (PQstatus(connection(admin_)) != CONNECTION_OK)
        throw std::runtime_error(std::string("test database: ") + PQerrorMessage(connection(admin_)));
    query("CREATE SCHEMA " + schema_);
    auto schema_file = environment("TEST_SCHEMA_FILE");
    // PQexec, unlike PQexecParams, runs a script of several statements; the status checked is that
    // of the last statement. Unqualified tables in the script land in the new schema.
    PGresult* loaded = PQexec(connection(admin_), read_file(schema_file).c_str());
    bool ok = PQresultStatus(loaded) == PGRES_COMMAND_OK;
    PQclear(loaded);
    if (!ok) throw std::runtime_error("loading " + schema_file + ": " + PQerrorMessage(connection(admin_)));
}

TestDatabase::~TestDatabase() {
    // CASCADE removes everything the schema file created, and the result of the drop is not
    // checked.
    PGresult* dropped = PQexec(connection(admin_), ("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE").c_str());
    PQclear(dropped);
    PQfinish(connection(admin_));
}

std::string TestDatabase::conninfo() const { return base_ + " options='-csearch_path=" + schema_ + "'"; }

std::string TestDatabase::conninfo_via(const std::string& host, std::uint16_t port) const {
    // Later keywords win in a libpq connection string.
    return conninfo() + " host=" + host + " hostaddr=" + host + " port=" + std::to_string(port);
}

std::string TestDatabase::server_host() const {
    auto host = conninfo_value(base_, "host");
    // Falls back to localhost when the base string names no host.
    return host.empty() ? "localhost" : host;
}

std::uint16_t TestDatabase::server_port() const {
    auto port = conninfo_value(base_, "port");
    // 5432 is libpq's default port, and a non-numeric port makes stoi throw.
    return static_cast<std::uint16_t>(port.empty() ? 5432 : std::stoi(port));
}

std::vector<std::optional<std::string>> TestDatabase::query(const std::string& sql,
                                                            const std::vector<std::string>& params) {
    std::vector<const char*> values;
    for (auto& param : params) values.push_back(param.c_str());
    // Parameters are sent as text with types left to the server (null type array), and results
    // come back as text (format 0).
    std::unique_ptr<PGresult, decltype(&PQclear)> result(
        PQexecParams(connection(admin_), sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                     nullptr, 0),
        &PQclear);
    auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw std::runtime_error(sql + ": " + PQresultErrorMessage(result.get()));
    std::vector<std::optional<std::string>> rows;
    // Only column 0 of each row is kept. SQL NULL becomes nullopt, and a statement that returns no
    // rows gives an empty vector.
    for (int row = 0; row < PQntuples(result.get()); ++row)
        rows.push_back(PQgetisnull(result.get(), row, 0)
                           ? std::nullopt
                           : std::optional<std::string>(PQgetvalue(result.get(), row, 0)));
    return rows;
}

std::optional<std::string> TestDatabase::value(const std::string& sql, const std::vector<std::string>& params) {
    auto rows = query(sql, params);
    // Unlike query(), an empty result is an error here, while a NULL in the first row comes back
    // as nullopt.
    if (rows.empty()) throw std::runtime_error(sql + ": no row");
    return rows.front();
}

}  // namespace account_web::testing
