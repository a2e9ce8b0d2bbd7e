// The hls-relay executable: command line, start-up, logging and TLS.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "http_test_util.h"
#include "relay_process.h"

namespace hls::testing {
namespace {

std::string TempDir() { return MakeTempDir("hls-app"); }

// The relay as these tests start it: TERM names a colour terminal, so the
// plain log lines they expect show that colour follows whether stderr is a
// terminal, whatever TERM the test run inherits.
struct Proc : RelayProcess {
  Proc(const std::vector<std::string>& args, const std::string& dir)
      : RelayProcess(args, dir, {{"TERM", "xterm"}}) {}
};

// Tries to connect up to 500 times with 10 ms between attempts, so it gives up after roughly 5
// seconds. Success means only that something accepts TCP on the port. The probe closes without
// sending a byte, which is why it serves for plain HTTP, for TLS and for the openssl server alike.
bool WaitForPort(int port) {
  for (int i = 0; i < 500; ++i) {
    int fd = Connect(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(CommandLine, VersionHelpAndErrors) {
  std::string dir = TempDir();
  {
    Proc p({"-version"}, dir);
    ASSERT_TRUE(p.Wait());
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.Out(), "v1.1.0\n");
    EXPECT_EQ(p.Err(), "");
  }
  {
    // The valid -version comes first, yet the unknown flag decides the outcome: status 2 and
    // nothing on standard output. The whole command line is therefore parsed before the version is
    // printed.
    Proc p({"-version", "-nosuchflag"}, dir);
    ASSERT_TRUE(p.Wait());
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.Out(), "");
    // rfind with position 0 can match only at the very start, so this is a prefix test. The
    // program name after "Usage of " is left open.
    EXPECT_EQ(p.Err().rfind("flag provided but not defined: -nosuchflag\nUsage of ", 0), 0u) << p.Err();
  }
  {
    Proc p({"-h"}, dir);
    ASSERT_TRUE(p.Wait());
    // Asking for help counts as success, whereas a bad flag ends with 2, although both print the
    // usage to standard error.
    EXPECT_EQ(p.status, 0);
    std::string e = p.Err();
    EXPECT_EQ(e.rfind("Usage of ", 0), 0u);
    // Alphabetical order.
    EXPECT_LT(e.find("-adFilter.autoFetchChild"), e.find("-certFile"));
    EXPECT_LT(e.find("-port int"), e.find("-routePrefix string"));
    EXPECT_NE(e.find("  -port int\n    \t-port 60999 (default 60999)\n"), std::string::npos) << e;
    EXPECT_NE(e.find("(default \"/zelvo/proxy/\")"), std::string::npos);
  }
  {
    Proc p({"-port=abc"}, dir);
    ASSERT_TRUE(p.Wait());
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.Err().rfind("invalid value \"abc\" for flag -port: parse error\n", 0), 0u) << p.Err();
  }
  {
    Proc p({"-debug=maybe"}, dir);
    ASSERT_TRUE(p.Wait());
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.Err().rfind("invalid boolean value \"maybe\" for -debug: parse error\n", 0), 0u) << p.Err();
  }
}

TEST(StartUp, LogLinesAndDebugEntries) {
  std::string dir = TempDir();
  int port = FreePort();
  // The prefix is given without slashes; the requests below show that it is served as /api/.
  Proc p({"-port", std::to_string(port), "-debug", "-routePrefix", "api"}, dir);
  ASSERT_TRUE(WaitForPort(port));
  EXPECT_EQ(Get(port, "/api/ping")->body, "pong");
  EXPECT_EQ(Get(port, "/api/")->status, 404);
  // A response can reach the client before its log entry is written, so the output is read only
  // after a pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string err = p.Err();
  EXPECT_NE(err.find(" standard ⇛ http server started on [::]:" + std::to_string(port)), std::string::npos) << err;
  std::string out = p.Out();
  // The framework's Debug entry for the handled 404, without escape sequences.
  std::string want = "|Debug|orvo|Not Found: /api/";
  EXPECT_NE(out.find(want), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  // The first entry must open the output with the relay's process id: for pid 4711 the text starts
  // with "4711|".
  EXPECT_EQ(out.find(std::to_string(p.pid) + "|"), 0u) << out;
}

TEST(StartUp, NoDebugEntriesWithoutDebugFlag) {
  std::string dir = TempDir();
  int port = FreePort();
  Proc p({"-port", std::to_string(port)}, dir);
  ASSERT_TRUE(WaitForPort(port));
  EXPECT_EQ(Get(port, "/zelvo/proxy/")->status, 404);
  // The absence check needs this pause: read too early, the output would lack a Debug entry simply
  // because nothing had been written yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(p.Out().find("|Debug|"), std::string::npos);
}

TEST(StartUp, PortInUseEndsTheProcess) {
  std::string dir = TempDir(), dir2 = TempDir();
  int port = FreePort();
  Proc first({"-port", std::to_string(port)}, dir2);
  // The first relay must hold the port before the second one starts; otherwise either of them
  // could win it.
  ASSERT_TRUE(WaitForPort(port));
  Proc p({"-port", std::to_string(port)}, dir);
  ASSERT_TRUE(p.Wait());
  EXPECT_NE(p.status, 0);
  std::string out = p.Out();
  EXPECT_NE(out.find("address already in use"), std::string::npos) << out;
  EXPECT_NE(out.find("|Fatal|app|"), std::string::npos) << out;
}

TEST(StartUp, TLSWithBothFilesOnly) {
  std::string dir = TempDir();
  // The certificate is self-signed and -nodes leaves the key without a passphrase, so the relay
  // can load it unattended. The later blocks reuse both files from this directory.
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir + "/key.pem -out " + dir +
                    "/cert.pem -days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl not available";
  int port = FreePort();
  {
    Proc p({"-port", std::to_string(port), "-certFile", dir + "/cert.pem", "-keyFile", dir + "/key.pem"}, dir);
    ASSERT_TRUE(WaitForPort(port));
    // The port answers as soon as it listens, a moment before the start line is written.
    for (int i = 0; i < 500 && p.Err().find("https server started on") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(p.Err().find("https server started on"), std::string::npos) << p.Err();
    std::string base = "https://127.0.0.1:" + std::to_string(port) + "/zelvo/proxy/";
    // Saves the body under the given file name and returns what curl reports as protocol version
    // and status, such as "2 200" for a 200 over HTTP/2. An HTTP error status still lets curl exit
    // with 0, so a 502 can be checked through the same helper. -k is needed because the
    // certificate is self-signed.
    auto fetch = [&](const std::string& proto, const std::string& url, const std::string& file) {
      std::string cmd = "curl -sk " + proto + " -o " + dir + "/" + file + " -w '%{http_version} %{http_code}' '" + url +
                        "' > " + dir + "/" + file + ".meta";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
      return ReadFile(dir + "/" + file + ".meta");
    };
    EXPECT_EQ(fetch("--http1.1", base + "ping", "ping1"), "1.1 200");
    EXPECT_EQ(ReadFile(dir + "/ping1"), "pong");
    EXPECT_EQ(fetch("--http2", base + "ping", "ping2"), "2 200");
    EXPECT_EQ(ReadFile(dir + "/ping2"), "pong");

    // Relaying over HTTP/2: a 4 MiB segment byte for byte and a rewritten playlist.
    Upstream up;
    std::string big(4 << 20, '\0');
    // Each byte is bits 11 to 18 of the product: index 0 gives 0, index 1 gives 239, index 2 gives
    // 222. Unlike a constant fill, such data can reveal bytes that arrive out of place.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 2654435761u) >> 11);
    up.Serve("/big.ts", 200, {{"Content-Type", "video/mp2t"}}, big);
    up.Serve("/a.m3u8", 200, {}, "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\ns.ts\n#EXT-X-ENDLIST\n");
    EXPECT_EQ(fetch("--http2", base + up.base() + "/big.ts", "big"), "2 200");
    // Comparing inside EXPECT_TRUE keeps a failure from printing two 4 MiB strings.
    EXPECT_TRUE(ReadFile(dir + "/big") == big);
    EXPECT_EQ(fetch("--http2", base + up.base() + "/a.m3u8", "pl"), "2 200");
    // The relative s.ts must come back as a relay URL: the base followed by the percent-encoded
    // absolute upstream address, %3A%2F%2F being "://".
    EXPECT_NE(ReadFile(dir + "/pl").find(base + "http%3A%2F%2F127.0.0.1"), std::string::npos) << ReadFile(dir + "/pl");
    // A player that gives up on a stalled upstream releases it at once, on
    // both protocols.
    for (const std::string proto : {"--http2", "--http1.1"}) {
      // Shared with the upstream's connection thread, which may outlive this loop.
      auto closed = std::make_shared<std::atomic<bool>>(false);
      // Promises 1000000 bytes, sends 1000 and then watches the socket for up to 200 rounds of 100
      // ms. Readable with a recv result of 0 or less means the relay has dropped the connection; a
      // byte that does arrive is consumed and the watch goes on.
      up.Handle("/stall.ts", [closed](int fd, const SeenRequest&) {
        SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'x'));
        for (int i = 0; i < 200 && !*closed; ++i) {
          pollfd pf{fd, POLLIN, 0};
          char b;
          if (::poll(&pf, 1, 100) > 0 && ::recv(fd, &b, 1, MSG_DONTWAIT) <= 0) *closed = true;
        }
        return false;
      });
      std::string cmd = "curl -sk " + proto + " --max-time 3 -o /dev/null '" + base + up.base() + "/stall.ts'";
      (void)std::system(cmd.c_str());
      // curl gives up after 3 seconds and this wait adds about 10, which stays inside the
      // handler's 20 seconds of watching.
      for (int i = 0; i < 100 && !*closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_TRUE(closed->load()) << proto;
    }

    // An https upstream whose certificate the system does not trust: 502.
    {
      int upPort = FreePort();
      pid_t pid = fork();
      if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::string acc = "127.0.0.1:" + std::to_string(upPort);
        execlp("openssl", "openssl", "s_server", "-accept", acc.c_str(), "-cert", (dir + "/cert.pem").c_str(), "-key",
               (dir + "/key.pem").c_str(), "-www", "-quiet", (char*)nullptr);
        // Reached only if exec fails. _exit ends the child at once, so it cannot run on into the
        // rest of the test as a second copy.
        _exit(127);
      }
      ASSERT_TRUE(WaitForPort(upPort));
      // curl's -k covers only its own connection to the relay; the 502 comes from the relay
      // checking the upstream's certificate.
      EXPECT_EQ(fetch("--http1.1", base + "https://127.0.0.1:" + std::to_string(upPort) + "/x.ts", "untrusted"),
                "1.1 502");
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      EXPECT_NE(p.Err().find("http: proxy error: "), std::string::npos) << p.Err();
    }
    if (std::system("command -v nghttp >/dev/null 2>&1") == 0) {
      std::string cmd = "nghttp -n -s '" + base + up.base() + "/big.ts' > " + dir + "/nghttp.out 2>&1";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadFile(dir + "/nghttp.out");
    }
  }
  port = FreePort();
  {
    // With a certificate but no key the relay serves plain HTTP, which the unencrypted Get
    // confirms.
    Proc p({"-port", std::to_string(port), "-certFile", dir + "/cert.pem"}, dir);
    ASSERT_TRUE(WaitForPort(port));
    EXPECT_EQ(Get(port, "/zelvo/proxy/ping")->body, "pong");
    EXPECT_NE(p.Err().find("http server started on"), std::string::npos);
    EXPECT_EQ(p.Err().find("https server"), std::string::npos);
  }
}

// SIGTERM stops accepting, lets a running response finish, and exits 0; a
// response that outlasts the grace period is cut and the cut is logged.
TEST(Shutdown, RunningResponsesFinishWithinTheGrace) {
  // The first round releases the response within a grace of 20; the second holds it back past a
  // grace of 1, as the handler waits up to 10 seconds.
  for (bool finishes : {true, false}) {
    std::string dir = TempDir();
    Upstream up;
    auto release = std::make_shared<std::atomic<bool>>(false);
    up.Handle("/slow.ts", [release](int fd, const SeenRequest&) {
      // Half of the announced 10 bytes go out first, so the response is under way but incomplete
      // until the release.
      SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
      for (int i = 0; i < 1000 && !*release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      SendAll(fd, "67890");
      return false;
    });
    int port = FreePort();
    Proc p({"-port", std::to_string(port), "-shutdownGrace", finishes ? "20" : "1"}, dir);
    ASSERT_TRUE(WaitForPort(port));
    int idle = Connect(port);  // a keep-alive connection between requests
    int fd = Connect(port);
    SendAll(fd, "GET /zelvo/proxy/" + up.base() + "/slow.ts HTTP/1.1\r\nHost: x\r\n\r\n");
    // The signal must not be sent before the upstream has seen the request, or there would be no
    // running response to protect.
    for (int i = 0; i < 1000 && up.Seen().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(p.pid, SIGTERM);
    // The idle connection is closed, and nobody new gets in.
    char b;
    pollfd pf{idle, POLLIN, 0};
    EXPECT_EQ(::poll(&pf, 1, 10000), 1);
    // A result of 0 is an orderly close by the relay, as opposed to data or a reset.
    EXPECT_EQ(::recv(idle, &b, 1, 0), 0);
    ::close(idle);
    bool refused = false;
    // The listener may close slightly after the signal, so connecting is retried until it is
    // refused.
    for (int i = 0; i < 200 && !refused; ++i) {
      int c = Connect(port);
      refused = c < 0;
      if (c >= 0) ::close(c);
      if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(refused);
    // Released only after the refusal was observed, which shows that the relay stops accepting
    // while a response is still running.
    if (finishes) *release = true;
    auto r = ReadResponse(fd);
    ::close(fd);
    ASSERT_TRUE(p.Wait(20000));
    // The exit status is 0 in both rounds, even when a response had to be cut.
    EXPECT_EQ(p.status, 0) << p.Err() << p.Out();
    *release = true;
    if (finishes) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "1234567890");
      EXPECT_TRUE(r->complete);
    } else {
      // Depending on how much got through before the cut, there may be no parsed response or an
      // incomplete one.
      EXPECT_TRUE(!r || !r->complete);
      // The idle connection was closed earlier, so the stalled response is the one connection left
      // to count.
      EXPECT_NE(p.Out().find("cutting 1 connections"), std::string::npos) << p.Out();
    }
  }
}

}  // namespace
}  // namespace hls::testing
