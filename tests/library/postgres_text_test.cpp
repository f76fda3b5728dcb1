// The connection string of a shared library: which are refused, what messages show of
// them, and what the window keeps of one that held a secret. No server needed.
#include "library/postgres_text.h"

#include <gtest/gtest.h>

#include <string>

namespace marlowen {
namespace {

// Every setting that holds a secret is refused as a password is, and never shown.
TEST(ConnectionStringTest, SecretsAreRefusedAndNeverShown) {
  const struct {
    const char* conninfo;
    const char* refusal_part;  // empty: accepted
  } cases[] = {
      {"host=db.lan dbname=marlowen user=marlowen", ""},
      {"postgresql://marlowen@db.lan:5433/marlowen?sslmode=require", ""},
      {"host=db.lan password=s3cret", PASSWORD_REFUSED_TEXT},
      {"postgresql://marlowen:s3cret@db.lan/marlowen", PASSWORD_REFUSED_TEXT},
      {"host=db.lan sslkey=/home/u/key.pem sslpassword=s3cret", "（sslpassword）"},
      {"postgresql://db.lan/marlowen?sslpassword=s3cret", "（sslpassword）"},
      {"host='unclosed", "共享图库的地址无法识别："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conninfo);
    const std::string problem = library_url_problem(c.conninfo);
    if (*c.refusal_part == '\0') {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_NE(problem.find(c.refusal_part), std::string::npos) << problem;
    }
    EXPECT_EQ(redacted_conninfo(c.conninfo).find("s3cret"), std::string::npos);
  }
  // Only the settings that say where and as whom.
  EXPECT_EQ(redacted_conninfo("host=db.lan port=5433 dbname=m user=u sslmode=require "
                              "sslpassword=s3cret sslkey=/k options='-c geqo=off'"),
            "user=u dbname=m host=db.lan port=5433 sslmode=require");  // libpq's order
}

// What the user typed is kept, less the secrets.
TEST(ConnectionStringTest, WithoutSecretsKeepsTheRestAsTyped) {
  const struct {
    const char* typed;
    const char* kept;
  } cases[] = {
      {"host=db.lan dbname=marlowen", "host=db.lan dbname=marlowen"},
      {"  host=db.lan   password=s3cret dbname=marlowen ", "host=db.lan dbname=marlowen"},
      {"host = db.lan password = 'with \\' and space' sslpassword=x\\ y user=u",
       "host = db.lan user=u"},
      {"PASSWORD=s3cret host=db.lan", "host=db.lan"},
      {"postgresql://marlowen:s3cret@db.lan:5432/marlowen?sslpassword=x&sslmode=require",
       "postgresql://marlowen@db.lan:5432/marlowen?sslmode=require"},
      {"postgres://db.lan?password=s3cret", "postgres://db.lan"},
      {"postgresql://u:p@", "postgresql://u@"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conninfo_without_secrets(c.typed), c.kept) << c.typed;
  }
}

}  // namespace
}  // namespace marlowen
