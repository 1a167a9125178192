// The server's command line: its modes, their options, the listen address's
// forms, and mistakes.
#include "server/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server {
namespace {

TEST(ServerCommandTest, TakesEitherModeWithOptionsInAnyOrder) {
  ServerCommand command;
  // With only a folder every other field takes its default; the checks below fix those defaults,
  // so changing one in the parser means changing it here too.
  ASSERT_EQ(ParseServerCommand({"pub"}, command).Problem(), "");
  EXPECT_EQ(command.mode, ServerMode::Serve);
  EXPECT_EQ(command.listen, "127.0.0.1:8080");
  EXPECT_EQ(command.page, "/llista");
  EXPECT_EQ(command.folder, "pub");
  EXPECT_EQ(command.rescanSeconds, 60);
  EXPECT_EQ(command.settleSeconds, 2);
  // A zero here means no limit was given on the command line; maxPerAddress follows the same rule.
  EXPECT_EQ(command.maxConnections, 0) << "0: worked out from the limit of open files";
  EXPECT_EQ(command.maxPerAddress, 0);

  // The folder may stand between options, and each value here is the argument after its option. A
  // port of 0 is taken as written.
  ASSERT_EQ(ParseServerCommand({"--page", "/upd/llista.txt", "pub", "--listen", "0.0.0.0:0",
                                "--timeout", "3", "--rescan", "5"},
                               command)
                .Problem(),
            "");
  EXPECT_EQ(command.page, "/upd/llista.txt");
  EXPECT_EQ(command.listen, "0.0.0.0:0");
  EXPECT_EQ(command.headTimeoutSeconds, 3);
  EXPECT_EQ(command.rescanSeconds, 5);

  // The "=" form and the separate-value form can be mixed in one command line.
  ASSERT_EQ(
      ParseServerCommand({"--max-connections=5000", "pub", "--max-per-address", "40"}, command)
          .Problem(),
      "");
  EXPECT_EQ(command.maxConnections, 5000);
  EXPECT_EQ(command.maxPerAddress, 40);

  // Dots inside a part are ordinary; the root is a page.
  for (const char* page : {"/", "/.well/x", "/a..b", "/..x", "/x."}) {
    // Each of these begins with "/" and has no part that is exactly "." or ".."; the look-alikes
    // that are refused are listed in RefusesMistakes.
    ASSERT_EQ(ParseServerCommand({"--page", page, "pub"}, command).Problem(), "") << page;
    EXPECT_EQ(command.page, page);
  }
  // The code page name is kept as written, capitals and all; matching it to a table is left to
  // FindCodePage, which takes this spelling.
  ASSERT_EQ(
      ParseServerCommand({"--names", "Windows-1252", "--export", "out", "pub"}, command).Problem(),
      "");
  EXPECT_EQ(command.names, "Windows-1252");

  // A settle time of 0 is accepted, while --rescan 0 and --timeout 0 are refused in
  // RefusesMistakes.
  ASSERT_EQ(ParseServerCommand({"--settle", "0", "pub"}, command).Problem(), "");
  EXPECT_EQ(command.settleSeconds, 0) << "0: a changed file is listed at once";

  // --export given after the folder still selects Export mode, and the bare argument "pub" stays
  // the folder.
  ASSERT_EQ(ParseServerCommand({"pub", "--export", "out", "--settle=5"}, command).Problem(), "");
  EXPECT_EQ(command.settleSeconds, 5);
  EXPECT_EQ(command.mode, ServerMode::Export);
  EXPECT_EQ(command.exportFolder, "out");
  EXPECT_EQ(command.folder, "pub");

  // Every mode that reads the folder takes the publication's zone and state.
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{}, {"--export", "out"}, {"--sign", "key"}, {"--check"}}) {
    // Each run is the mode's own options followed by zone, state and folder. For the Serve case
    // the vector starts empty, so arguments[0] in the failure message is "--zone".
    std::vector<std::string> arguments = mode;
    arguments.insert(arguments.end(), {"--zone", "Europe/Madrid", "--state=/var/lib/x", "pub"});
    ASSERT_EQ(ParseServerCommand(arguments, command).Problem(), "") << arguments[0];
    EXPECT_EQ(command.zone, "Europe/Madrid");
    EXPECT_EQ(command.state, "/var/lib/x");
  }
}

