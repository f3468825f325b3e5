#include "policy/state_url.h"

#include <gtest/gtest.h>

namespace quenby {
namespace {

TEST(StateUrl, EveryPasswordIsHiddenAndTheRestKept) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"postgresql://quenby@db.example/quenby?sslmode=verify-full",
       "postgresql://quenby@db.example/quenby?sslmode=verify-full"},
      {"postgresql://quenby:s3cret@db.example:5432/quenby", "postgresql://quenby:***@db.example:5432/quenby"},
      {"postgres://quenby:p@ss@db.example/quenby", "postgres://quenby:***@db.example/quenby"},
      {"postgresql://quenby:s3cret@db.example", "postgresql://quenby:***@db.example"},
      {"postgresql://db.example/quenby?user=q&password=s3cret&sslmode=require",
       "postgresql://db.example/quenby?user=q&password=***&sslmode=require"},
      {"postgresql://a:b@/quenby?host=/run/postgresql&password=c", "postgresql://a:***@/quenby?host=/run/postgresql&password=***"},
      {"postgresql:///quenby", "postgresql:///quenby"},
      {"host=db.example dbname=quenby password=s3cret sslmode=require",
       "host=db.example dbname=quenby password=*** sslmode=require"},
      {"password = s3cret host=db", "password = *** host=db"},
      {"host=db password='two words \\' quote' user=q", "host=db password=*** user=q"},
      {"password=trailing\\ space dbname=q", "password=*** dbname=q"},
      {"host=db dbname=quenby", "host=db dbname=quenby"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(hide_password(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace quenby
