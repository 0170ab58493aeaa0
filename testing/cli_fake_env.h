// Test fixture for the CLI's tests: an Env whose writers collect into strings
// and whose Call is a scripted fake that records every request, and a runner
// of one command line with it. Header-only, in the CLI's namespace so its tests
// use it unqualified. Not thread-safe: used by one test at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/cli/cli.h"

namespace marvek::cli {

struct FakeCall {
  struct Seen {
    std::string cmd;
    std::optional<std::string> args;  // compact JSON, nullopt for none
    bool wantsResult = false;
    Duration timeout{};
  };
  std::vector<Seen> seen;
  std::string data;  // the answer's data (JSON text), empty for none
  base::Error fail;  // returned instead of an answer when set
};

// A scripted "watch" stream: the data lines it delivers, then how it ends.
struct FakeWatch {
  std::vector<std::string> cmds;   // the commands watched
  std::vector<std::string> lines;  // the data of each line (JSON text)
  // What ends the stream once the lines are out. Empty: the context's time-out, as if it had
  // passed, when the context has one; otherwise Ctrl+C (base::Canceled).
  base::Error end;
  size_t delivered = 0;                // the lines the handler took
  std::optional<Duration> deadlineIn;  // how far off the context's deadline was
};

struct Captured {
  std::string out, err;
  std::string both;  // stdout and stderr in the order written
  std::shared_ptr<FakeCall> call = std::make_shared<FakeCall>();
  std::shared_ptr<FakeWatch> watch = std::make_shared<FakeWatch>();

  // An Env writing into out/err (and both), with the fake Call unless
  // `realCall`, and a fixed clock.
  Env env(bool realCall = false, base::Time now = base::Time::FromUnix(1767322800)) {
    Env e;
    e.Stdout = [this](std::string_view s) {
      out += s;
      both += s;
    };
    e.Stderr = [this](std::string_view s) {
      err += s;
      both += s;
    };
    e.Now = [now] { return now; };
    e.IsTerminal = [] { return false; };
    if (!realCall) {
      e.Call = [c = call](const base::Context&, const std::string& cmd, const proto::Args& args,
                          const proto::Into& result, Duration timeout) -> base::Error {
        c->seen.push_back(
            {cmd, args.present() ? std::optional(base::Dump(args.json())) : std::nullopt, result.present(), timeout});
        if (c->fail) return c->fail;
        if (!c->data.empty() && result.present()) return result(base::ParseJson(c->data).value());
        return {};
      };
      e.Watch = [w = watch](const base::Context& ctx, const std::string& cmd,
                            const std::function<bool(const base::Json&)>& each) -> base::Error {
        w->cmds.push_back(cmd);
        const auto deadline = ctx.Deadline();
        if (deadline) w->deadlineIn = *deadline - base::Clock::now();
        for (const std::string& line : w->lines) {
          w->delivered++;
          if (!each(base::ParseJson(line).value())) return {};
        }
        if (w->end) return w->end;
        return deadline ? base::DeadlineExceeded : base::Canceled;
      };
    }
    return e;
  }
};

// What one Run with the fake Call did.
struct Outcome {
  int code;
  std::string out, err;
  std::string both;  // stdout and stderr in the order written
  std::vector<FakeCall::Seen> seen;
};

// Runs the command line `args` on the background context, the fake Call
// answering with `data` (JSON text, empty for none) or failing with `fail`.
inline Outcome runCommand(const std::vector<std::string>& args, std::string data = "", base::Error fail = {}) {
  Captured c;
  c.call->data = std::move(data);
  c.call->fail = std::move(fail);
  const int code = Run(base::Context::Background(), args, c.env());
  return {code, c.out, c.err, c.both, c.call->seen};
}

}  // namespace marvek::cli
