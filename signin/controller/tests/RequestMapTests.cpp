// The request map, the request objects, the mocked workflow results and the shared text constants.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "signin/controller/MockedWorkflows.h"
#include "signin/controller/VekControllerMapHander.h"

namespace zubro::vekcontroller {
namespace {

using zubro::vek::APIStatusResult;
using zubro::vek::GetTyxAccessTokenApiResult;
using zubro::vek::GetVekProfileResult;
using zubro::vek::ProcessAuthResultApiResult;

// Equality of std::error_code covers both value and category, so an expected code built here
// matches a status only if that status was made in the same category; an equal number from another
// category would fail.
std::error_code Code(int value) { return {value, zubro::vek::GetVekStatusCodeCategory()}; }

// The same status goes into the outer record and the inner result. The record is held by
// shared_ptr, so tests can check by pointer that the map hands back the very object that was
// added.
std::shared_ptr<APIStatusResult<GetVekProfileResult>> Profile(int status) {
  return std::make_shared<APIStatusResult<GetVekProfileResult>>(
      APIStatusResult<GetVekProfileResult>{Code(status), std::make_shared<GetVekProfileResult>(Code(status))});
}

// A task that records, synchronously, which request started a run and what its count was then.
struct StartLog {
  std::mutex mutex;
  std::vector<std::pair<unsigned long, uint32_t>> starts;
  // The task captures this log and the map by reference, so both must outlive the run. It calls
  // GetRequest while ExecuteRequest is still starting it, so a non-recursive lock held across the
  // task call and also taken by GetRequest would deadlock.
  RequestTask TaskFor(VekControllerMapHander& map, unsigned long id) {
    return [this, &map, id]() {
      auto request = map.GetRequest(id);
      std::lock_guard<std::mutex> guard(mutex);
      starts.emplace_back(id, request->executeCount.load());
      // The record is already written at this point and the asynchronous part is empty. That is
      // why the tests can read starts without the mutex once ExecuteRequest has returned.
      return std::async(std::launch::async, [] {}).share();
    };
  }
};

TEST(RequestMapTest, NumbersStartAtOneAndAnExistingEntryIsKept) {
  VekControllerMapHander map;
  EXPECT_EQ(1u, map.GetNextRequestId());
  EXPECT_EQ(2u, map.GetNextRequestId());
  EXPECT_EQ(3u, map.GetNextRequestId());

  auto first = map.AddRequest<GetVekProfileResult>(2, nullptr, nullptr, kApiGetProfile, nullptr);
  // A second add under number 2 asks for another kind and API but gets the first entry back
  // unchanged, so a caller cannot assume that the returned request has the kind it asked for.
  auto second = map.AddRequest<GetTyxAccessTokenApiResult>(2, nullptr, nullptr, kApiAccessToken, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(kResultProfile, map.GetRequest(2)->resultType);
  EXPECT_EQ(kApiGetProfile, map.GetRequest(2)->api);
  // Numbering starts at 1, so 0 is free to mean "no request"; GetRequestIdForWorkflowId answers 0
  // in that sense.
  EXPECT_EQ(nullptr, map.GetRequest(0));
  EXPECT_EQ(nullptr, map.GetRequest(9));
}

TEST(RequestMapTest, ExecuteRequestRaisesTheCountBeforeTheTaskAndSkipsRequestsWithoutTask) {
  VekControllerMapHander map;
  StartLog log;
  auto request = map.AddRequest<GetVekProfileResult>(1, nullptr, nullptr, kApiSignIn, log.TaskFor(map, 1));
  map.ExecuteRequest(request);
  map.ExecuteRequest(request);
  // Fatal on a mismatch, because the next lines index into the vector.
  ASSERT_EQ(2u, log.starts.size());
  EXPECT_EQ(1u, log.starts[0].second);  // the body sees 1 on its first run
  EXPECT_EQ(2u, log.starts[1].second);

  // executeCount counts started tasks, not calls: without a task it stays at 0. A null request is
  // accepted and ignored.
  auto idle = map.AddRequest<GetVekProfileResult>(2, nullptr, nullptr, kApiSignIn, nullptr);
  map.ExecuteRequest(idle);
  map.ExecuteRequest(nullptr);
  EXPECT_EQ(0u, idle->executeCount.load());
  map.WaitForAllRequests();
}

TEST(RequestMapTest, PendingRequestsStartInNumberOrderAndOnlyWhenTheyNeverRan) {
  VekControllerMapHander map;
  StartLog log;
  std::vector<std::shared_ptr<Request>> requests;
  // Numbers added out of order, so that the map's own order is not the number order.
  for (unsigned long id : {12ul, 3ul, 7ul, 1ul, 2ul}) {
    requests.push_back(map.AddRequest<GetVekProfileResult>(id, nullptr, nullptr, kApiSignIn, log.TaskFor(map, id)));
  }
  // Running request 2 directly raises its count to 1, which takes it out of the pending set. Of
  // 12, 3, 7, 1 and 2, the pending call then starts 1, 3, 7 and 12.
  map.ExecuteRequest(map.GetRequest(2));
  // Drops the entry for the direct run of request 2, so the log holds just what the pending calls
  // start.
  log.starts.clear();
  map.ExecutePendingRequests();
  std::vector<unsigned long> order;
  for (auto& start : log.starts) order.push_back(start.first);
  EXPECT_EQ((std::vector<unsigned long>{1, 3, 7, 12}), order);
  // The first pending call raised the four counts to 1, so a second call starts nothing and the
  // log stays at four entries.
  map.ExecutePendingRequests();
  EXPECT_EQ(4u, log.starts.size());
  map.WaitForAllRequests();
}

TEST(RequestMapTest, ResultsAccumulateAndTheLatestIsReadEveryTime) {
  VekControllerMapHander map;
  auto request = map.AddRequest<GetVekProfileResult>(1, nullptr, nullptr, kApiGetProfile, nullptr);

  // Reading before any result was added is not an error: the caller gets status 1 with a null
  // result, and the read is not counted.
  auto pending = map.GetResult<GetVekProfileResult>(1);
  EXPECT_EQ(Code(1), pending->status);
  EXPECT_EQ(nullptr, pending->result);
  EXPECT_EQ(pending, map.GetResult<GetVekProfileResult>(1));  // the shared record
  EXPECT_EQ(0u, request->resultReadCount.load());

  auto added = Profile(0);
  EXPECT_EQ(request, map.AddResult<GetVekProfileResult>(1, Profile(404)));
  // The results are now 404 followed by 0, and the later one wins. Reading does not consume it:
  // two reads return the same pointer and bring resultReadCount from 0 to 2.
  map.AddResult<GetVekProfileResult>(1, added);
  EXPECT_EQ(added, map.GetResult<GetVekProfileResult>(1));
  EXPECT_EQ(added, map.GetResult<GetVekProfileResult>(1));
  EXPECT_EQ(2u, request->resultReadCount.load());

  // A number without an entry reads as status 7, which sets it apart from status 1 for a known
  // request still without a result. Numbers 42 and 43 share one such record, so a caller must not
  // modify it.
  auto unknown = map.GetResult<GetVekProfileResult>(42);
  EXPECT_EQ(Code(7), unknown->status);
  EXPECT_EQ(nullptr, unknown->result);
  EXPECT_EQ(unknown, map.GetResult<GetVekProfileResult>(43));
  // Each result kind has records of its own.
  EXPECT_EQ(Code(7), map.GetResult<ProcessAuthResultApiResult>(42)->status);
}

TEST(RequestMapTest, KindMismatchesAndUnknownNumbersThrowWithTheirTexts) {
  VekControllerMapHander map;
  map.AddRequest<GetVekProfileResult>(1, nullptr, nullptr, kApiGetProfile, nullptr);
  map.AddRequest<ProcessAuthResultApiResult>(2, nullptr, nullptr, kApiProcessAuth, nullptr);

  struct Case {
    const char* name;
    std::function<void()> call;
    const char* text;
  } cases[] = {
      {"result for an unknown number", [&] { map.AddResult<GetVekProfileResult>(9, Profile(0)); },
       "Trying to insert result but no map entry or trying to insert invalid ResultType"},
      {"result of another kind",
       [&] {
         // Request 1 exists but was added with the profile kind, so the token result is refused
         // with the same text as for an unknown number.
         map.AddResult<GetTyxAccessTokenApiResult>(1, std::make_shared<APIStatusResult<GetTyxAccessTokenApiResult>>());
       },
       "Trying to insert result but no map entry or trying to insert invalid ResultType"},
      {"reading another kind", [&] { map.GetResult<GetTyxAccessTokenApiResult>(1); },
       "Trying to retrieve Request of invalid ResultType"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      // Non-fatal, so the remaining cases still run when one call fails to throw.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      // Compares characters; EXPECT_EQ on two C strings would compare their addresses.
      EXPECT_STREQ(c.text, error.what());
    }
  }
  // The refused additions and the refused read left request 1 as it was, still pending with status
  // 1.
  EXPECT_EQ(Code(1), map.GetResult<GetVekProfileResult>(1)->status);  // unchanged

  auto auth = std::make_shared<APIStatusResult<ProcessAuthResultApiResult>>(
      APIStatusResult<ProcessAuthResultApiResult>{Code(0), std::make_shared<ProcessAuthResultApiResult>("done")});
  map.AddResult<ProcessAuthResultApiResult>(2, auth);
  EXPECT_EQ(auth, map.GetResult<ProcessAuthResultApiResult>(2));
}

TEST(RequestMapTest, WorkflowsAndWorkflowIds) {
  VekControllerMapHander map;
  auto request = map.AddRequest<GetVekProfileResult>(3, nullptr, nullptr, kApiSignIn, nullptr);
  // An entry without workflows and an unknown number both give an empty string, and such a read
  // leaves workflowReadCount at 0.
  EXPECT_EQ("", map.GetWorkflow(3));
  EXPECT_EQ(0u, request->workflowReadCount.load());
  EXPECT_EQ("", map.GetWorkflow(99));

  map.AppendWorkflow(request, "{\"id\":\"first\"}");
  map.AppendWorkflow(request, "{\"id\":\"second\"}");
  // Of several appended workflows the last one is returned, and this first successful read raises
  // the count to 1.
  EXPECT_EQ("{\"id\":\"second\"}", map.GetWorkflow(3));
  EXPECT_EQ(1u, request->workflowReadCount.load());

  // An empty id is not stored: looking it up gives 0, not 3.
  map.AddWorkflowId("", 3);
  EXPECT_EQ(0u, map.GetRequestIdForWorkflowId(""));
  map.AddWorkflowId("instance-1", 3);
  // Registering an id again replaces its number, here 3 by 7, although no request 7 was added to
  // this map.
  map.AddWorkflowId("instance-1", 7);
  EXPECT_EQ(7u, map.GetRequestIdForWorkflowId("instance-1"));
  EXPECT_EQ(0u, map.GetRequestIdForWorkflowId("instance-2"));
}

TEST(RequestMapTest, WaitForAllRequestsWaitsForRunsStillGoing) {
  VekControllerMapHander map;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  auto request = map.AddRequest<GetVekProfileResult>(1, nullptr, nullptr, kApiSignIn, [&]() {
    return std::async(std::launch::async, [&, released] {
             released.wait();
             finished = true;
           })
        .share();
  });
  // Must return while the run is still blocked on the promise. If it waited for the run, the
  // releasing thread below would never be created and the test would hang.
  map.ExecuteRequest(request);
  std::thread releaser([&] {
    // The delay gives WaitForAllRequests time to begin waiting before the run is released; a
    // version that returned at once would then find finished still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.set_value();
  });
  map.WaitForAllRequests();
  // Kept non-fatal so that the join below is reached; destroying a joinable std::thread would
  // terminate the program.
  EXPECT_TRUE(finished.load());
  releaser.join();
}

TEST(RequestTest, SpinnerHidesUnlessTheAddressPassesAJumpPage) {
  struct Case {
    const char* url;
    bool hide;
  } cases[] = {
      {"https://ident.example.test/tyx/jump/abc?x=1", false},
      {"/tyx/jump/", false},
      {"", true},
      {"HTTPS://IDENT.EXAMPLE.TEST/TYX/JUMP/ABC", true},
      {"https://ident.example.test/tyx/jum/p/", true},
  };
  // The rows show a case-sensitive search for "/tyx/jump/" anywhere in the address: the bare path
  // matches without a host, while the upper-case form and "/tyx/jum/p/" do not, so the spinner is
  // hidden for them.
  Request request(kResultProfile, 1, nullptr, nullptr, kApiSignIn, nullptr);
  for (const auto& c : cases) EXPECT_EQ(c.hide, request.ShouldHideSpinner(c.url)) << c.url;
  std::string url = "unchanged";
  // The false return goes with an untouched string, so a caller has to check the return value
  // before using the address.
  EXPECT_FALSE(request.GetUrlOnWindowClose(url));
  EXPECT_EQ("unchanged", url);
  EXPECT_FALSE(request.HandleCustomAction(nullptr, "https://x.test/"));
}

TEST(RequestTest, PendingWorkflowResultIsTakenOnce) {
  Request request(kResultProfile, 1, nullptr, nullptr, kApiSignIn, nullptr);
  EXPECT_EQ(nullptr, request.TakePendingWorkflowResult());
  // The request takes ownership of a copy of the mocked result. Taking it moves that ownership
  // out, which leaves null for the next take.
  request.SetPendingWorkflowResult(std::make_unique<zubro::vek::WorkflowResult>(MockedWorkflows::SignoutUser()));
  auto taken = request.TakePendingWorkflowResult();
  ASSERT_NE(nullptr, taken);
  EXPECT_EQ("signout_user", taken->GetId());
  EXPECT_EQ(nullptr, request.TakePendingWorkflowResult());
}

TEST(MockedWorkflowsTest, FiveFixedResults) {
  struct Case {
    const zubro::vek::WorkflowResult& result;
    const char* id;
    const char* response;
  } cases[] = {
      {MockedWorkflows::DeviceTokenAdded(), "device_token_added",
       "vek_lib://workflow_result?error_code=device_token_added"},
      {MockedWorkflows::DeviceTokenInvalidated(), "device_token_invalidated",
       "vek_lib://workflow_result?error_code=device_token_invalidated&invalidated_user="},
      {MockedWorkflows::SignoutUserWithoutConfirmation(), "signout_user_without_confirmation",
       "vek_lib://workflow_result?trigger_code=workflow_module_signout_action"},
      {MockedWorkflows::SignoutUser(), "signout_user", "vek_lib://workflow_result?trigger_code=signout_menu_click"},
      {MockedWorkflows::SigninUser(), "signin_user", "vek_lib://workflow_result?trigger_code=signin_menu_click"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.id, c.result.GetId());
    EXPECT_EQ(c.id, c.result.GetInstanceId());
    EXPECT_EQ("1", c.result.GetVersion());
    EXPECT_EQ("MOCKED_WORKFLOW", c.result.GetType());
    EXPECT_EQ(c.response, c.result.GetResponse());
    EXPECT_EQ("", c.result.GetAuthTerminationUrl());
    EXPECT_FALSE(c.result.GetDeviceTokenInvalidationCheckRequired());
  }
  // A user works on a copy; the shared one stays.
  zubro::vek::WorkflowResult copy = MockedWorkflows::DeviceTokenInvalidated();
  // The mocked response ends in "invalidated_user=" with no value, so the user is appended: the
  // copy now ends in "invalidated_user=user-7". Binding a reference here instead of copying would
  // risk carrying that user into later calls.
  copy.SetResponse(copy.GetResponse() + "user-7");
  EXPECT_EQ("vek_lib://workflow_result?error_code=device_token_invalidated&invalidated_user=",
            MockedWorkflows::DeviceTokenInvalidated().GetResponse());
}

}  // namespace
}  // namespace zubro::vekcontroller
