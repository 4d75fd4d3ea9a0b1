// The SDK's scoring and admin calls against an in-process fake service:
// what a client without a service does, the errors users read, the mutexes,
// and what a failed connection leaves behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../rpc/fake_server.h"
#include "../rpc/scripted_node.h"
#include "../runtime/runtime_test_support.h"
#include "kelm/sdk/services.h"
#include "open_connections.h"

namespace kelm::sdk {
namespace {

using rpc::codec::ScoreRequest;
using rpc::codec::ScoreResponse;
using rpc::testing::bytes_of;
using rpc::testing::FakeServer;
using rpc::testing::RefusedPort;
using rpc::testing::reply_with;
using rpc::testing::ScriptedReply;
using rpc::testing::status_only;
using runtime::testing::finish;
using runtime::testing::make_runtime;
using runtime::testing::run;
using runtime::testing::wait_until;

constexpr const char* kScore = "/scoring.Scoring/Score";
constexpr const char* kHealth = "/scoring.Scoring/Health";
constexpr const char* kAdvance = "/admin.Admin/AdvanceEpoch";

// Drives connect to completion on the runtime. On failure it records the error as a test failure
// and then aborts the process, because it has no services value it could return.
AuxiliaryServices connected(runtime::Runtime& rt, std::optional<std::string> scoring,
                            std::optional<std::string> admin) {
  auto services = run(rt, AuxiliaryServices::connect(std::move(scoring), std::move(admin)));
  if (!services) {
    ADD_FAILURE() << services.error().to_string();
    std::abort();
  }
  return *services;
}

// Each operation's outcome as one text: its value, or the error's display.
std::string score_text(runtime::Runtime& rt, const AuxiliaryServices& s, ScoreRequest request = {}) {
  // run blocks until the call's future completes on the runtime. A success is shown by its winner
  // field alone.
  auto reply = run(rt, s.score(std::move(request)));
  return reply ? "winner " + std::to_string(reply->winner) : reply.error().to_string();
}
std::string health_text(runtime::Runtime& rt, const AuxiliaryServices& s) {
  auto reply = run(rt, s.scoring_health());
  // The outer check is the call's result. The inner boolean is the reported health, so a transport
  // error and an unhealthy reply give different texts.
  return reply ? (*reply ? "healthy" : "unhealthy") : reply.error().to_string();
}
std::string advance_text(runtime::Runtime& rt, const AuxiliaryServices& s) {
  auto reply = run(rt, s.advance_epoch());
  return reply ? "epoch " + std::to_string(*reply) : reply.error().to_string();
}

TEST(AuxiliaryServicesTest, MissingServicesFailAtOnce) {
  auto rt = make_runtime();
  FakeServer server;
  // Built with neither service, so each call has to fail from its own configuration check. The
  // three messages name the URL that is missing for that call.
  const AuxiliaryServices none;
  EXPECT_EQ(score_text(*rt, none), "Service not configured: No scoring_url was provided when creating KelmClient");
  EXPECT_EQ(health_text(*rt, none), "Service not configured: No scoring_url was provided when creating KelmClient");
  EXPECT_EQ(advance_text(*rt, none), "Service not configured: No admin_url was provided when creating KelmClient");

  // With only the admin service, the scoring calls still fail without traffic.
  const AuxiliaryServices admin_only = connected(*rt, std::nullopt, server.uri());
  EXPECT_EQ(health_text(*rt, admin_only),
            "Service not configured: No scoring_url was provided when creating KelmClient");
  EXPECT_TRUE(server.calls().empty());
}

TEST(AuxiliaryServicesTest, RepliesAndFailures) {
  auto rt = make_runtime();
  FakeServer server;
  const AuxiliaryServices services = connected(*rt, server.uri(), server.uri());

  // An empty request goes out as it is: empty texts and lists, zeros.
  server.script(kScore, reply_with({bytes_of("07 00000000000000 00 00 00")}));
  EXPECT_EQ(score_text(*rt, services), "winner 7");
  ASSERT_EQ(server.calls().size(), 1u);
  // The recorded request bytes are the encoding of a default-constructed ScoreRequest, which
  // checks that the client sends it unchanged.
  EXPECT_EQ(server.calls()[0].request, bytes_of("00 00 0000000000000000 00 00 0000000000000000"));

  // Each case names the method path to script, the reply the server gives, which text helper to
  // run, and the text it must produce.
  struct Case {
    const char* name;
    const char* path;
    ScriptedReply reply;
    std::string (*operation)(runtime::Runtime&, const AuxiliaryServices&);
    std::string text;
  };
  // The status code's display text appears spelled out in full in the expected message below,
  // along with the server's message in quotes.
  const ScriptedReply refused = status_only(grpc::StatusCode::FAILED_PRECONDITION, "not a local network");
  const std::vector<Case> cases = {
      {"healthy", kHealth, reply_with({bytes_of("01")}), health_text, "healthy"},
      {"unhealthy", kHealth, reply_with({bytes_of("00")}), health_text, "unhealthy"},
      {"not a boolean", kHealth, reply_with({bytes_of("02")}), health_text,
       R"(gRPC error: code: 'Internal error', message: "expected boolean")"},
      {"advanced", kAdvance, reply_with({bytes_of("0500000000000000")}), advance_text, "epoch 5"},
      {"no reply message", kAdvance, reply_with({}), advance_text,
       R"(gRPC error: code: 'Internal error', message: "Missing response message.")"},
      {"service status", kAdvance, refused, advance_text,
       "gRPC error: code: 'The system is not in a state required for the operation's execution', message: \"not a "
       "local network\""},
  };
  // Each case scripts its own path before calling, so earlier cases leave no reply in the way. The
  // case name is streamed so a failure says which one.
  for (const auto& c : cases) {
    server.script(c.path, c.reply);
    EXPECT_EQ(c.operation(*rt, services), c.text) << c.name;
  }
}

// Two score calls are sent one after the other; an advance_epoch started
// while the first is held at the service completes meanwhile.
TEST(AuxiliaryServicesTest, EachServiceHasItsOwnMutex) {
  auto rt = make_runtime();
  FakeServer server;
  const AuxiliaryServices services = connected(*rt, server.uri(), server.uri());
  ScriptedReply held = reply_with({bytes_of("01 00000000000000 00 00 00")});
  // Gate "release" holds this reply before its first message until the test opens it, which keeps
  // the first score call pending.
  held.wait_before[0] = "release";
  server.script_calls(kScore, {held});
  // The expected winners below show the held reply serves the first Score call and this reply
  // serves the second.
  server.script(kScore, reply_with({bytes_of("02 00000000000000 00 00 00")}));
  server.script(kAdvance, reply_with({bytes_of("0900000000000000")}));

  auto first = rt->spawn(services.score({}));
  // Waiting until the first call is recorded makes sure the second score starts while the first
  // still holds the scoring mutex.
  wait_until([&] { return server.calls().size() == 1; }, "first score at the service");
  auto second = rt->spawn(services.score({}));
  // Completes while scoring is blocked, so the admin service cannot be sharing the scoring
  // service's lock.
  EXPECT_EQ(advance_text(*rt, services), "epoch 9");
  EXPECT_FALSE(first.is_finished());

  server.open_gate("release");
  auto first_result = finish(first);
  auto second_result = finish(second);
  ASSERT_TRUE(first_result && *first_result && second_result && *second_result);
  EXPECT_EQ((*first_result)->winner, 1u);
  EXPECT_EQ((*second_result)->winner, 2u);
  std::vector<std::string> paths;
  for (const auto& call : server.calls()) paths.push_back(call.path);
  // The second Score reaches the server only after the first is released, while AdvanceEpoch was
  // recorded in between.
  EXPECT_EQ(paths, (std::vector<std::string>{kScore, kAdvance, kScore}));
}

TEST(AuxiliaryServicesTest, AFailedConnectionLeavesNothingConnected) {
  auto rt = make_runtime();
  FakeServer scoring;
  RefusedPort refused;

  // The refused port gives the same connection error whichever service it is used for, so one
  // expected text serves both orders.
  const std::string at = "127.0.0.1:" + std::to_string(refused.port());
  const std::string down = "Error initializing RPC client: transport error: failed to connect to " + at +
                           ": Connection refused (" + at + ")";
  auto admin_down = run(*rt, AuxiliaryServices::connect(scoring.uri(), refused.uri()));
  ASSERT_FALSE(admin_down);
  EXPECT_EQ(admin_down.error().to_string(), down);
  // The scoring channel had connected; it is closed with the failed build.
  wait_until([&] { return testing::open_connections_to(scoring.port()) == 0; }, "scoring connection closed");

  // Scoring is tried first here, so its failure returns before the admin URL is used.
  auto scoring_down = run(*rt, AuxiliaryServices::connect(refused.uri(), scoring.uri()));
  ASSERT_FALSE(scoring_down);
  EXPECT_EQ(scoring_down.error().to_string(), down);
  EXPECT_EQ(testing::open_connections_to(scoring.port()), 0);  // admin was never tried

  // A space in the host makes the URI fail to parse. The error comes before any connection attempt
  // and carries no address.
  auto bad = run(*rt, AuxiliaryServices::connect(std::nullopt, "http://bad host"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "Error initializing RPC client: invalid URI");
}

}  // namespace
}  // namespace kelm::sdk
