// marvek: the command-line client of marvekd. Binds SIGINT and SIGTERM to the
// root context (so a waiting command ends on its own with exit code 130), takes
// the socket path from MARVEK_SOCKET and runs one command. Starts no thread: the
// signals are watched through a descriptor that every wait polls.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/signals.h"
#include "internal/cli/cli.h"

int main(int argc, char** argv) {
  using namespace marvek;
  base::Context ctx = base::WatchTermination(base::Context::Background());

  cli::Env env;
  const char* socket = std::getenv("MARVEK_SOCKET");
  env.Socket = socket && *socket ? socket : cli::kDefaultSocket;
  return cli::Run(ctx, std::vector<std::string>(argv + 1, argv + argc), std::move(env));
}