// Every form of --listen: what is taken, split into host and port, and what
// is refused.
TEST(ServerCommandTest, ListenAddressForms) {
  // One --listen text, whether it is accepted, and for accepted ones the host and port it splits
  // into. Host and port are empty or zero when refused.
  struct Case {
    std::string listen;
    bool taken;
    std::string host;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080},
      {"0.0.0.0:0", true, "0.0.0.0", 0},
      {"localhost:65535", true, "localhost", 65535},
      {"[::1]:8080", true, "::1", 8080},
      {"[::]:0", true, "::", 0},
      {"[fe80::1:2]:80", true, "fe80::1:2", 80},
      {"[::ffff:127.0.0.1]:80", true, "::ffff:127.0.0.1", 80},
      {"[2001:db8:0:0:0:0:0:1]:443", true, "2001:db8:0:0:0:0:0:1", 443},
      // Without brackets an IPv6 address cannot be told from its port.
      {"::1:8080", false, "", 0},
      {":::8080", false, "", 0},
      {"fe80::1:80", false, "", 0},
      {"[::1]", false, "", 0},
      {"[::1]:", false, "", 0},
      {"[::1]:65536", false, "", 0},
      {"[::1:8080", false, "", 0},
      {"::1]:8080", false, "", 0},
      {"[]:8080", false, "", 0},
      {"[127.0.0.1]:8080", false, "", 0},
      {"[localhost]:8080", false, "", 0},
      {"[::1%lo]:8080", false, "", 0},
      {"[[::1]]:8080", false, "", 0},
      {"[::1]x:8080", false, "", 0},
      {"[1:2:3:4:5:6:7:8:9]:80", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {":80", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {"127.0.0.1:8o", false, "", 0},
  };
  // Host and port start at values no accepted case expects, so the checks below show that
  // SplitListenAddress really wrote them.
  for (const Case& c : cases) {
    std::string host = "unchanged";
    uint16_t port = 1;
    EXPECT_EQ(SplitListenAddress(c.listen, host, port), c.taken) << c.listen;
    ServerCommand command;
    // The same text through the whole parser must be accepted exactly when SplitListenAddress
    // accepts it, so the two checks cannot drift apart.
    EXPECT_EQ(ParseServerCommand({"--listen", c.listen, "pub"}, command).Problem().empty(), c.taken)
        << c.listen;
    // For a refused address the host and port are not checked, so the splitter may leave them in
    // any state.
    if (!c.taken) continue;
    EXPECT_EQ(host, c.host) << c.listen;
    EXPECT_EQ(port, c.port) << c.listen;
    // The command keeps --listen as written, brackets included, not the split host.
    EXPECT_EQ(command.listen, c.listen);
  }
}

// The address line and the messages name the address as it is written, and a
// listener on every interface by the loopback address of its family.
TEST(ServerCommandTest, AddressesAsShown) {
  // A host and port, the text the address line shows for them, and the URL printed for the page
  // "/llista".
  struct Case {
    std::string host;
    uint16_t port;
    std::string hostAndPort;
    std::string url;
  } cases[] = {
      {"127.0.0.1", 8080, "127.0.0.1:8080", "http://127.0.0.1:8080/llista"},
      {"0.0.0.0", 80, "0.0.0.0:80", "http://127.0.0.1:80/llista"},
      {"updates.example", 81, "updates.example:81", "http://updates.example:81/llista"},
      {"::1", 8080, "[::1]:8080", "http://[::1]:8080/llista"},
      {"::", 8080, "[::]:8080", "http://[::1]:8080/llista"},
      {"0:0::0", 8080, "[0:0::0]:8080", "http://[::1]:8080/llista"},
      {"fe80::1", 1, "[fe80::1]:1", "http://[fe80::1]:1/llista"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HostAndPort(c.host, c.port), c.hostAndPort);
    EXPECT_EQ(PageUrl(c.host, c.port, "/llista"), c.url);
  }
}

// --help and --version end the parsing wherever they stand; a value may also
// follow its option after "=".
TEST(ServerCommandTest, HelpVersionAndJoinedValues) {
  // One command is reused across the parses below. Each check reads only fields that the parse
  // just before it sets.
  ServerCommand command;
  ASSERT_EQ(ParseServerCommand({"--version"}, command).Problem(), "");
  EXPECT_EQ(command.mode, ServerMode::Version);
  // --help last, after a folder and a valid listen option, still gives Help with no problem
  // reported.
  ASSERT_EQ(ParseServerCommand({"pub", "--listen", "[::1]:1", "--help"}, command).Problem(), "");
  EXPECT_EQ(command.mode, ServerMode::Help);
  // -h is the short form of --help.
  ASSERT_EQ(ParseServerCommand({"-h"}, command).Problem(), "");
  EXPECT_EQ(command.mode, ServerMode::Help);

  // Every valued option in its "=" form, including a bracketed IPv6 listen address whose value
  // contains ":".
  ASSERT_EQ(ParseServerCommand({"--listen=[::]:8080", "--page=/a", "--timeout=2", "pub"}, command)
                .Problem(),
            "");
  EXPECT_EQ(command.listen, "[::]:8080");
  EXPECT_EQ(command.page, "/a");
  EXPECT_EQ(command.headTimeoutSeconds, 2);
  EXPECT_EQ(command.folder, "pub");

  // After -- a folder may begin with a dash.
  ASSERT_EQ(ParseServerCommand({"--", "-pub"}, command).Problem(), "");
  // "--" ends option parsing, so "-pub" is taken as the folder and not read as an unknown option.
  EXPECT_EQ(command.folder, "-pub");
}

// The one line that names a mistake.
TEST(ServerCommandTest, NamesTheMistake) {
  // The arguments and the whole problem text expected for them.
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"--lisen", "127.0.0.1:1", "pub"}, "unknown option --lisen (did you mean --listen?)"},
      {{"--verison"}, "unknown option --verison (did you mean --version?)"},
      {{"--frobnicate", "pub"}, "unknown option --frobnicate"},
      // Suggested only for a near spelling, never for an option of another meaning.
      {{"--port", "80", "pub"}, "unknown option --port"},
      {{"--expor", "out", "pub"}, "unknown option --expor (did you mean --export?)"},
      {{"--lsiten", "127.0.0.1:1", "pub"}, "unknown option --lsiten (did you mean --listen?)"},
      {{"--sing", "k", "pub"}, "unknown option --sing (did you mean --sign?)"},
      {{"--settel", "1", "pub"}, "unknown option --settel (did you mean --settle?)"},
      {{"--key", "k"}, "unknown option --key"},
      {{"-x", "pub"}, "unknown option -x"},
      {{"pub", "--listen"}, "--listen needs a value"},
      {{"pub", "--timeout"}, "--timeout needs a value"},
      {{"--listen", "::1:8080", "pub"}, "--listen takes HOST:PORT or [IPV6]:PORT, not ::1:8080"},
      {{"--version=2"}, "--version takes no value"},
      {{"--max-conections", "9", "pub"},
       "unknown option --max-conections (did you mean --max-connections?)"},
      {{"--max-connections", "0", "pub"},
       "--max-connections takes a whole number from 1 to 999999"},
      {{"--max-per-address", "many", "pub"},
       "--max-per-address takes a whole number from 1 to 999999"},
      {{"--export", "out", "--max-connections", "9", "pub"},
       "--export writes files: --listen, --timeout, --log-format, --max-connections and "
       "--max-per-address do not apply"},
      {{}, "FOLDER is missing"},
      {{"--zone", "", "pub"}, "--zone needs a value"},
      {{"--state", "st", "--new-key", "key"},
       "--new-key and --public-key read no folder: --zone and --state do not apply"},
      {{"--zone=UTC", "--public-key", "key"},
       "--new-key and --public-key read no folder: --zone and --state do not apply"},
      {{"--stat", "st", "pub"}, "unknown option --stat (did you mean --state?)"},
  };
  // Each problem is compared as a whole string, so any change to a message's wording must be made
  // here too.
  for (const Case& c : cases) {
    ServerCommand command;
    EXPECT_EQ(ParseServerCommand(c.arguments, command).Problem(), c.message);
  }
}

