#pragma once
// The response headers that keep the page from being framed, sniffed or leaking its address,
// and the page's Content-Security-Policy. The policy is computed from the page's own bytes:
// every inline <script> and <style> element and every inline event handler is allowed by its
// SHA-256 hash, so whatever the page holds keeps working and nothing else runs. Pure
// functions; the policy is computed once at start-up.

#include <string>
#include <string_view>

#include "core/http_server.h"

namespace vemora {

// The Content-Security-Policy for an HTML page whose script and styles are all inline:
// only the page's own inline code (by hash), its own origin for requests and images (data:
// images too), no plugins, no base change, no framing.
std::string pageContentSecurityPolicy(std::string_view html);

// Headers every answer carries: no content sniffing, no Referer sent onwards.
void setCommonSecurityHeaders(ResponseWriter& w);

// Headers of the page itself, on top of the common ones: its policy and no framing.
void setPageSecurityHeaders(ResponseWriter& w, const std::string& contentSecurityPolicy);

}  // namespace vemora
