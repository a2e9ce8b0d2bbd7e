// The executable with -accessLog, -metrics.addr and -bind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "http_test_util.h"
#include "relay_process.h"

namespace hls::testing {
namespace {

// The relay as a child process, its output in a folder of its own.
struct Proc : RelayProcess {
  explicit Proc(const std::vector<std::string>& args) : RelayProcess(args, MakeTempDir("hls-observe")) {}
};

// Connects to addr:port over IPv4 or IPv6; -1 when refused.
int ConnectTo(const std::string& addr, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = addr.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(uint16_t(port));
    inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
    len = sizeof *a;
  }
  int fd = socket(family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WaitFor(const std::string& addr, int port) {
  for (int i = 0; i < 500; ++i) {
    int fd = ConnectTo(addr, port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool HasIPv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Waits until the file holds needle (the logger writes from its own thread).
std::string WaitForText(const Proc& p, const std::string& needle) {
  std::string out;
  for (int i = 0; i < 500; ++i) {
    out = p.Out();
    if (out.find(needle) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return out;
}

TEST(AccessLog, OneLinePerRequestWithoutSecrets) {
  Upstream up;
  up.Serve("/v/seg1.ts", 200, {{"Content-Type", "video/mp2t"}}, std::string(5000, 's'));
  int port = FreePort();
  Proc p({"-port", std::to_string(port), "-accessLog"});
  ASSERT_TRUE(WaitFor("127.0.0.1", port));
  // The upstream URL carries a query and credentials; the player sends a
  // cookie and an authorization: none may reach the log.
  std::string target = "/zelvo/proxy/http://user:SECRETUSER@127.0.0.1:" + std::to_string(up.port()) +
                       "/v/seg1.ts?token=SECRETQUERY&filterAd=SECRETOPT";
  auto r = Get(port, target, {"Cookie: sid=SECRETCOOKIE", "Authorization: Bearer SECRETAUTH"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(Get(port, "/zelvo/proxy/ping?x=SECRETPING")->body, "pong");
  WaitForText(p, "kind=ping");
  std::string out = WaitForText(p, "kind=segment");
  EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;

  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (l.find("|access|") != std::string::npos) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u) << out;
  // Lines are written as requests end, which need not be the order sent.
  if (lines[0].find("kind=ping") != std::string::npos) std::swap(lines[0], lines[1]);
  const std::string& seg = lines[0];
  // pid|date time|Info|access|fields
  EXPECT_EQ(seg.rfind(std::to_string(p.pid) + "|", 0), 0u) << seg;
  EXPECT_NE(seg.find("|Info|access|time="), std::string::npos) << seg;
  for (const std::string& f :
       {std::string(" client=127.0.0.1:"), std::string(" method=GET "), std::string(" proto=HTTP/1.1 "),
        " upstream=127.0.0.1:" + std::to_string(up.port()) + " ", std::string(" path=/v/seg1.ts "),
        std::string(" status=200 "), std::string(" bytes=5000 "), std::string(" duration=0."),
        std::string(" kind=segment "), std::string(" left_early=false")}) {
    EXPECT_NE(seg.find(f), std::string::npos) << f << " in " << seg;
  }
  EXPECT_NE(lines[1].find(" upstream=- path=- status=200 bytes=4 "), std::string::npos) << lines[1];
}

TEST(AccessLog, OffByDefault) {
  int port = FreePort();
  Proc p({"-port", std::to_string(port)});
  ASSERT_TRUE(WaitFor("127.0.0.1", port));
  EXPECT_EQ(Get(port, "/zelvo/proxy/ping")->body, "pong");
  EXPECT_EQ(Get(port, "/metrics")->status, 404);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(p.Out().find("|access|"), std::string::npos) << p.Out();
}

TEST(MetricsFlag, ServesTheExpositionOnItsOwnAddress) {
  int port = FreePort(), mport = FreePort();
  Proc p({"-port", std::to_string(port), "-metrics.addr", "127.0.0.1:" + std::to_string(mport)});
  ASSERT_TRUE(WaitFor("127.0.0.1", port));
  ASSERT_TRUE(WaitFor("127.0.0.1", mport));
  EXPECT_EQ(Get(port, "/zelvo/proxy/ping")->body, "pong");
  auto m = Get(mport, "/metrics");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 200);
  EXPECT_NE(m->body.find("hls_relay_requests_total{method=\"GET\",class=\"2xx\",kind=\"ping\"} 1\n"),
            std::string::npos)
      << m->body;
  EXPECT_EQ(Get(port, "/metrics")->status, 404);

  // A metrics address already taken ends the start-up.
  Proc q({"-port", std::to_string(FreePort()), "-metrics.addr", "127.0.0.1:" + std::to_string(mport)});
  ASSERT_TRUE(q.Wait());
  EXPECT_NE(q.status, 0);
  EXPECT_NE(q.Out().find("address already in use"), std::string::npos) << q.Out();
}

TEST(Bind, IPv4Loopback) {
  int port = FreePort();
  Proc p({"-port", std::to_string(port), "-bind", "127.0.0.1"});
  ASSERT_TRUE(WaitFor("127.0.0.1", port));
  EXPECT_EQ(Get(port, "/zelvo/proxy/ping")->body, "pong");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(p.Err().find("server started on 127.0.0.1:" + std::to_string(port)), std::string::npos) << p.Err();
  if (HasIPv6Loopback()) {
    EXPECT_EQ(ConnectTo("::1", port), -1);
  }
}

TEST(Bind, IPv6Loopback) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  int port = FreePort();
  Proc p({"-port", std::to_string(port), "-bind", "::1"});
  ASSERT_TRUE(WaitFor("::1", port));
  int fd = ConnectTo("::1", port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET /zelvo/proxy/ping HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n"));
  auto r = ReadResponse(fd);
  close(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "pong");
  EXPECT_EQ(ConnectTo("127.0.0.1", port), -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(p.Err().find("server started on [::1]:" + std::to_string(port)), std::string::npos) << p.Err();
}

TEST(Flags, HelpNamesTheNewFlags) {
  Proc p({"-h"});
  ASSERT_TRUE(p.Wait());
  std::string e = p.Err();
  for (const char* f : {"  -accessLog\n", "  -bind string\n", "  -metrics.addr string\n"}) {
    EXPECT_NE(e.find(f), std::string::npos) << f << "\n" << e;
  }
}

}  // namespace
}  // namespace hls::testing
