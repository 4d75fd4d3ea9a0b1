// The owned-object listing stream against a scripted node: which pages are
// asked for, with which tokens, and what the consumer sees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../runtime/runtime_test_support.h"
#include "fake_server.h"
#include "kelm/rpc/api/rpc_client.h"
#include "kelm/rpc/proto/requests.h"
#include "scripted_node.h"

namespace kelm::rpc {
namespace {

using runtime::testing::finish;
using runtime::testing::make_runtime;
using runtime::testing::run;
using runtime::testing::wait_until;
using testing::encoded;
using testing::FakeServer;
using testing::hanging;
using testing::reply_with;
using testing::requests_on;
using testing::ScriptedReply;
using testing::status_only;

// The method path that every test scripts replies for and then reads the recorded requests back
// from.
constexpr const char* kPath = "/kelm.rpc.StateService/ListOwnedObjects";

using Token = std::optional<std::vector<uint8_t>>;

// A present token made of the text's bytes; token("") is present but empty, which the second case
// tells apart from no token at all.
Token token(std::string text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A page whose objects are named by their ids.
ScriptedReply page(std::vector<std::string> ids, Token next = std::nullopt) {
  // A page built without `next` leaves next_page_token absent, which is the last-page signal the
  // cases rely on; the response is encoded as the single message of one scripted call.
  proto::ListOwnedObjectsResponse response;
  for (auto& id : ids) response.objects.push_back(proto::Object{.object_id = std::move(id)});
  response.next_page_token = std::move(next);
  return reply_with({encoded(response)});
}

// One word per result of next(): "end" when it yields nothing, "{Code}: {message}" for a failed
// item, otherwise the object id, or "?" when the object has none.
std::string describe(const std::optional<rpc_client::OwnedObjectPages::Item>& item) {
  if (!item) return "end";
  if (!*item) return std::string(transport::status_code_name(item->error().code)) + ": " + item->error().message;
  return (*item)->object_id.value_or("?");
}

// Reads up to `limit` items (the end included), then once more after an end.
asio::awaitable<std::vector<std::string>> read_items(rpc_client::OwnedObjectPages pages, size_t limit) {
  std::vector<std::string> seen;
  // A limit of 1 stops after the first item, so the "reading one item" case checks that no second
  // request is sent while items remain unread; an end always gets one more read, so every full run
  // ends in "end", "end".
  while (seen.size() < limit) {
    seen.push_back(describe(co_await pages.next()));
    if (seen.back() == "end") {
      seen.push_back(describe(co_await pages.next()));
      break;
    }
  }
  co_return seen;
}

// Quoting a present token makes an empty one read "\"\"" and an absent one read none, so
// tokens_sent can tell the two apart.
std::string token_text(const Token& t) { return t ? "\"" + std::string(t->begin(), t->end()) + "\"" : "none"; }

class OwnedObjectPagesTest : public ::testing::Test {
 protected:
  // Opens a client on the fixture's shared server_; PagesAndTokens instead makes its own server
  // for each case.
  rpc_client::Client client() {
    auto made = rpc_client::Client::create(server_.uri());
    EXPECT_TRUE(made);
    return *made;
  }

  std::unique_ptr<runtime::Runtime> rt_ = make_runtime();
  FakeServer server_;
};

TEST_F(OwnedObjectPagesTest, PagesAndTokens) {
  struct Case {
    const char* name;
    std::vector<ScriptedReply> pages;
    size_t read_limit;
    std::vector<std::string> items;
    std::vector<std::string> tokens_sent;  // page_token of each request
  };
  // The rules these cases pin down: any present token, even an empty one, asks for another page. A
  // page without a token ends the stream, and an empty page ends it despite a token. A failed call
  // yields one error item before the end, and the token each request carries is the previous
  // page's next_page_token.
  const std::vector<Case> cases = {
      {"three pages",
       {page({"a", "b"}, token("p2")), page({"c", "d"}, token("p3")), page({"e"})},
       100,
       {"a", "b", "c", "d", "e", "end", "end"},
       {"none", "\"p2\"", "\"p3\""}},
      {"an empty but present token asks for another page",
       {page({"a"}, token("")), page({"b"})},
       100,
       {"a", "b", "end", "end"},
       {"none", "\"\""}},
      {"an empty page ends the stream even with a token",
       {page({}, token("more"))},
       100,
       {"end", "end"},
       {"none"}},
      {"a failed first call is yielded once",
       {status_only(grpc::StatusCode::UNAVAILABLE, "down")},
       100,
       {"Unavailable: down", "end", "end"},
       {"none"}},
      {"a failure on the third page",
       {page({"a", "b"}, token("p2")), page({"c"}, token("p3")),
        status_only(grpc::StatusCode::INTERNAL, "boom")},
       100,
       {"a", "b", "c", "Internal: boom", "end", "end"},
       {"none", "\"p2\"", "\"p3\""}},
      {"reading one item sends one request",
       {page({"a", "b"}, token("p2")), page({"c"})},
       1,
       {"a"},
       {"none"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case keeps the recorded requests to that case alone.
    FakeServer server;
    server.script_calls(kPath, c.pages);
    auto made = rpc_client::Client::create(server.uri());
    ASSERT_TRUE(made);
    rpc_client::OwnedObjectPages pages = made->list_owned_objects(proto::ListOwnedObjectsRequest{.owner = "ab"});
    EXPECT_EQ(run(*rt_, read_items(std::move(pages), c.read_limit)), c.items);

    std::vector<std::string> tokens_sent;
    // Every request, follow-ups included, keeps the caller's owner. It carries
    // proto::object_read_mask(), since the request given here sets no read_mask.
    for (const auto& request : requests_on<proto::ListOwnedObjectsRequest>(server, kPath)) {
      tokens_sent.push_back(token_text(request.page_token));
      EXPECT_EQ(request.owner, "ab");
      EXPECT_EQ(request.read_mask, proto::object_read_mask());
    }
    EXPECT_EQ(tokens_sent, c.tokens_sent);
  }
}

// The request, with its own start token and narrower read mask, reaches the server unchanged on
// the first call.
TEST_F(OwnedObjectPagesTest, CallerRequestGoesOutAsGiven) {
  server_.script_calls(kPath, {page({"a"})});
  proto::ListOwnedObjectsRequest request;
  request.owner = "0xab";
  request.page_size = 100;
  request.page_token = token("start");
  request.read_mask = proto::FieldMask{.paths = {"object_id"}};
  request.object_type = "Coin";
  rpc_client::OwnedObjectPages pages = client().list_owned_objects(request);
  // Opening the listing sends nothing; the first call goes out on the first next().
  EXPECT_TRUE(server_.calls().empty());  // nothing before the first read
  EXPECT_EQ(run(*rt_, read_items(std::move(pages), 100)), (std::vector<std::string>{"a", "end", "end"}));
  const auto sent = requests_on<proto::ListOwnedObjectsRequest>(server_, kPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], request);
}

// The pages stay usable after the Client they were opened from is destroyed at the end of the
// inner block; both pages still arrive.
TEST_F(OwnedObjectPagesTest, OutlivesTheClientItWasOpenedFrom) {
  server_.script_calls(kPath, {page({"a"}, token("p2")), page({"b"})});
  std::optional<rpc_client::OwnedObjectPages> pages;
  {
    rpc_client::Client opener = client();
    pages.emplace(opener.list_owned_objects({}));
  }
  EXPECT_EQ(run(*rt_, read_items(std::move(*pages), 100)), (std::vector<std::string>{"a", "b", "end", "end"}));
}

TEST_F(OwnedObjectPagesTest, CancellingTheConsumerCancelsThePageInFlight) {
  server_.script_calls(kPath, {page({"a"}, token("p2")), hanging()});
  // This consumer reads until the end, and the second page hangs, so the task can only finish by
  // being cancelled.
  auto consume = [](rpc_client::OwnedObjectPages pages) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    while (auto item = co_await pages.next()) seen.push_back(describe(item));
    co_return seen;
  };
  auto task = rt_->spawn(consume(client().list_owned_objects({})));
  // Cancelling only after the second call is seen ensures the cancel meets a page in flight rather
  // than one not yet asked for.
  wait_until([&] { return server_.calls().size() == 2; }, "the second page to be asked for");
  task.cancel();
  auto result = finish(task);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled());
  // The server must see that call cancelled, and no third request may follow.
  wait_until([&] { return server_.cancelled_calls() == 1; }, "the server to see the cancel");
  EXPECT_EQ(server_.calls().size(), 2u);
}

}  // namespace
}  // namespace kelm::rpc
