// The engine's fault boundary: a handler that throws ends its own
// connection, reported once through the engine's logger, and the loop goes
// on serving every other connection, those already open included.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "http_test_util.h"
#include "log/console.h"
#include "log/logger.h"
#include "server/engine.h"

namespace hls::server {
namespace {

namespace asio = boost::asio;
using hls::testing::Connect;
using hls::testing::ReadResponse;
using hls::testing::SendAll;

[[noreturn]] void Boom() { throw std::runtime_error("boom"); }

TEST(EngineFaults, AHandlerFaultEndsOnlyItsConnection) {
  std::string out;  // written by the logger's thread until Close
  log::Logger logger("orvo");
  auto target = std::make_unique<log::ConsoleTarget>();
  target->Writer = [&out](std::string_view s) { out.append(s); };
  logger.AddTarget(std::move(target));
  ASSERT_FALSE(logger.Open());

  Config cfg;
  cfg.Address = "127.0.0.1:0";
  cfg.Threads = 1;  // the faulty connection and the others share one loop
  std::unique_ptr<Engine> engine = NewWithConfig(cfg);
  engine->SetLogger(&logger);
  engine->SetHandler([](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    if (req.url.Path == "/fault") Boom();
    co_await w.Write("ok " + req.url.Path);
  });
  std::thread thread([&] { (void)engine->Start(); });
  const int port = engine->WaitListening();

  const std::string get = " HTTP/1.1\r\nHost: x\r\n\r\n";
  int before = Connect(port);  // open across the fault
  ASSERT_TRUE(SendAll(before, "GET /a" + get));
  auto a = ReadResponse(before);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "ok /a");

  int faulty = Connect(port);
  ASSERT_TRUE(SendAll(faulty, "GET /fault" + get));
  char byte;
  EXPECT_EQ(::recv(faulty, &byte, 1, 0), 0);  // closed, nothing written
  ::close(faulty);

  ASSERT_TRUE(SendAll(before, "GET /b" + get));
  auto b = ReadResponse(before);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "ok /b");
  ::close(before);
  int after = Connect(port);
  ASSERT_TRUE(SendAll(after, "GET /c" + get));
  auto c = ReadResponse(after);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->body, "ok /c");
  ::close(after);

  engine->Stop();
  thread.join();
  engine.reset();
  logger.Close();
  const std::string line = "|Error|orvo|connection: boom\n";
  size_t at = out.find(line);
  EXPECT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find(line, at + 1), std::string::npos) << out;
}

}  // namespace
}  // namespace hls::server
