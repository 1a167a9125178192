// The poll set of the listening side: which sockets it reports ready, and a
// wake from another thread.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/listen.h"
#include "support/test_sockets.h"

namespace {

using Clock = std::chrono::steady_clock;

class PollSetTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net.started);
    ASSERT_TRUE(ListenLoopback(port, listener));
    ASSERT_TRUE(poll.Usable());
  }
  void TearDown() override {
    for (platform::SocketHandle socket : {client, accepted, listener})
      platform::CloseSocket(socket);
  }

  // Waits until the socket is among those ready, or for at most 5 seconds.
  platform::ReadySocket WaitFor(platform::SocketHandle socket) {
    auto end = Clock::now() + std::chrono::seconds(5);
    std::vector<platform::ReadySocket> ready;
    while (Clock::now() < end) {
      EXPECT_TRUE(poll.Wait(100, ready));
      for (const platform::ReadySocket& entry : ready)
        if (entry.socket == socket) return entry;
    }
    return {};
  }

  // Whether a short wait reports the socket.
  bool Reported(platform::SocketHandle socket) {
    std::vector<platform::ReadySocket> ready;
    EXPECT_TRUE(poll.Wait(200, ready));
    for (const platform::ReadySocket& entry : ready)
      if (entry.socket == socket) return true;
    return false;
  }

  uint16_t port = 0;
  platform::SocketHandle listener = platform::kNoSocket;
  platform::SocketHandle client = platform::kNoSocket;
  platform::SocketHandle accepted = platform::kNoSocket;
  // The sockets' system is started before the poll set is made (Windows
  // makes no socket before) and ended after it is gone.
  struct NetSession {
    NetSession() : started(platform::NetStartup()) {}
    ~NetSession() {
      if (started) platform::NetCleanup();
    }
    NetSession(const NetSession&) = delete;
    NetSession& operator=(const NetSession&) = delete;
    bool started;
  } net;
  platform::PollSet poll;
};

TEST_F(PollSetTest, ReportsWhatEachSocketIsWatchedFor) {
  ASSERT_TRUE(poll.Add(listener, true, false));
  EXPECT_FALSE(Reported(listener)) << "no connection yet";
  uint32_t loopback = 0;
  ASSERT_TRUE(platform::LookupHostIPv4("127.0.0.1", loopback));
  ASSERT_TRUE(platform::ConnectTcp(loopback, port, client));
  EXPECT_TRUE(WaitFor(listener).readable) << "a connection waits to be taken";
  ASSERT_EQ(platform::AcceptConnection(listener, accepted, 1000), platform::IoStatus::Done);

  // Watched for reading: reported once bytes arrive.
  ASSERT_TRUE(poll.Add(accepted, true, false));
  EXPECT_FALSE(Reported(accepted));
  size_t sent = 0;
  ASSERT_EQ(platform::SendSome(client, "x", 1, sent, 1000), platform::IoStatus::Done);
  platform::ReadySocket ready = WaitFor(accepted);
  EXPECT_TRUE(ready.readable);
  EXPECT_FALSE(ready.writable);

  // Watched for writing instead: there is room to send.
  ASSERT_TRUE(poll.Change(accepted, false, true));
  ready = WaitFor(accepted);
  EXPECT_TRUE(ready.writable);

  // Removed: never reported again, though still writable.
  poll.Remove(accepted);
  poll.Remove(listener);
  EXPECT_FALSE(Reported(accepted));
}

TEST_F(PollSetTest, WakeEndsTheWait) {
  ASSERT_TRUE(poll.Add(listener, true, false));
  std::vector<platform::ReadySocket> ready;
  // A wake before the wait ends the next wait at once.
  poll.Wake();
  auto start = Clock::now();
  ASSERT_TRUE(poll.Wait(10000, ready));
  EXPECT_TRUE(ready.empty());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

  // A wake from another thread ends a wait in progress.
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    poll.Wake();
  });
  start = Clock::now();
  ASSERT_TRUE(poll.Wait(10000, ready));
  waker.join();
  EXPECT_TRUE(ready.empty());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

// One listener in the sets of two threads: each connection is reported to a
// set that takes it, and every connection is taken exactly once.
TEST_F(PollSetTest, AListenerSharedBySetsHandsEachConnectionToOne) {
  platform::PollSet other;
  ASSERT_TRUE(other.Usable());
  ASSERT_TRUE(poll.AddListener(listener));
  ASSERT_TRUE(other.AddListener(listener));
  uint32_t loopback = 0;
  ASSERT_TRUE(platform::LookupHostIPv4("127.0.0.1", loopback));
  constexpr int kConnections = 6;
  std::vector<platform::SocketHandle> clients(kConnections, platform::kNoSocket);
  for (platform::SocketHandle& connecting : clients)
    ASSERT_TRUE(platform::ConnectTcp(loopback, port, connecting));

  std::vector<platform::SocketHandle> taken;
  auto end = Clock::now() + std::chrono::seconds(10);
  while (static_cast<int>(taken.size()) < kConnections && Clock::now() < end) {
    for (platform::PollSet* set : {&poll, &other}) {
      std::vector<platform::ReadySocket> ready;
      ASSERT_TRUE(set->Wait(50, ready));
      for (const platform::ReadySocket& entry : ready) {
        if (entry.socket != listener) continue;
        platform::SocketHandle connection = platform::kNoSocket;
        // Another set may have taken the connection first.
        while (platform::AcceptConnection(listener, connection, 0) == platform::IoStatus::Done)
          taken.push_back(connection);
      }
    }
  }
  EXPECT_EQ(static_cast<int>(taken.size()), kConnections);
  poll.Remove(listener);
  other.Remove(listener);
  for (platform::SocketHandle socket : clients) platform::CloseSocket(socket);
  for (platform::SocketHandle socket : taken) platform::CloseSocket(socket);
}

}  // namespace
