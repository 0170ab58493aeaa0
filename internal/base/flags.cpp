/*
 * Defines command-line options, parses words into them and prints their summary. Each definition
 * records where the value lives and stores the default there at once; Parse then writes through
 * those pointers, so callers read results from their own variables or the returned pointers.
 * Options must be defined before Parse meets them, or it reports them as unknown. Failures found
 * while parsing go through one helper that writes the message, then the usage, and returns the
 * error.
 */
#include "internal/base/flags.h"

#include <cstdio>
#include <cstdlib>

#include "internal/base/quote.h"

namespace marvek::base {

namespace {

// The values strconv.ParseBool accepts.
bool ParseBool(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (s == t) {
      out = true;
      return true;
    }
  }
  for (auto f : kFalse) {
    if (s == f) {
      out = false;
      return true;
    }
  }
  // An unknown word leaves the caller's value untouched.
  return false;
}

// The value name and the help text shown: the first back-quoted word of the help text
// names the value and loses its quotes; otherwise "string" for a text option and nothing
// for a boolean one.
void UnquoteUsage(std::string_view usage, bool isBool, std::string& name, std::string& text) {
  // The full text is the fallback when there is no pair of back quotes; a single one is kept as
  // written. With a pair, "a `PATH` to x" gives the name PATH and the text "a PATH to x".
  text = std::string(usage);
  const size_t open = usage.find('`');
  if (open != std::string_view::npos) {
    const size_t close = usage.find('`', open + 1);
    if (close != std::string_view::npos) {
      name = std::string(usage.substr(open + 1, close - open - 1));
      text = std::string(usage.substr(0, open)) + name + std::string(usage.substr(close + 1));
      return;
    }
  }
  name = isBool ? "" : "string";
}

}  // namespace

FlagSet::FlagSet(std::string name, TextWriter output) : name_(std::move(name)), output_(std::move(output)) {}

FlagSet::Flag& FlagSet::Define(std::string name, std::string usage) {
  // Map nodes do not move, so the returned reference survives later definitions. When the name
  // exists, try_emplace returns the existing entry, whose key the message prints.
  auto [it, inserted] = flags_.try_emplace(std::move(name));
  if (!inserted) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), it->first.c_str());
    std::abort();
  }
  it->second.usage = std::move(usage);
  return it->second;
}

void FlagSet::StringVar(std::string& out, std::string name, std::string def, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage));
  f.str = &out;
  // Copied before the move below: the summary keeps showing the default after parsing has changed
  // the variable.
  f.def = def;
  out = std::move(def);
}

void FlagSet::BoolVar(bool& out, std::string name, bool def, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage));
  f.isBool = true;
  f.boolean = &out;
  f.def = def ? "true" : "false";
  out = def;
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  // The option keeps a raw pointer to this string, so it gets its own allocation; growth of the
  // vector would move strings held directly in it.
  strings_.push_back(std::make_unique<std::string>());
  StringVar(*strings_.back(), std::move(name), std::move(def), std::move(usage));
  return strings_.back().get();
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  bools_.push_back(std::make_unique<bool>(false));
  BoolVar(*bools_.back(), std::move(name), def, std::move(usage));
  return bools_.back().get();
}

void FlagSet::Write(std::string_view text) const {
  if (output_) output_(text);
}

void FlagSet::PrintUsage() const {
  if (usage_) {
    usage_(*this);
    return;
  }
  Write(name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n");
  PrintDefaults();
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    std::string valueName, text;
    UnquoteUsage(f.usage, f.isBool, valueName, text);
    // Added before the length test below, so only "  -v", four characters with no value name,
    // stays on one line; "  -p PATH" does not.
    if (!valueName.empty()) line += " " + valueName;
    // A one-letter boolean option keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : text) {
      if (c == '\n') {
        // Continuation lines get the same indent as the first line of help.
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    if (f.isBool) {
      if (f.def == "true") line += " (default true)";
    } else if (!f.def.empty()) {
      line += " (default " + Quote(f.def) + ")";
    }
    out += line + "\n";
  }
  return out;
}

bool FlagSet::IsSet(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

Error FlagSet::Fail(std::string msg) {
  Write(msg + "\n");
  PrintUsage();
  return Error::New(std::move(msg));
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  // Clears the marks and leftover words of an earlier Parse. Stored values are not put back to
  // their defaults.
  for (auto& [name, f] : flags_) f.set = false;
  args_.clear();
  auto rest = [&](size_t from) { args_.assign(args.begin() + static_cast<std::ptrdiff_t>(from), args.end()); };
  while (i < args.size()) {
    const std::string& word = args[i];
    // Also stops at an empty word and a lone "-". The word is not consumed, so it becomes the
    // first of Args().
    if (word.size() < 2 || word[0] != '-') break;
    size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) {  // "--" ends the options
        i++;
        break;
      }
    }
    std::string name = word.substr(dashes);
    // At most two dashes were removed, so "---x" arrives here as "-x" and "-=x" as "=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      rest(i + 1);
      return Fail("bad flag syntax: " + word);
    }
    // From here on, i points at the word after the option, which is where a separate value would
    // be.
    i++;
    bool hasValue = false;
    std::string value;
    // Splits at the first '=' only: "-state=a=b" has the value "a=b". "-state=" has an empty
    // value, which differs from having none.
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      rest(i);
      // Looked at only after the lookup failed, so a set may define its own "h" or "help".
      if (name == "help" || name == "h") {
        PrintUsage();
        return ErrHelp;
      }
      return Fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.isBool) {
      // A bare name means true. The next word is never taken as its value: "-debug false" switches
      // debug on and leaves "false" in Args().
      bool v = true;
      if (hasValue && !ParseBool(value, v)) {
        rest(i);
        return Fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      }
      *f.boolean = v;
    } else {
      if (!hasValue) {
        if (i == args.size()) {
          rest(i);
          return Fail("flag needs an argument: -" + name);
        }
        // Taken whatever it looks like, so "-state -debug" stores "-debug" as the state.
        value = args[i++];
      }
      *f.str = std::move(value);
    }
    f.set = true;
  }
  rest(i);
  return Error();
}

}  // namespace marvek::base
