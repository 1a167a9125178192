// The server's command line: its two modes, their options, and mistakes.
#include "server/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ServerCommandTest, TakesEitherModeWithOptionsInAnyOrder) {
  ServerCommand command;
  ASSERT_EQ(ParseServerCommand({"pub"}, command), "");
  EXPECT_EQ(command.mode, ServerMode::Serve);
  EXPECT_EQ(command.listen, "127.0.0.1:8080");
  EXPECT_EQ(command.page, "/llista");
  EXPECT_EQ(command.folder, "pub");
  EXPECT_EQ(command.rescanSeconds, 60);

  ASSERT_EQ(ParseServerCommand({"--page", "/upd/llista.txt", "pub", "--listen", "0.0.0.0:0",
                                "--timeout", "3", "--rescan", "5"},
                               command),
            "");
  EXPECT_EQ(command.page, "/upd/llista.txt");
  EXPECT_EQ(command.listen, "0.0.0.0:0");
  EXPECT_EQ(command.headTimeoutSeconds, 3);
  EXPECT_EQ(command.rescanSeconds, 5);

  ASSERT_EQ(ParseServerCommand({"pub", "--export", "out"}, command), "");
  EXPECT_EQ(command.mode, ServerMode::Export);
  EXPECT_EQ(command.exportFolder, "out");
  EXPECT_EQ(command.folder, "pub");
}

TEST(ServerCommandTest, RefusesMistakes) {
  const std::vector<std::string> mistakes[] = {
      {},
      {"a", "b"},
      {"--listen"},
      {"--listen", "127.0.0.1", "pub"},
      {"--listen", "127.0.0.1:65536", "pub"},
      {"--listen", ":80", "pub"},
      {"--page", "llista", "pub"},
      {"--page", "/a b", "pub"},
      {"--page", "/llista?x=1", "pub"},
      {"--page", "/a%20b", "pub"},
      {"--page", "/{x}", "pub"},
      {"--timeout", "0", "pub"},
      {"--timeout", "soon", "pub"},
      {"--rescan", "0", "pub"},
      {"--rescan", "-1", "pub"},
      {"--export", "out", "--rescan", "5", "pub"},
      {"--export", "out", "--listen", "127.0.0.1:1", "pub"},
      {"--export", "a", "--export", "b", "pub"},
      {"--frobnicate", "pub"},
  };
  for (const std::vector<std::string>& arguments : mistakes) {
    ServerCommand command;
    std::string shown;
    for (const std::string& argument : arguments) shown += argument + " ";
    EXPECT_NE(ParseServerCommand(arguments, command), "") << shown;
  }
}

}  // namespace
