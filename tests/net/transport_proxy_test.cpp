// Proxy selection from settings and from the environment.

#include <gtest/gtest.h>

#include <cstdlib>

#include "net/transport.h"

namespace {

using hls::net::ProxyForURL;
using hls::net::ProxySettings;
using hls::net::URL;

// Rows are filled by position, so a row that sets cgi must also spell out bypassLoopback before
// it; the other rows rely on the defaults.
struct ProxyCase {
  const char* httpProxy;
  const char* httpsProxy;
  const char* noProxy;
  const char* url;
  const char* want;  // proxy URL, "" for direct, "error: ..." for an error
  bool bypassLoopback = true;
  bool cgi = false;
};

TEST(ProxyForURL, ChoosesProxyByScheme_NoProxyAndLoopback) {
  const ProxyCase cases[] = {
      {"proxy:3128", "", "", "http://example.com/a", "http://proxy:3128"},
      {"http://proxy:3128", "", "", "https://example.com/a", ""},
      {"", "http://p:8080", "", "https://example.com/a", "http://p:8080"},
      {"", "http://p:8080", "", "http://example.com/a", ""},
      {"http://u:pw@p:8080", "", "", "http://example.com/", "http://u:pw@p:8080"},
      // Domain entries match the domain and its subdomains.
      {"p:1", "", "example.com", "http://example.com/", ""},
      {"p:1", "", "example.com", "http://a.b.example.com/", ""},
      {"p:1", "", "example.com", "http://notexample.com/", "http://p:1"},
      {"p:1", "", "EXAMPLE.com", "http://Example.COM/", ""},
      // A leading dot or "*." limits the entry to subdomains.
      {"p:1", "", ".example.com", "http://example.com/", "http://p:1"},
      {"p:1", "", ".example.com", "http://a.example.com/", ""},
      {"p:1", "", "*.example.com", "http://example.com/", "http://p:1"},
      {"p:1", "", "*.example.com", "http://a.example.com/", ""},
      // Ports: an entry with a port matches that port only; URLs without
      // one use the scheme's default.
      {"p:1", "", "example.com:8080", "http://example.com:8080/", ""},
      {"p:1", "", "example.com:8080", "http://example.com/", "http://p:1"},
      {"p:1", "", "example.com:80", "http://example.com/", ""},
      // Addresses and CIDR blocks.
      {"p:1", "", "10.0.0.0/8", "http://10.1.2.3/", ""},
      {"p:1", "", "10.0.0.0/8", "http://11.1.2.3/", "http://p:1"},
      {"p:1", "", "192.168.1.1", "http://192.168.1.1:8000/", ""},
      {"p:1", "", "192.168.1.1", "http://192.168.1.2/", "http://p:1"},
      {"p:1", "", "2001:db8::/32", "http://[2001:db8::5]/", ""},
      {"p:1", "", "2001:db8::/32", "http://[2001:db9::5]/", "http://p:1"},
      {"p:1", "", "10.0.0.0/12", "http://10.15.255.1/", ""},
      {"p:1", "", "10.0.0.0/12", "http://10.16.0.1/", "http://p:1"},
      {"p:1", "", "10.1.2.3/0", "http://8.8.8.8/", ""},
      {"p:1", "", "10.0.0.0/8", "http://[::ffff:10.1.2.3]/", ""},
      {"p:1", "", "10.0.0.0/33,10.0.0.0/x", "http://10.1.2.3/", "http://p:1"},
      {"p:1", "", "2001:db8::1", "http://[2001:db8::1]:81/", ""},
      {"p:1", "", " a.com , b.com ", "http://b.com/", ""},
      {"p:1", "", ",,", "http://b.com/", "http://p:1"},
      {"p:1", "", "*", "http://anything/", ""},
      {"p:1", "", "a.com,*", "http://anything/", ""},
      // Loopback goes direct unless told otherwise.
      {"p:1", "", "", "http://localhost:8080/", ""},
      {"p:1", "", "", "http://127.0.0.1/", ""},
      {"p:1", "", "", "http://127.9.9.9/", ""},
      {"p:1", "", "", "http://[::1]/", ""},
      {"p:1", "", "", "http://127.0.0.1/", "http://p:1", false},
      // Unusable settings.
      {"socks5://p:1080", "", "", "http://example.com/", "error: unsupported proxy scheme \"socks5\""},
      {"http://p:1", "", "", "http://example.com/", "error: refusing to use HTTP_PROXY value in CGI environment", true,
       true},
      {"http://p:1", "http://q:2", "", "https://example.com/", "http://q:2", true, true},
  };
  for (const auto& tc : cases) {
    // All rows fail at the same source line, so the trace is what tells which settings and URL
    // were in play.
    SCOPED_TRACE(std::string(tc.url) + " http=" + tc.httpProxy + " https=" + tc.httpsProxy + " no=" + tc.noProxy);
    ProxySettings s;
    s.httpProxy = tc.httpProxy;
    s.httpsProxy = tc.httpsProxy;
    s.noProxy = tc.noProxy;
    s.bypassLoopback = tc.bypassLoopback;
    s.cgi = tc.cgi;
    URL u;
    // ASSERT leaves the whole test, so a URL that does not parse also stops the rows after it;
    // ProxyForURL would have no usable input.
    ASSERT_FALSE(hls::net::Parse(tc.url, u));
    std::optional<URL> proxy;
    hls::Error err = ProxyForURL(s, u, proxy);
    // Three outcomes fold into one string to compare with want: an error comes first, then a
    // chosen proxy's URL, and an empty optional means a direct connection and gives "".
    std::string got = err ? "error: " + err.Text() : proxy ? proxy->String() : "";
    EXPECT_EQ(got, tc.want);
  }
}

// HTTPS_PROXY and https_proxy are both set and the upper-case one must win, giving upper:2. For
// the other two settings only the lower-case name exists, so lower:1 and a.com show the fallback.
TEST(ProxySettingsFromEnvironment, UpperCaseFirstThenLowerCase) {
  const char* names[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                         "REQUEST_METHOD"};
  // Variables inherited from the shell would change the results, so every name starts unset.
  for (const char* n : names) unsetenv(n);
  setenv("http_proxy", "lower:1", 1);
  setenv("https_proxy", "lower:2", 1);
  setenv("HTTPS_PROXY", "upper:2", 1);
  setenv("no_proxy", "a.com", 1);
  ProxySettings s = hls::net::ProxySettingsFromEnvironment();
  EXPECT_EQ(s.httpProxy, "lower:1");
  EXPECT_EQ(s.httpsProxy, "upper:2");
  EXPECT_EQ(s.noProxy, "a.com");
  EXPECT_FALSE(s.cgi);
  // CGI servers pass REQUEST_METHOD to their scripts, and its presence sets cgi. The second call
  // must see the change, so settings cannot be cached from the first.
  setenv("REQUEST_METHOD", "GET", 1);
  EXPECT_TRUE(hls::net::ProxySettingsFromEnvironment().cgi);
  // The environment belongs to the whole process, so values left here would reach tests that run
  // later.
  for (const char* n : names) unsetenv(n);
}

}  // namespace
