// The running server against a store whose health probe hangs: every
// request on either listener is answered from what the figure watch and
// the writer kept, and none of them calls the store from the event loop.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "observe/event_writer.h"
#include "serve.h"
#include "unique_fd.h"

namespace kelvra::collector {
namespace {

using namespace std::chrono_literals;

/// A store whose health probe waits until released (a stat on a hung disk,
/// a query to a lost server), and which notes every thread that asks it for
/// its health or its figures.
class HeldStore : public Store {
 public:
  BatchResult commitBatch(std::span<const Submission> batch) override {
    BatchResult result;
    for (const Submission& s : batch) {
      result.outcomes.push_back(
          {Row{++rows_, s.sha256, s.receivedAtMs, "0000-0000", s.late, s.remoteAddr}, true});
    }
    return result;
  }
  FindResult find(std::string_view) override { return {}; }
  bool forEachRow(const std::function<void(const Row&)>&, std::string&) override { return true; }
  bool healthy() override {
    std::unique_lock lock(mutex_);
    askedBy_.insert(std::this_thread::get_id());
    ++probes_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !hold_; });
    return answer_;
  }
  std::optional<std::uint64_t> writeAheadLogBytes() const override {
    std::lock_guard lock(mutex_);
    askedBy_.insert(std::this_thread::get_id());
    return 8192;
  }
  std::optional<std::uint64_t> freeDiskBytes() const override {
    std::lock_guard lock(mutex_);
    askedBy_.insert(std::this_thread::get_id());
    return std::uint64_t{5} << 30;
  }

  /// From now on the probe answers `healthy`, once let go.
  void answer(bool healthy, bool hold) {
    std::lock_guard lock(mutex_);
    answer_ = healthy;
    hold_ = hold;
    changed_.notify_all();
  }
  bool waitForProbes(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return probes_ >= n; });
  }
  std::set<std::thread::id> askedBy() const {
    std::lock_guard lock(mutex_);
    return askedBy_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = true;
  bool answer_ = true;
  int probes_ = 0;
  std::int64_t rows_ = 0;
  mutable std::set<std::thread::id> askedBy_;
};

/// Reads event lines from `fd` until one matches `pattern`; its first group.
std::string waitForLine(int fd, const std::regex& pattern, std::string& seen) {
  for (int rounds = 0; rounds < 100; ++rounds) {
    std::size_t end;
    while ((end = seen.find('\n')) != std::string::npos) {
      std::string line = seen.substr(0, end);
      seen.erase(0, end + 1);
      std::smatch m;
      if (std::regex_search(line, m, pattern)) return m[1];
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return {};
}

/// One exchange on a fresh loopback connection: the status code and the
/// body; a reply that does not come within 10 s is no reply.
std::pair<int, std::string> askServer(std::uint16_t port, const std::string& request) {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return {0, std::strerror(errno)};
  timeval limit{10, 0};
  setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return {0, std::strerror(errno)};
  }
  if (::send(s.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return {0, "send failed"};
  }
  std::string reply;
  char buffer[16384];
  ssize_t n;
  while ((n = ::recv(s.get(), buffer, sizeof buffer, 0)) > 0) {
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  if (n < 0) return {0, "no reply: " + std::string(std::strerror(errno))};
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return {0, reply};
  std::size_t body = reply.find("\r\n\r\n");
  return {std::stoi(reply.substr(9, 3)),
          body == std::string::npos ? std::string() : reply.substr(body + 4)};
}

std::string get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: c\r\nConnection: close\r\n\r\n";
}

TEST(ServeFiguresTest, RequestsNeverCallTheStoreNorWaitForIt) {
  HeldStore store;
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0) << std::strerror(errno);
  UniqueFd eventsRead(ends[0]);
  UniqueFd eventsWrite(ends[1]);
  EventWriter events(eventsWrite.get());
  ServerConfig config;
  config.host = "127.0.0.1";
  config.rules.deadline = "31.12.2099";
  config.maxConnections = 64;
  config.metricsHost = "127.0.0.1";
  int status = -1;
  std::thread server([&] { status = runServer(config, store, events); });
  const std::thread::id eventLoop = server.get_id();
  // Stops the server however the test ends, and lets the held probe go so
  // that the figure watch can end.
  struct Stop {
    HeldStore& store;
    std::thread& server;
    bool signalled = false;
    ~Stop() {
      store.answer(true, /*hold=*/false);
      if (!signalled) return;
      ::kill(::getpid(), SIGTERM);
      server.join();
    }
  } stop{store, server};

  std::string seen;
  std::string port = waitForLine(eventsRead.get(), std::regex(R"(listening on 127\.0\.0\.1:(\d+))"), seen);
  std::string metricsPort =
      waitForLine(eventsRead.get(), std::regex(R"(status page on http://127\.0\.0\.1:(\d+)/)"), seen);
  if (port.empty() || metricsPort.empty()) {
    server.detach();  // the server did not start; nothing to stop
    FAIL() << "no start-up lines; read: " << seen;
  }
  const auto mainPort = static_cast<std::uint16_t>(std::stoi(port));
  const auto metricsListener = static_cast<std::uint16_t>(std::stoi(metricsPort));

  // The figure watch hangs in its first probe of the store.
  ASSERT_TRUE(store.waitForProbes(1));
  auto health = askServer(mainPort, get("/healthz"));
  EXPECT_EQ(health, (std::pair<int, std::string>{200, "ok"}));
  // From now on the server takes signals (its loop has answered).
  stop.signalled = true;
  std::string body = R"({"sha256":")" + std::string(64, 'a') + R"("})";
  auto stored = askServer(mainPort, "POST / HTTP/1.1\r\nHost: c\r\nConnection: close\r\n"
                               "Content-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(stored.first, 200) << stored.second;
  for (const char* path : {"/metrics", "/status.json", "/"}) {
    auto r = askServer(metricsListener, get(path));
    EXPECT_EQ(r.first, 200) << path << ": " << r.second;
  }
  auto scrape = askServer(metricsListener, get("/metrics"));
  EXPECT_NE(scrape.second.find("\nkelvra_collector_healthy 1\n"), std::string::npos);
  // The write-ahead log's length as the writer found it after its commit.
  EXPECT_NE(scrape.second.find("\nkelvra_collector_wal_bytes 8192\n"), std::string::npos)
      << scrape.second;

  // The probe comes back: the store does not answer. Once the next round
  // has begun, the answer of this one is what health says.
  store.answer(false, /*hold=*/false);
  ASSERT_TRUE(store.waitForProbes(2));
  health = askServer(mainPort, get("/healthz"));
  EXPECT_EQ(health.first, 503) << health.second;
  scrape = askServer(metricsListener, get("/metrics"));
  for (const char* sample :
       {"\nkelvra_collector_healthy 0\n", "\nkelvra_collector_disk_free_bytes 5368709120\n",
        "\nprocess_open_fds "}) {
    EXPECT_NE(scrape.second.find(sample), std::string::npos) << sample << scrape.second;
  }

  std::set<std::thread::id> askedBy = store.askedBy();
  EXPECT_FALSE(askedBy.empty());
  EXPECT_EQ(askedBy.count(eventLoop), 0u) << "the event loop called the store";

  stop.signalled = false;
  store.answer(true, /*hold=*/false);
  ::kill(::getpid(), SIGTERM);
  server.join();
  EXPECT_EQ(status, 0);
  events.stop();
}

}  // namespace
}  // namespace kelvra::collector
