// marvek metrics: prints the service's metrics in the Prometheus text format, the same text
// that marvekd keeps in its metrics file.
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/cli/commands.h"
#include "internal/cli/terminal_text.h"

namespace marvek::cli {

int cmdMetrics(const base::Context& ctx, const std::vector<std::string>& args, const Env& env) {
  base::FlagSet flags = newFlags("metrics", env);
  if (!parse(flags, args, 0)) return kExitUsage;

  std::string text;
  const proto::Into into([&](const base::Json& data) -> base::Error {
    const auto it = data.is_object() ? data.find("text") : data.end();
    if (it == data.end() || !it->is_string()) return base::Error::New("the metrics answer holds no text");
    text = it->get<std::string>();
    return {};
  });
  if (base::Error err = env.Call(ctx, "metrics", {}, into, kStatusTimeout)) return report(env, err);
  // Line by line: the text's own line ends stay, any other control character is escaped.
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out += terminalText(std::string_view(text).substr(at, end - at)) + "\n";
    at = end + 1;
  }
  write(env.Stdout, out);
  return kExitOK;
}

}  // namespace marvek::cli
