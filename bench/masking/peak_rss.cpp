// Masks an 8 MiB outside text once, for run.sh to read the process's peak memory.
// argv[1]: "plain" (no escape), "percent" (one "%41") or "deep" ("%252525252541", six layers);
// argv[2]: "excerpt" (a 200-byte excerpt, as the ERP client quotes an answer) or "mask".
#include <cstdio>
#include <string>
#include <vector>

#include "core/text.h"

int main(int argc, char** argv) {
  std::string kase = argc > 1 ? argv[1] : "plain";
  std::string fn = argc > 2 ? argv[2] : "excerpt";
  std::string body(8u << 20, 'a');
  if (kase == "percent") body.replace(1000, 3, "%41");
  if (kase == "deep") body.replace(1000, 13, "%252525252541");
  std::vector<std::string> keys{"s3cr3t/K3y+42"};
  size_t n = 0;
  if (fn == "excerpt") n = vemora::outsideTextExcerpt(body, 200, keys).text.size();
  else n = vemora::maskSecrets(body, keys).size();
  std::printf("%zu\n", n);
}
