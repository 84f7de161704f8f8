// The page's Content-Security-Policy, computed from its own bytes: each inline script, style
// and event handler is allowed by the hash the browser computes for it, and nothing else.

#include <gtest/gtest.h>

#include "app/page_security.h"

using namespace vemora;

namespace {

std::string directive(const std::string& policy, const std::string& name) {
  size_t at = policy.find(name + " ");
  if (at == std::string::npos) return "";
  at += name.size() + 1;
  return policy.substr(at, policy.find(';', at) - at);
}

}  // namespace

TEST(PageSecurityPolicy, HashesExactlyTheInlineCodeTheBrowserRuns) {
  struct Case {
    const char* name;
    std::string html;
    const char* scriptSrc;
    const char* styleSrc;
  } cases[] = {
      {"script and style", "<html><script>a()</script><style>\nb{}\n</style>",
       "'sha256-qVpDBgj7bpq5hMAcGp3AOc79J3Y1Z4HvySTwKrWDoy4='",
       "'sha256-lkYe5SAjgQT1av6fhWoNE7zxmqmfMlAULMnahGbZ8os='"},
      // The parser turns CR LF into LF before hashing; tag names have no case.
      {"line ends and case", "<SCRIPT type=\"text/javascript\">a()</SCRIPT ><Style>\r\nb{}\r</STYLE>",
       "'sha256-qVpDBgj7bpq5hMAcGp3AOc79J3Y1Z4HvySTwKrWDoy4='",
       "'sha256-lkYe5SAjgQT1av6fhWoNE7zxmqmfMlAULMnahGbZ8os='"},
      // A handler is hashed as the DOM holds its value, references decoded.
      {"event handler", "<button class=b onclick=\"go(&quot;x&quot;)\" disabled>",
       "'unsafe-hashes' 'sha256-lvqDDRHHabLt5CZkuiO+A4+IF2n5Jk22flVtezagqfY='", "'none'"},
      {"script text with a tag inside", "<script>x<y</script>",
       "'sha256-UmSyur8d19omwaVLHcSSY0O63C4KQNh4XRUrPB8cDuo='", "'none'"},
      {"the same script twice", "<script>a()</script><script>a()</script>",
       "'sha256-qVpDBgj7bpq5hMAcGp3AOc79J3Y1Z4HvySTwKrWDoy4='", "'none'"},
      {"external script and comments", "<!-- <script>a()</script> --><script src=\"/x.js\"></script>", "'none'",
       "'none'"},
      {"no code at all", "<p style=\"margin:0\">text</p>", "'none'", "'none'"},
  };
  for (const auto& c : cases) {
    std::string policy = pageContentSecurityPolicy(c.html);
    EXPECT_EQ(directive(policy, "script-src"), c.scriptSrc) << c.name << ": " << policy;
    EXPECT_EQ(directive(policy, "style-src"), c.styleSrc) << c.name << ": " << policy;
    EXPECT_EQ(directive(policy, "default-src"), "'none'") << c.name;
    EXPECT_EQ(directive(policy, "connect-src"), "'self'") << c.name;
    EXPECT_TRUE(policy.ends_with("frame-ancestors 'none'")) << c.name << ": " << policy;
  }
}
