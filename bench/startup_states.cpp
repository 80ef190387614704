// Start-up states benchmark: a mode 0 run of kivo_wftrace from "UILoaded" to "showMainScreen" (and
// on through the walked states; the helper double answers the desktop-manager install), with the
// reachability page and the features service on the loopback services stand-in, against curl
// fetching the same two URLs one after the other. Rounds are interleaved; the median and the spread
// (min..max) of each are printed. Goal: the workflow within 1.5x of curl.
#include <sys/stat.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/KivoServices.h"
#include "support/BenchProgram.h"

extern char** environ;

namespace {

// Runs the program with its output discarded and the extra environment; seconds taken, or -1.
double Timed(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
  // Owns the text that envp points into, so it must outlive the spawn call.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp, argv;
  // Pointers are taken only once env is complete; adding strings later could move them and leave
  // these pointers dangling.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // argv needs writable char pointers and args is const, hence the copy.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The clock starts before the spawn, so process creation and program loading count for both
  // sides.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns an error number directly, so anything but 0 means that no child exists to
  // wait for.
  if (spawned != 0) return -1;
  int status = 0;
  // A run that was killed or exited with an error gives -1, so that a quick failure cannot pass
  // for a fast run.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sorts its own copy, leaving the caller's order alone. Nine values give index 4, the true middle;
// an even count gives the upper of the two middle ones. The vector must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

const char* const kUsage =
    "usage: bench_startup_states\n"
    "  A mode 0 run of kivo_wftrace from \"UILoaded\" to \"showMainScreen\" against the loopback\n"
    "  services stand-in, beside curl fetching the same two addresses; 9 interleaved rounds, medians\n"
    "  and spreads. Needs curl; works in a scratch folder under $TMPDIR (else /tmp), removed at the end.\n";

int main(int argc, char** argv) {
  if (kivo::bench::AnswersHelp(argc, argv, kUsage)) return 0;
  const std::string folder = kivo::bench::MakeScratchFolder("kivo-bench-startup-");
  if (folder.empty()) return 1;
  int status = 0;
  {
    kivo::test::KivoServices services(folder, folder);
    const std::string port = services.base().substr(services.base().rfind(':') + 1);
    const std::string config = folder + "/deployment.json";
    // The port is known only once the services object exists, so the configuration is written
    // here. The stream closes with the statement, before the first run reads the file.
    std::ofstream(config) << "{\"rezServiceHost.production\": \"127.0.0.1:" << port << "\", \"reachabilityURL\": \""
                          << services.base() << "/\"}";
    const std::vector<std::string> env = {"KIVO_DEPLOYMENT_CONFIG=" + config, "KIVO_CA_FILE=" + services.caFile()};
    const std::vector<std::string> workflow = {
        std::string(KIVO_WFTRACE_PATH), "--mode", "0", "--walk", "6=-1,15=9", "--signed-in", "--access-token",
        "bench-token", "--helper", "installZNB=znbInstallComplete"};
    const std::string features = services.base() + "/zubro-rez-external/core/v3/features";
    // Two curl processes run in turn under one shell, so the shell's start is timed too. With -f
    // an HTTP error becomes a failing exit status, && passes it on, and Timed returns -1.
    // --noproxy keeps the loopback requests away from any configured proxy.
    const std::vector<std::string> curl = {
        "sh", "-c",
        "curl -s -f --noproxy '*' --cacert '" + services.caFile() + "' -o /dev/null '" + services.base() +
            "/' && curl -s -f --noproxy '*' --cacert '" + services.caFile() +
            "' -H 'x-zubro-app-id: znbc-fwcore-desktop' -H 'Accept: application/xml' -H 'Authorization: Bearer t' "
            "-o /dev/null '" + features + "'"};
    std::vector<double> w, c;
    for (int round = 0; round < 9; ++round) {
      const double a = Timed(workflow, env);
      const double b = Timed(curl, {});
      // One failed run ends the comparison without figures. It breaks out instead of returning, so
      // the services are still stopped and the folder removed.
      if (a < 0 || b < 0) {
        std::fprintf(stderr, "a run failed\n");
        status = 1;
        break;
      }
      w.push_back(a);
      c.push_back(b);
    }
    if (status == 0) {
      std::printf("mode 0 UILoaded..showMainScreen (whole kivo_wftrace run): median %.1f ms (%.1f..%.1f)\n",
                  Median(w) * 1e3, *std::min_element(w.begin(), w.end()) * 1e3,
                  *std::max_element(w.begin(), w.end()) * 1e3);
      std::printf("curl, reachability page then features:            median %.1f ms (%.1f..%.1f)\n",
                  Median(c) * 1e3, *std::min_element(c.begin(), c.end()) * 1e3,
                  *std::max_element(c.begin(), c.end()) * 1e3);
      // This is the ratio of the two medians, not a median of per-round ratios. The goal is only
      // printed; missing it does not change the exit status.
      std::printf("   workflow / curl %.2f (goal <= 1.50)\n", Median(w) / Median(c));
    }
    services.stop();
  }
  // Comes after the block, when the services object, which was given this folder, has been stopped
  // and destroyed.
  std::system(("rm -rf '" + folder + "'").c_str());
  return status;
}
