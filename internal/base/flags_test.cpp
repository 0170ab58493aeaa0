/*
 * Exercises option parsing and the usage summary, mostly on a realistic set of daemon options that
 * collects its output in a string. Tests build a fresh set per case, since parsed values stay in
 * the set. Accepted input must write nothing, while errors must write the message followed by the
 * complete usage text. Smaller sets cover layout details, custom usage and moving a set.
 */
#include "internal/base/flags.h"

#include <gtest/gtest.h>

namespace marvek::base {
namespace {

// The service's option set, as the service defines it.
struct DaemonFlags {
  // Member order matters: the writer appends to out, and the pointers below are initialised by
  // calls on fs, so both must exist first. The writer captures this, so an object of this type has
  // to stay where it was made.
  std::string out;
  FlagSet fs{"marvekd", [this](std::string_view s) { out += s; }};
  std::string* state = fs.String("state", "/var/lib/marvek/state.json", "state file (tokens, device id); mode 0600");
  std::string* socket = fs.String("socket", "/run/marvek/marvekd.sock", "unix socket of the marvek CLI");
  std::string* singbox = fs.String(
      "singbox", "", "sing-box binary (default: $MARVEK_SINGBOX, /opt/marvek-vpn/bin/sing_box/sing-box, $PATH)");
  std::string* group = fs.String("group", "marvek", "group allowed to use the socket");
  bool* debug = fs.Bool("debug", false, "verbose logging");
  bool* version = fs.Bool("version", false, "print the version and exit");
  bool* allowNonRoot =
      fs.Bool("allow-non-root", false, "development only: run without root (the tunnel will not start)");
};

// Options appear in name order, not in the order of definition: -allow-non-root is defined last
// and printed first. Empty and false defaults, as for -singbox and -debug, get no "(default ...)"
// part.
const char kDaemonUsage[] =
    "Usage of marvekd:\n"
    "  -allow-non-root\n"
    "    \tdevelopment only: run without root (the tunnel will not start)\n"
    "  -debug\n"
    "    \tverbose logging\n"
    "  -group string\n"
    "    \tgroup allowed to use the socket (default \"marvek\")\n"
    "  -singbox string\n"
    "    \tsing-box binary (default: $MARVEK_SINGBOX, /opt/marvek-vpn/bin/sing_box/sing-box, $PATH)\n"
    "  -socket string\n"
    "    \tunix socket of the marvek CLI (default \"/run/marvek/marvekd.sock\")\n"
    "  -state string\n"
    "    \tstate file (tokens, device id); mode 0600 (default \"/var/lib/marvek/state.json\")\n"
    "  -version\n"
    "    \tprint the version and exit\n";

TEST(Flags, AcceptedForms) {
  const struct {
    std::vector<std::string> args;
    std::string state;
    bool debug;
    // What Args() must hold afterwards. Parsing ends at the first plain word, so in the "extra"
    // case the later "-state=/s" stays here and the state keeps its default.
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "/var/lib/marvek/state.json", false, {}},
      {{"-state=/s"}, "/s", false, {}},
      {{"--state=/s"}, "/s", false, {}},
      {{"-state", "/s"}, "/s", false, {}},
      {{"--state", "/s"}, "/s", false, {}},
      {{"-state="}, "", false, {}},
      {{"-state", "-debug"}, "-debug", false, {}},  // the next word is the value, whatever it is
      {{"-state", "/a", "--state=/b"}, "/b", false, {}},
      {{"-debug"}, "/var/lib/marvek/state.json", true, {}},
      {{"--debug"}, "/var/lib/marvek/state.json", true, {}},
      {{"-debug", "-debug=false"}, "/var/lib/marvek/state.json", false, {}},
      {{"-debug", "false"}, "/var/lib/marvek/state.json", true, {"false"}},
      {{"-debug", "extra", "-state=/s"}, "/var/lib/marvek/state.json", true, {"extra", "-state=/s"}},
      {{"--", "-debug"}, "/var/lib/marvek/state.json", false, {"-debug"}},
      {{"-", "-debug"}, "/var/lib/marvek/state.json", false, {"-", "-debug"}},
  };
  for (const auto& c : cases) {
    // A new set for each case; otherwise a value stored by one case would show up in the next.
    DaemonFlags f;
    EXPECT_TRUE(f.fs.Parse(c.args).ok()) << f.out;
    EXPECT_EQ(*f.state, c.state);
    EXPECT_EQ(*f.debug, c.debug);
    EXPECT_EQ(f.fs.Args(), c.rest);
    EXPECT_EQ(f.out, "");
  }
}

TEST(Flags, BooleanValues) {
  for (const char* v : {"1", "t", "T", "TRUE", "true", "True"}) {
    DaemonFlags f;
    EXPECT_TRUE(f.fs.Parse({std::string("-debug=") + v}).ok());
    EXPECT_TRUE(*f.debug) << v;
  }
  for (const char* v : {"0", "f", "F", "FALSE", "false", "False"}) {
    DaemonFlags f;
    // The bare -debug first turns the option on, so a false result can only come from the value
    // under test and not from the default.
    EXPECT_TRUE(f.fs.Parse({"-debug", std::string("--debug=") + v}).ok());
    EXPECT_FALSE(*f.debug) << v;
  }
}

TEST(Flags, ErrorsWriteMessageThenUsage) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-state"}, "flag needs an argument: -state"},
      {{"-debug", "--socket"}, "flag needs an argument: -socket"},
      {{"-debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"-debug="}, "invalid boolean value \"\" for -debug: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    DaemonFlags f;
    const Error err = f.fs.Parse(c.args);
    // An Error converts to true when it holds a failure, the reverse of ok().
    ASSERT_TRUE(err) << c.message;
    // Callers tell a help request from a mistake by identity, so an ordinary parse error must not
    // match ErrHelp.
    EXPECT_FALSE(Is(err, ErrHelp));
    EXPECT_EQ(err.text(), c.message);
    // Comparing the whole output also proves that message and usage are each written once, in this
    // order. The message names the option with one dash even where two were typed, as for
    // "--socket".
    EXPECT_EQ(f.out, c.message + "\n" + kDaemonUsage);
  }
}

TEST(Flags, HelpRequest) {
  for (const char* word : {"-h", "-help", "--help", "--h"}) {
    DaemonFlags f;
    // The option before the help word parses normally; help is recognised when parsing reaches it.
    EXPECT_TRUE(Is(f.fs.Parse({"-debug", word}), ErrHelp)) << word;
    // Usage alone: unlike an error, a help request has no message line.
    EXPECT_EQ(f.out, kDaemonUsage);
  }
  // A set that defines "h" gets the option instead.
  FlagSet fs("x", nullptr);
  bool* h = fs.Bool("h", false, "hosts");
  EXPECT_TRUE(fs.Parse({"-h"}).ok());
  EXPECT_TRUE(*h);
}

TEST(Flags, SummaryLayout) {
  std::string out;
  FlagSet fs("marvek connect", [&](std::string_view s) { out += s; });
  // Everything between the back quotes becomes the value name, spaces included, so the summary
  // shows "-server marvek servers".
  fs.String("server", "", "id or name from `marvek servers`");
  fs.String("country", "", "two-letter country code");
  fs.String("p", "", "a `PATH` to x");
  // The quote inside the default is escaped in the summary: a"b is printed as "a\"b".
  fs.String("s", "a\"b", "one letter");
  fs.Bool("v", false, "verbose");
  // The default follows the last line of the help text, not the first.
  fs.Bool("on", true, "first line\nsecond line");
  // An unpaired back quote names nothing: the value is called "string" and the quote stays in the
  // text.
  fs.String("tick", "", "single ` quote");
  fs.PrintUsage();
  EXPECT_EQ(out,
            "Usage of marvek connect:\n"
            "  -country string\n"
            "    \ttwo-letter country code\n"
            "  -on\n"
            "    \tfirst line\n"
            "    \tsecond line (default true)\n"
            "  -p PATH\n"
            "    \ta PATH to x\n"
            "  -s string\n"
            "    \tone letter (default \"a\\\"b\")\n"
            "  -server marvek servers\n"
            "    \tid or name from marvek servers\n"
            "  -tick string\n"
            "    \tsingle ` quote\n"
            "  -v\tverbose\n");
}

TEST(Flags, CustomUsageAndVars) {
  std::string out;
  FlagSet fs("marvek status", [&](std::string_view s) { out += s; });
  // Starts as the opposite of the default, so the check after BoolVar shows that defining the
  // option wrote to it.
  bool json = true;
  fs.BoolVar(json, "json", false, "print JSON");
  EXPECT_FALSE(json);  // the default is stored at once
  fs.SetUsage([](const FlagSet& set) { set.Output()("custom usage of " + set.Name() + "\n"); });
  EXPECT_TRUE(fs.Parse({"--json", "a", "b"}).ok());
  EXPECT_TRUE(json);
  EXPECT_TRUE(fs.IsSet("json"));
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"a", "b"}));
  // A second Parse on the same set; only this one fails, so the output holds one message and one
  // custom usage.
  EXPECT_TRUE(fs.Parse({"-nope"}));
  EXPECT_EQ(out, "flag provided but not defined: -nope\ncustom usage of marvek status\n");
}

TEST(Flags, MovedSetKeepsValues) {
  FlagSet a("a", nullptr);
  std::string* s = a.String("s", "", "");
  // The string is owned through a unique_ptr, so the move hands over ownership and leaves its
  // address alone. The pointer obtained from the old set therefore sees what the new one parses.
  FlagSet b = std::move(a);
  EXPECT_TRUE(b.Parse({"-s", "v"}).ok());
  EXPECT_EQ(*s, "v");
}

}  // namespace
}  // namespace marvek::base
