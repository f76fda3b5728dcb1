#include "support/postgres_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace marlowen::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

struct ConnectionCloser {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, ConnectionCloser>;

// The first value of the first row `sql` gives on `connection`, or what went wrong.
std::string first_value(PGconn* connection, const std::string& sql) {
  PGresult* result = PQexec(connection, sql.c_str());
  const std::string value = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0
                                ? PQgetvalue(result, 0, 0)
                                : std::string("failed: ") + PQerrorMessage(connection);
  PQclear(result);
  return value;
}

TEST(PostgresServerTest, ServesItsSocketAloneUntilKilledAndLeavesNothingBehind) {
  std::filesystem::path folder;
  {
    PostgresServer server;
    folder = server.folder();
    // A name that needs quoting both as an SQL identifier and in a connection string.
    const std::string database = "marlowen's \"pictures\" \\ 1";
    server.create_database(database);
    server.execute(database,
                   "CREATE TABLE pictures (path text); "
                   "INSERT INTO pictures VALUES ('猫/1.png')");

    const Connection connection(PQconnectdb(server.connection_string(database).c_str()));
    ASSERT_EQ(PQstatus(connection.get()), CONNECTION_OK) << PQerrorMessage(connection.get());
    EXPECT_EQ(first_value(connection.get(), "SELECT path FROM pictures"), "猫/1.png");
    EXPECT_EQ(first_value(connection.get(), "SHOW server_encoding"), "UTF8");
    EXPECT_EQ(first_value(connection.get(), "SHOW listen_addresses"), "");
    EXPECT_THAT([&] { server.execute(database, "SELECT * FROM no_such_table"); },
                ThrowsMessage<std::runtime_error>(HasSubstr("\"no_such_table\" does not exist")));

    server.kill_server();
    const Connection refused(PQconnectdb(server.connection_string(database).c_str()));
    EXPECT_NE(PQstatus(refused.get()), CONNECTION_OK);
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace marlowen::testing