// Only that some problem is reported; the wording of these is not pinned.
TEST(ServerCommandTest, RefusesMistakes) {
  // These include a missing folder ({}), two folders ("a", "b"), an empty --settle value although
  // 0 is taken, valid options under a mode they do not apply to, and --export given twice.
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
      // Pages that nginx and clients would fold into another path.
      {"--page", "/./llista", "pub"},
      {"--page", "//llista", "pub"},
      {"--page", "/x/../llista", "pub"},
      {"--page", "/llista/.", "pub"},
      {"--page", "/llista/..", "pub"},
      {"--page", "/llista/", "pub"},
      {"--page", "/..", "pub"},
      {"--names", "utf-8", "pub"},
      {"--log-format", "common", "pub"},
      {"--log-format", "combined", "--export", "out", "pub"},
      {"--names", "850", "--new-key", "key"},
      {"--names", "850", "--public-key", "key"},
      {"--timeout", "0", "pub"},
      {"--timeout", "soon", "pub"},
      {"--rescan", "0", "pub"},
      {"--rescan", "-1", "pub"},
      {"--settle", "-1", "pub"},
      {"--settle", "", "pub"},
      {"--sign", "key", "--settle", "1", "pub"},
      {"--export", "out", "--rescan", "5", "pub"},
      {"--check", "--max-per-address", "5", "pub"},
      {"--max-connections", "1000000", "pub"},
      {"--export", "out", "--listen", "127.0.0.1:1", "pub"},
      {"--export", "a", "--export", "b", "pub"},
      {"--frobnicate", "pub"},
      {"--listen", "[::1]", "pub"},
      {"--listen", "::1:80", "pub"},
      {"--listen=", "pub"},
      {"--help=yes"},
  };
  for (const std::vector<std::string>& arguments : mistakes) {
    ServerCommand command;
    std::string shown;
    // The arguments joined with blanks name the failing case in the message.
    for (const std::string& argument : arguments) shown += argument + " ";
    EXPECT_NE(ParseServerCommand(arguments, command).Problem(), "") << shown;
  }
}

}  // namespace
}  // namespace server
