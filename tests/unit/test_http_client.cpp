#include <gtest/gtest.h>

#include "core/http_client.h"

using namespace vemora;

// A redirect is followed only when scheme, host and port stay those of the request.
TEST(RedirectKeepsOrigin, SameSchemeHostAndPortOnly) {
  const struct {
    const char* from;
    const char* location;
    bool keeps;
  } cases[] = {
      {"http://127.0.0.1:8081/dist/api/x", "/dist/api/y?moved=1", true},
      {"http://127.0.0.1:8081/dist/api/x", "y", true},
      {"http://127.0.0.1:8081/dist/api/x", "//127.0.0.1:8081/z", true},
      {"http://Dist.Example:8081/a", "http://dist.example:8081/b", true},
      {"https://dist.example/a", "https://dist.example:443/b", true},
      {"http://dist.example:80/a", "http://DIST.EXAMPLE/b", true},
      {"http://127.0.0.1:8081/a", "http://127.0.0.1:8082/a", false},
      {"http://127.0.0.1:8081/a", "//127.0.0.1:8082/a", false},
      {"http://127.0.0.1:8081/a", "http://localhost:8081/a", false},
      {"http://dist.example/a", "https://dist.example/a", false},
      {"https://dist.example/a", "http://dist.example:443/a", false},
      {"http://dist.example/a", "http://dist.example.evil/a", false},
      {"http://dist.example/a", "http://user@evil.example/a", false},
      {"http://dist.example/a", "ftp://dist.example/a", false},
      {"http://dist.example/a", "http://[bad", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redirectKeepsOrigin(c.from, c.location), c.keeps) << c.from << " -> " << c.location;
  }
}
