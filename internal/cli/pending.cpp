// Handlers of the commands this build does not have yet. Each command word
// stays known (it is not reported as an unknown command); its handler says that
// it is missing and fails. A real handler replaces its line here.
#include <string>

#include "internal/cli/commands.h"

namespace marvek::cli {

namespace {

int notAvailable(const char* word, const Env& env) {
  if (env.Stderr) env.Stderr(std::string("marvek: ") + word + " is not available in this build\n");
  return kExitFailed;
}

}  // namespace

int cmdLogout(const base::Context&, const std::vector<std::string>&, const Env& env) {
  return notAvailable("logout", env);
}
int cmdActivate(const base::Context&, const std::vector<std::string>&, const Env& env) {
  return notAvailable("activate", env);
}
int cmdAutoConnect(const base::Context&, const std::vector<std::string>&, const Env& env) {
  return notAvailable("autoconnect", env);
}

}  // namespace marvek::cli
