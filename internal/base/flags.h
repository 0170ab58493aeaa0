// Command-line option parsing for both programs. Options are written with one or two
// leading dashes; a text option takes its value after '=' or as the next word; a boolean
// option is switched on by its bare name or takes "=true"/"=false" (also 1, t, T, TRUE,
// True, 0, f, F, FALSE, False). Parsing stops at the first word that is not an option (a
// lone "-" is not one) or after "--"; Args() holds the rest. A repeated option keeps its
// last value. Errors are reported, never fatal: the message line and then the usage go to
// the output writer, and Parse returns the error. "-h"/"-help" (one or two dashes), when
// not defined as options, write the usage and return ErrHelp.
// A FlagSet is used by one thread at a time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"  // TextWriter

namespace marvek::base {

// Returned by Parse for a help request.
inline const Error ErrHelp = Error::New("flag: help requested");

class FlagSet {
 public:
  FlagSet(std::string name, TextWriter output);
  FlagSet(FlagSet&&) = default;
  FlagSet& operator=(FlagSet&&) = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define an option; the returned pointer lives as long as the set (moves included).
  // The first back-quoted word of `usage` names the value in the summary. Defining a name
  // twice is a programming error and aborts.
  std::string* String(std::string name, std::string def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);
  // The same, storing into `out` (which must outlive the set's parsing).
  void StringVar(std::string& out, std::string name, std::string def, std::string usage);
  void BoolVar(bool& out, std::string name, bool def, std::string usage);

  // Parses `args` (the words after the program or command name). Returns an empty Error,
  // ErrHelp, or a parse error whose text is the message line written to the output.
  Error Parse(const std::vector<std::string>& args);
  // The words after the options.
  const std::vector<std::string>& Args() const { return args_; }
  // True when the option was given on the command line during Parse.
  bool IsSet(std::string_view name) const;

  const std::string& Name() const { return name_; }
  const TextWriter& Output() const { return output_; }

  // Replaces the usage writer called on errors and help requests; the default writes
  // "Usage of NAME:\n" and then Defaults().
  void SetUsage(std::function<void(const FlagSet&)> usage) { usage_ = std::move(usage); }
  void PrintUsage() const;
  // The option summary: every option in name order, "  -name[ valuename]" then
  // "\n    \t" (a one-letter name without value name: "\t") and the help text, then
  // " (default \"x\")" or " (default true)" when the default is not empty or false.
  std::string Defaults() const;
  void PrintDefaults() const { Write(Defaults()); }

 private:
  struct Flag {
    bool isBool = false;
    std::string* str = nullptr;
    bool* boolean = nullptr;
    std::string def;  // as text: the value, or "true"/"false"
    std::string usage;
    bool set = false;
  };
  Flag& Define(std::string name, std::string usage);
  Error Fail(std::string msg);
  void Write(std::string_view text) const;

  std::string name_;
  TextWriter output_;
  std::function<void(const FlagSet&)> usage_;
  std::map<std::string, Flag, std::less<>> flags_;
  // Storage for String/Bool values (unique_ptr keeps addresses stable across moves).
  std::vector<std::unique_ptr<std::string>> strings_;
  std::vector<std::unique_ptr<bool>> bools_;
  std::vector<std::string> args_;
};

}  // namespace marvek::base
