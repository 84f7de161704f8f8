#include "app/page_security.h"

#include <cctype>
#include <vector>

#include <openssl/evp.h>

#include "core/text.h"

namespace vemora {
namespace {

// The inline code of a page, as the browser hashes it.
struct inlineCode {
  std::vector<std::string> elements;  // bodies of <script> elements without src
  std::vector<std::string> styles;    // bodies of <style> elements
  std::vector<std::string> handlers;  // values of on… attributes
};

bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Where `needle` (lower-case ASCII) starts at or after `from`, compared without ASCII case.
size_t findNoCase(std::string_view text, std::string_view needle, size_t from) {
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (toLowerASCII(text.substr(i, needle.size())) == needle) return i;
  }
  return std::string_view::npos;
}

// The HTML parser turns every CR LF and lone CR into LF before the browser hashes anything.
std::string normalizeNewlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
    } else {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }
  return out;
}

// An attribute value as the DOM holds it: the character references an event handler may use.
std::string decodeReferences(std::string_view value) {
  static const std::pair<std::string_view, char> named[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&#39;", '\''}};
  std::string out;
  for (size_t i = 0; i < value.size();) {
    bool replaced = false;
    for (const auto& [ref, c] : named) {
      if (value.substr(i, ref.size()) == ref) {
        out.push_back(c);
        i += ref.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(value[i++]);
  }
  return out;
}

struct attribute {
  std::string name;  // lower case
  std::string value;
};

// Reads the attributes of a start tag from just after its name; `i` ends after its '>'.
std::vector<attribute> readAttributes(std::string_view html, size_t& i) {
  std::vector<attribute> attrs;
  while (i < html.size() && html[i] != '>') {
    if (isSpace(html[i]) || html[i] == '/') {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < html.size() && !isSpace(html[i]) && html[i] != '=' && html[i] != '>' && html[i] != '/') ++i;
    attribute a{toLowerASCII(html.substr(start, i - start)), ""};
    while (i < html.size() && isSpace(html[i])) ++i;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && isSpace(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        size_t close = html.find(html[i], i + 1);
        if (close == std::string_view::npos) close = html.size();
        a.value = html.substr(i + 1, close - i - 1);
        i = std::min(close + 1, html.size());
      } else {
        start = i;
        while (i < html.size() && !isSpace(html[i]) && html[i] != '>') ++i;
        a.value = html.substr(start, i - start);
      }
    }
    if (a.name.empty()) ++i;  // a stray character that starts no name
    attrs.push_back(std::move(a));
  }
  if (i < html.size()) ++i;
  return attrs;
}

inlineCode findInlineCode(std::string_view html) {
  inlineCode code;
  size_t i = 0;
  while (i < html.size()) {
    if (html.substr(i, 4) == "<!--") {
      size_t end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    if (html[i] != '<' || i + 1 >= html.size() || !std::isalpha(static_cast<unsigned char>(html[i + 1]))) {
      ++i;
      continue;
    }
    size_t nameStart = ++i;
    while (i < html.size() && isNameChar(html[i])) ++i;
    std::string tag = toLowerASCII(html.substr(nameStart, i - nameStart));
    bool external = false;
    for (auto& a : readAttributes(html, i)) {
      if (a.name == "src") external = true;
      if (a.name.size() > 2 && a.name.starts_with("on")) code.handlers.push_back(decodeReferences(a.value));
    }
    if (tag != "script" && tag != "style") continue;
    // Script and style bodies are raw text up to their end tag.
    size_t end = findNoCase(html, "</" + tag, i);
    if (end == std::string_view::npos) end = html.size();
    std::string body(html.substr(i, end - i));
    if (tag == "style") code.styles.push_back(std::move(body));
    else if (!external) code.elements.push_back(std::move(body));
    i = end;
  }
  return code;
}

std::string sha256Source(std::string_view text) {
  std::string normalized = normalizeNewlines(text);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(normalized.data(), normalized.size(), digest, &len, EVP_sha256(), nullptr);
  std::string encoded(4 * ((len + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(len));
  encoded.resize(static_cast<size_t>(written));
  return "'sha256-" + encoded + "'";
}

std::string hashSources(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    std::string source = sha256Source(t);
    if (out.find(source) == std::string::npos) out += " " + source;
  }
  return out;
}

}  // namespace

std::string pageContentSecurityPolicy(std::string_view html) {
  inlineCode code = findInlineCode(html);
  std::string scripts = hashSources(code.elements);
  // An event handler attribute runs only when its hash is listed under 'unsafe-hashes'.
  if (!code.handlers.empty()) scripts += " 'unsafe-hashes'" + hashSources(code.handlers);
  std::string styles = hashSources(code.styles);
  // Style attributes cannot run code; they are allowed as they come.
  return "default-src 'none'; script-src" + (scripts.empty() ? std::string(" 'none'") : scripts) +
         "; style-src" + (styles.empty() ? std::string(" 'none'") : styles) +
         "; style-src-attr 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; base-uri 'none'; "
         "form-action 'self'; frame-ancestors 'none'";
}

void setCommonSecurityHeaders(ResponseWriter& w) {
  for (const auto& [name, value] : kEveryAnswerHeaders) w.setHeader(name, std::string(value));
}

void setPageSecurityHeaders(ResponseWriter& w, const std::string& contentSecurityPolicy) {
  w.setHeader("Content-Security-Policy", contentSecurityPolicy);
  w.setHeader("X-Frame-Options", "DENY");
}

}  // namespace vemora
