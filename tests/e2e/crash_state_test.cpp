// The state file survives a killed service: the real marvekd, in a private network namespace, is
// killed with SIGKILL at random moments while a client toggles autoconnect as fast as it is
// answered, 300 times. After every kill the file is whole JSON holding the old or the new value,
// with mode 0600, and the next start leaves no temporary file behind. The seed of the moments is
// printed; MARVEK_CRASH_SEED repeats a run.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include "internal/base/json.h"
#include "testing/netns.h"
#include "testing/service_harness.h"

namespace marvek {
namespace {

using namespace std::chrono_literals;

// The names in `dir` that are temporary files of a save of its state file (or of the tunnel
// configuration).
std::vector<std::string> temporaries(const std::string& dir) {
  static const std::regex tmp(R"(\.(state|sing-box)-[0-9]+\.tmp)");
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (std::regex_match(name, tmp)) out.push_back(name);
  }
  return out;
}

std::string setting(bool on) {
  return std::string("{\"cmd\":\"autoconnect\",\"args\":{\"enabled\":") + (on ? "true" : "false") + "}}\n";
}

TEST(CrashSafeState, KilledWhileTogglingAutoconnectTheFileHoldsTheOldOrTheNewValue) {
  MARVEK_REQUIRE_PRIVATE_NETWORK();
  testing::ServiceHarness h;  // no panel: the setting needs none
  h.Seed({"access-k", "refresh-k"});
  auto seededParsed = base::ParseJson(testing::ReadFile(h.state()));
  ASSERT_TRUE(seededParsed.ok());
  const base::Json seeded = *seededParsed;

  unsigned seed = std::random_device{}();
  if (const char* s = std::getenv("MARVEK_CRASH_SEED"); s && *s)
    seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("MARVEK_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);

  // Leftovers of earlier kills, planted once; a file that only looks like one stays.
  const std::string lib = h.dir() / "lib", run = h.runDir();
  std::filesystem::create_directories(run);
  testing::WriteFile(lib + "/.state-4242.tmp", "{\"refresh_token\":\"old\"}", 0600);
  testing::WriteFile(run + "/.sing-box-77.tmp", "{}", 0600);
  testing::WriteFile(lib + "/.state-notes.tmp", "mine", 0600);

  bool value = false;  // what the file holds: autoconnect starts off
  int killedMidSave = 0;
  for (int round = 0; round < 300 && !HasFailure(); round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto service = h.Start();
    ASSERT_FALSE(HasFailure()) << service->Stderr();
    EXPECT_EQ(temporaries(lib), std::vector<std::string>{}) << "left after the start";
    EXPECT_EQ(temporaries(run), std::vector<std::string>{}) << "left after the start";

    std::atomic<bool> stop{false};
    bool acked = value, asked = value;  // the last answered value, and the one asked for last
    std::thread toggler([&] {
      for (int i = 0; i < 100000 && !stop.load(); i++) {
        asked = !acked;
        const std::string answer = h.Ask(setting(asked), 5s);
        if (answer.find("\"ok\":true") == std::string::npos) return;  // the service is gone
        acked = asked;
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng)));
    service->Signal(SIGKILL);
    ASSERT_TRUE(service->Wait(10s));
    stop.store(true);
    toggler.join();

    const std::string text = testing::ReadFile(h.state());
    auto parsed = base::ParseJson(text);
    ASSERT_TRUE(parsed.ok() && parsed->is_object()) << "damaged: " << text;
    const base::Json& got = *parsed;
    const bool on = got.contains("autoconnect") && got["autoconnect"] == true;
    EXPECT_TRUE(on == acked || on == asked) << "acked " << acked << ", asked " << asked << ": " << text;
    for (const char* key : {"device_key", "device_id", "device_name", "access_token", "refresh_token"}) {
      EXPECT_EQ(got.value(key, base::Json()), seeded.value(key, base::Json())) << key;
    }
    struct stat st {};
    ASSERT_EQ(stat(h.state().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (!temporaries(lib).empty()) killedMidSave++;
    value = on;
  }

  auto service = h.Start();
  EXPECT_EQ(temporaries(lib), std::vector<std::string>{});
  EXPECT_EQ(testing::ReadFile(lib + "/.state-notes.tmp"), "mine");
  service->Signal(SIGTERM);
  EXPECT_EQ(service->ExitCode(15s), 0) << service->Stderr();
  RecordProperty("killed_mid_save", std::to_string(killedMidSave));
  std::printf("kills that left a temporary file: %d of 300\n", killedMidSave);
}

}  // namespace
}  // namespace marvek
