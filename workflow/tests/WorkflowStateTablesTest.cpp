// The mode tables walked through the run loop: placeholders answer scripted results, so each road
// shows which transitions a mode's table holds; plus what a table registers and when its settings
// are read.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/ManagerRun.h"

using wftest::Answer;
using wftest::ManagerRun;
using Road = std::vector<int32_t>;
using Results = std::map<int32_t, std::vector<int32_t>>;

namespace {

struct Walk {
  Road visited;  // 0, then every state entered
  bool genericError = false;
};

// Runs the mode's own table with its states answering `results`; a "genericError" is answered at
// once so that the run returns.
Walk WalkMode(int32_t mode, const Results& results, const std::map<std::string, std::string>& settings = {},
              int products = 1) {
  ManagerRun run(mode, mode == 6 ? 0 : products);
  for (const auto& [key, value] : settings) run.config.setProperty(key, value);
  // Built states answer -1 unless listed, so that a road depends on the tables alone (and no walk
  // takes the machine's locks or reaches a network).
  Results all = results;
  // emplace leaves an existing key alone, so a scripted list wins over this default. 0, 37 and 44
  // are not in the list and get no entry unless the caller scripts them.
  for (int32_t built : {1, 2, 3, 4, 5, 6, 10, 11, 12, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29,
                        30, 31, 32, 33, 34, 35, 38, 39, 40, 41, 42, 43}) {
    all.emplace(built, std::vector<int32_t>{-1});
  }
  run.manager->setPlaceholderResults(all);
  Answer again;
  again.onTarget = 0;
  again.onName = "genericError";
  again.name = "UILoaded";
  run.dispatcher->answer(again);
  run.start(false);
  run.post("UILoaded");
  run.join();
  // Read after the join, when the run adds no more transitions. State 0 is put in by hand because
  // the run starts there without an enter line.
  Walk walk;
  walk.visited.push_back(0);
  for (const std::string& line : run.analytics.transitions()) {
    // For "enter 17" substr(6) drops the word and its space, and stoi gives 17.
    if (line.rfind("enter ", 0) == 0) walk.visited.push_back(std::stoi(line.substr(6)));
  }
  for (const std::string& name : run.dispatcher->names()) walk.genericError |= name == "T0 genericError";
  return walk;
}

// The transitions of a built table, tried for every result the tables use.
std::set<std::pair<int32_t, int32_t>> Edges(WorkflowManager& manager, const std::vector<int32_t>& states) {
  // The codes probed from each state. The random test's answers, 99 apart, are all in this list; a
  // code added to a table and to kChoices but not here would be reported as an unlisted
  // transition.
  static const int32_t kResults[] = {-1, 0, 1, 2, 3, 4, 6, 7, 8, 9, 14, 15, 16, 17, 18, 19, 20, 21};
  std::set<std::pair<int32_t, int32_t>> edges;
  for (int32_t from : states) {
    // This stands outside the try, and callers pass ids the mode did not register, so it has to
    // accept those too. The machine is left on the last id probed; set the state again before
    // asking for a transition.
    manager.stateMachine.setCurrentState(from);
    for (int32_t result : kResults) {
      // A result without a transition makes getNextState throw, and that pair is left out. Two
      // results that lead to the same state give one edge, so the set says where a state can go,
      // not by which answer.
      try {
        edges.insert({from, manager.stateMachine.getNextState(result)});
      } catch (const std::exception&) {
      }
    }
  }
  return edges;
}

// In ascending order; 7, 8, 9, 13 and 36 do not occur. A state missing here is seen neither by the
// registration checks nor by Edges, so a new state must be added.
const std::vector<int32_t> kAllStates = {0,  1,  2,  3,  4,  5,  6,  10, 11, 12, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                         23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 37, 38, 39, 40, 41, 42,
                                         43, 44};

}  // namespace

