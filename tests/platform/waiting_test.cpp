// The routine that the program registers to run before it waits: the socket
// calls run it before they wait for a connection or for bytes, on the thread
// that waits.
#include "platform/waiting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/net.h"
#include "support/scripted_server.h"

namespace {

std::thread::id waitingThread;
std::atomic<int> runsBeforeWaiting{0};

// Counts the runs on the test's thread; the scripted server's thread waits
// through the same calls.
void CountRun() {
  if (std::this_thread::get_id() == waitingThread) ++runsBeforeWaiting;
}

class BeforeWaitingTest : public testing::Test {
 protected:
  void SetUp() override {
    waitingThread = std::this_thread::get_id();
    runsBeforeWaiting = 0;
    platform::SetBeforeWaiting(CountRun);
  }
  void TearDown() override {
    platform::SetBeforeWaiting(nullptr);
    platform::CloseSocket(socket);
    if (started) platform::NetCleanup();
  }

  void Connect(ScriptedServer& server) {
    uint32_t address = 0;
    ASSERT_TRUE(platform::LookupHostIPv4("127.0.0.1", address));
    ASSERT_TRUE(platform::ConnectTcp(address, server.Port(), socket));
  }

  bool started = platform::NetStartup();
  platform::SocketHandle socket = platform::kNoSocket;
};

TEST_F(BeforeWaitingTest, RunsBeforeEachWaitOfTheWaitingThread) {
  // Long enough that the receive below comes first even on a loaded machine.
  ScriptedServer server(ServerScript{Pause(1500), Send("late"), Pause(300)});
  Connect(server);
  EXPECT_EQ(runsBeforeWaiting, 1) << "before the connection";

  char bytes[16];
  size_t received = 0;
  ASSERT_EQ(platform::ReceiveSome(socket, bytes, sizeof bytes, received, 5000),
            platform::IoStatus::Done);
  EXPECT_EQ(std::string(bytes, received), "late");
  EXPECT_GE(runsBeforeWaiting, 2) << "before the wait for the bytes";
}

}  // namespace