// A state with several answers gives them in turn and repeats the last one. In the failed browser
// sign-in case 11 answers 6 and then 7, while 5 answers 2 on both visits, which gives 5, 11, 43,
// 5, 11, 20.
TEST(WorkflowStateTables, RoadsThroughEachModeFollowItsTransitionList) {
  const std::map<std::string, std::string> both = {{"skipZnbLaunch", "TRUE"}, {"skipLaunch", "True"}};
  struct Case {
    const char* what;
    int32_t mode;
    Results results;
    std::map<std::string, std::string> settings;
    Road road;
    // True when the last state on the road gave an answer without a transition: 5 answering 3
    // stops mode 2 at 5, while in mode 0 the same answer leads to 38.
    bool genericError;
  };
  // Traced for the first case: 5 answers 2 and leads to 11, 11 answers 7 and leads to 20, 12
  // answers 18 and leads to 40, and 40 answers 16 and leads to 1. Without the 16, state 40 answers
  // -1: with skipUpdateInfo that leads to 17, otherwise the run ends in genericError.
  const std::vector<Case> cases = {
      {"update, signed in, update available", 2, {{5, {2}}, {11, {7}}, {12, {18}}, {40, {16}}}, {},
       {0, 2, 6, 4, 5, 11, 20, 12, 40, 1, 17, 25, 34, 31, 44}, false},
      {"update without launching the desktop manager", 2, {{5, {2}}, {11, {7}}, {12, {18}}, {40, {16}}},
       {{"skipZnbLaunch", "true"}}, {0, 2, 6, 4, 5, 11, 20, 12, 40, 1, 17, 25, 31, 44}, false},
      {"update skipping the update screen: elevated at once", 2, {{5, {2}}, {11, {7}}, {12, {18}}},
       {{"skipUpdateInfo", "TRUE"}}, {0, 1, 6, 4, 5, 11, 20, 12, 40, 17, 25, 34, 31, 44}, false},
      {"update screen answered -1 without skipUpdateInfo", 2, {{5, {2}}, {11, {7}}, {12, {18}}}, {},
       {0, 2, 6, 4, 5, 11, 20, 12, 40}, true},
      {"update, sign-in first, then no update", 2, {{5, {2}}, {11, {6}}, {43, {2}}, {12, {17}}}, {},
       {0, 2, 6, 4, 5, 11, 43, 37, 19, 20, 12, 41, 44}, false},
      {"update: failed browser sign-in checks the network again", 2,
       {{5, {2}}, {11, {6, 7}}, {43, {3}}, {12, {17}}}, {}, {0, 2, 6, 4, 5, 11, 43, 5, 11, 20, 12, 41, 44}, false},
      {"update: no network has no transition", 2, {{5, {3}}}, {}, {0, 2, 6, 4, 5}, true},
      {"install, signed in, consent given", 0, {{5, {2}}, {11, {7}}, {15, {9}}}, {},
       {0, 1, 6, 4, 5, 11, 20, 15, 38, 17, 18, 37, 19, 21, 23, 34, 35, 44}, false},
      {"install skipping both launches", 0, {{5, {2}}, {11, {7}}, {15, {9}}}, both,
       {0, 1, 6, 4, 5, 11, 20, 15, 38, 17, 18, 37, 19, 21, 23, 30, 44}, false},
      {"install skipping both launches, launch from the finish screen", 0,
       {{5, {2}}, {11, {7}}, {15, {9}}, {30, {14}}}, both,
       {0, 1, 6, 4, 5, 11, 20, 15, 38, 17, 18, 37, 19, 21, 23, 30, 35, 44}, false},
      {"install skipping the product launch only", 0, {{5, {2}}, {11, {7}}, {15, {8}}}, {{"skipLaunch", "true"}},
       {0, 1, 6, 4, 5, 11, 20, 15, 16, 38, 17, 18, 37, 19, 21, 23, 34, 30, 44}, false},
      {"install skipping the desktop manager's launch only", 0, {{5, {2}}, {11, {7}}, {15, {9}}},
       {{"skipZnbLaunch", "true"}}, {0, 1, 6, 4, 5, 11, 20, 15, 38, 17, 18, 37, 19, 21, 23, 35, 44}, false},
      {"install offline: no sign-in, no consent", 0, {{5, {3}}}, {},
       {0, 1, 6, 4, 5, 38, 17, 18, 37, 19, 21, 23, 34, 35, 44}, false},
      {"install: browser sign-in fails, page sign-in succeeds", 0, {{5, {2}}, {11, {6}}, {43, {21}}, {14, {2}}}, {},
       {0, 1, 6, 4, 5, 11, 43, 14, 20, 15}, true},
      {"install: sign-in skipped", 0, {{5, {2}}, {11, {6}}, {43, {3}}}, {},
       {0, 1, 6, 4, 5, 11, 43, 38, 17, 18, 37, 19, 21, 23, 34, 35, 44}, false},
      {"install: locks not obtained; the lock screen has no exit", 0, {{6, {4}}}, {}, {0, 1, 6, 10}, true},
      {"desktop-manager-only install runs the install table", 5, {{5, {3}}}, both,
       {0, 1, 6, 4, 5, 38, 17, 18, 37, 19, 21, 23, 30, 44}, false},
      {"uninstall, signed out", 1, {{5, {2}}, {11, {6}}}, {}, {0, 1, 6, 4, 5, 11, 17, 39, 28, 29, 32, 37, 44}, false},
      {"uninstall, signed in", 1, {{5, {2}}, {11, {7}}}, {}, {0, 1, 6, 4, 5, 11, 17, 39, 28, 29, 32, 37, 44}, false},
      {"uninstall offline", 1, {{5, {3}}}, {}, {0, 1, 6, 4, 5, 17, 39, 28, 29, 32, 37, 44}, false},
      {"suite with two selected products", 4, {{5, {2}}, {11, {7}}, {15, {9}}, {24, {19, 19, 20}}}, {},
       {0, 1, 6, 4, 5, 11, 20, 15, 38, 17, 18, 37, 19, 21, 22, 24, 23, 24, 23, 24, 34, 30, 44}, false},
      {"suite: skipLaunch is not read, skipZnbLaunch ends on the finish screen", 4,
       {{5, {3}}, {24, {19, 20}}, {30, {14}}}, both,
       {0, 1, 6, 4, 5, 38, 17, 18, 37, 19, 21, 22, 24, 23, 24, 30, 35, 44}, false},
      {"package download", 6, {{5, {2}}}, {}, {0, 4, 5, 19, 26, 38, 17, 42, 27, 33, 44}, false},
      {"package download waits for the network", 6, {{5, {3}}}, {}, {0, 4, 5}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // How often 24 goes back to 23 comes from its scripted answers, not from the two products
    // passed here: 19, 19, 20 gives two passes and then 34.
    const Walk walk = WalkMode(c.mode, c.results, c.settings, 2);
    EXPECT_EQ(walk.visited, c.road);
    EXPECT_EQ(walk.genericError, c.genericError);
  }
}

// What each table registers: state 3 only where a relaunch may happen (never entered here), state
// 10 without exits, mode 6 without a helper or locks, mode 2 starting where skipUpdateInfo says.
TEST(WorkflowStateTables, RegisteredStatesAndFixedRows) {
  const std::map<int32_t, std::set<int32_t>> expected = {
      {0, {0, 1, 3, 4, 5, 6, 10, 11, 14, 15, 16, 17, 18, 19, 20, 21, 23, 30, 34, 35, 37, 38, 43, 44}},
      {5, {0, 1, 3, 4, 5, 6, 10, 11, 14, 15, 16, 17, 18, 19, 20, 21, 23, 30, 34, 35, 37, 38, 43, 44}},
      {4, {0, 1, 3, 4, 5, 6, 10, 11, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 30, 34, 35, 37, 38, 43, 44}},
      {1, {0, 1, 4, 5, 6, 10, 11, 17, 28, 29, 32, 37, 39, 44}},
      {2, {0, 1, 2, 4, 5, 6, 10, 11, 12, 14, 17, 19, 20, 25, 31, 34, 35, 37, 40, 41, 43, 44}},
      {6, {0, 4, 5, 17, 19, 26, 27, 33, 38, 42, 44}},
  };
  for (const auto& [mode, states] : expected) {
    SCOPED_TRACE(mode);
    ManagerRun run(mode);
    run.manager->setPlaceholderResults({});
    run.manager->buildStateTables();
    std::set<int32_t> registered;
    for (int32_t id : kAllStates) {
      if (run.manager->stateMachine.hasState(id)) registered.insert(id);
    }
    EXPECT_EQ(registered, states);
    const auto edges = Edges(*run.manager, kAllStates);
    for (const auto& [from, to] : edges) {
      EXPECT_NE(from, 10) << "state 10 leads to " << to;
      EXPECT_NE(to, 3) << "state 3 is entered from " << from;
    }
    EXPECT_TRUE(WorkflowManager::isModeComplete(mode)) << "every state of every mode is built";
  }
  // Each value needs a new manager or a new build, because the choice is fixed at build time.
  // "TrUe" makes 1 the state after 0, while "yes" leaves it at 2.
  for (const auto& [skip, first] : std::vector<std::pair<std::string, int32_t>>{{"TrUe", 1}, {"yes", 2}, {"", 2}}) {
    ManagerRun run(2);
    run.config.setProperty("skipUpdateInfo", skip);
    run.manager->setPlaceholderResults({});
    run.manager->buildStateTables();
    run.manager->stateMachine.setCurrentState(0);
    EXPECT_EQ(run.manager->stateMachine.getNextState(-1), first) << skip;
  }
}

// The settings are read while the tables are built: a change later in the run changes nothing.
TEST(WorkflowStateTables, SettingsAreReadOncePerBuild) {
  ManagerRun run(0);
  run.manager->setPlaceholderResults({});
  run.manager->buildStateTables();
  // Both settings matter for the last check: with neither, 23 leads to 34, and with skipLaunch
  // alone it still does; with both it leads to 30.
  run.config.setProperty("skipZnbLaunch", "true");
  run.config.setProperty("skipLaunch", "true");
  run.manager->stateMachine.setCurrentState(23);
  EXPECT_EQ(run.manager->stateMachine.getNextState(-1), 34);
  run.manager->buildStateTables();
  run.manager->stateMachine.setCurrentState(23);
  EXPECT_EQ(run.manager->stateMachine.getNextState(-1), 30) << "a new build reads the new values";
}

// Each state's enter and leave events are registered with the analytics manager as it is added,
// before any transition; no manager, no registration and still the same table.
TEST(WorkflowStateTables, StateEventsRegisteredPerMode) {
  struct Case {
    int32_t mode;
    std::map<int32_t, std::pair<int32_t, int32_t>> events;  // all others 19/19
  };
  const std::vector<Case> cases = {
      {0, {{0, {19, 0}}, {43, {1, 19}}, {18, {3, 5}}, {23, {8, 9}}, {44, {10, 19}}}},
      {4, {{0, {19, 0}}, {43, {1, 19}}, {18, {3, 5}}, {23, {8, 9}}, {44, {10, 19}}}},
      {5, {{0, {19, 0}}, {43, {1, 19}}, {18, {3, 5}}, {23, {8, 9}}, {44, {10, 19}}}},
      {1, {{28, {0, 10}}}},
      {2, {{0, {19, 0}}, {43, {1, 19}}, {12, {13, 19}}, {40, {14, 19}}, {41, {15, 19}}, {25, {8, 9}}, {44, {10, 19}}}},
      {6, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ManagerRun run(c.mode);
    run.manager->setPlaceholderResults({});
    run.manager->buildStateTables();
    std::vector<std::string> expected;
    for (int32_t id : kAllStates) {
      if (!run.manager->stateMachine.hasState(id)) continue;
      auto found = c.events.find(id);
      // A state without an entry counts as 19 for both kinds. State 18 in mode 0 has {3, 5}, which
      // gives "register 18 0 3" and "register 18 1 5".
      const auto pair = found == c.events.end() ? std::make_pair(19, 19) : found->second;
      expected.push_back("register " + std::to_string(id) + " 0 " + std::to_string(pair.first));
      expected.push_back("register " + std::to_string(id) + " 1 " + std::to_string(pair.second));
    }
    auto registered = run.analytics.linesStartingWith({"register "});
    // The order of registration is not checked, and as text "register 10" sorts before "register
    // 2", so both sides go through the same sort. Vectors keep duplicates, so a state registered
    // twice would fail.
    std::sort(registered.begin(), registered.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(registered, expected);

    ManagerRun quiet(c.mode, 1, false);
    quiet.manager->setPlaceholderResults({});
    quiet.manager->buildStateTables();
    EXPECT_TRUE(quiet.analytics.lines().empty());
    EXPECT_EQ(Edges(*quiet.manager, kAllStates), Edges(*run.manager, kAllStates));
  }
}

// Random answers from every state: each step is one of the table's transitions, and the run ends
// at 44 or on "genericError", never in a crash. Every state's last scripted answer has no
// transition, so that loops end.
TEST(WorkflowStateTables, RandomResultsTakeListedTransitionsOrEndOnGenericError) {
  // A fixed seed and plain remainders instead of a standard distribution give the same sequence
  // with every standard library, so a failing mode and round can be repeated.
  std::mt19937 random(20261212);
  // -1 stands three times among the 18 entries and so comes up about one time in six; 99 is in no
  // table and can end a walk early.
  const int32_t kChoices[] = {-1, -1, -1, 2, 3, 4, 6, 7, 8, 9, 14, 16, 17, 18, 19, 20, 21, 99};
  for (int32_t mode : {0, 1, 2, 4, 5, 6}) {
    for (int round = 0; round < 15; ++round) {
      SCOPED_TRACE("mode " + std::to_string(mode) + " round " + std::to_string(round));
      Results results;
      for (int32_t id : kAllStates) {
        std::vector<int32_t>& list = results[id];
        // Zero to three random answers, then 99, so no list is empty. As every known id gets a
        // list, WalkMode's default of -1 does not apply here.
        const size_t length = random() % 4;
        for (size_t i = 0; i < length; ++i) list.push_back(kChoices[random() % std::size(kChoices)]);
        list.push_back(99);
      }
      std::map<std::string, std::string> settings;
      for (const char* key : {"skipLaunch", "skipZnbLaunch", "skipUpdateInfo"}) {
        settings[key] = random() % 2 ? "true" : "false";
      }
      std::set<std::pair<int32_t, int32_t>> settingEdges;
      {
        // A separate manager gives the edges allowed for this round. It needs the same settings as
        // the walk, because they change the table.
        ManagerRun tables(mode);
        for (const auto& [k, v] : settings) tables.config.setProperty(k, v);
        tables.manager->setPlaceholderResults({});
        tables.manager->buildStateTables();
        settingEdges = Edges(*tables.manager, kAllStates);
      }

      const Walk walk = WalkMode(mode, results, settings);
      ASSERT_FALSE(walk.visited.empty());
      for (size_t i = 1; i < walk.visited.size(); ++i) {
        EXPECT_TRUE(settingEdges.count({walk.visited[i - 1], walk.visited[i]}))
            << walk.visited[i - 1] << " -> " << walk.visited[i];
      }
      // On two bools != is an exclusive or: a walk that ends both ways, or neither way, fails.
      EXPECT_TRUE(walk.genericError != (walk.visited.back() == 44));
    }
  }
}
