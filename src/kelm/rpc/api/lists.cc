#include "kelm/rpc/api/lists.h"

#include <deque>
#include <utility>

#include "kelm/rpc/api/rpc_client.h"
#include "kelm/rpc/proto/requests.h"

namespace kelm::rpc::rpc_client {

struct OwnedObjectPages::State {
  Client client;
  proto::ListOwnedObjectsRequest request;
  std::deque<proto::Object> buffer;  // what is left of the last page
  bool has_next = true;
};

OwnedObjectPages::OwnedObjectPages(const Client& client, proto::ListOwnedObjectsRequest request) {
  if (!request.read_mask) request.read_mask = proto::object_read_mask();
  state_ = std::make_unique<State>(State{client, std::move(request), {}, true});
}

OwnedObjectPages::OwnedObjectPages(OwnedObjectPages&&) noexcept = default;
OwnedObjectPages& OwnedObjectPages::operator=(OwnedObjectPages&&) noexcept = default;
OwnedObjectPages::~OwnedObjectPages() = default;

asio::awaitable<std::optional<OwnedObjectPages::Item>> OwnedObjectPages::next() {
  // The state lives on the heap, so the coroutine's pointer stays valid
  // when the stream itself is moved.
  return next_item(state_.get());
}

asio::awaitable<std::optional<OwnedObjectPages::Item>> OwnedObjectPages::next_item(State* state) {
  if (!state->buffer.empty()) {
    proto::Object object = std::move(state->buffer.front());
    state->buffer.pop_front();
    co_return Item(std::move(object));
  }
  if (!state->has_next) co_return std::nullopt;

  // The call takes a copy of the request; the stored one stays intact.
  auto reply = co_await state->client.state_client().list_owned_objects(state->request);
  if (!reply) {
    state->has_next = false;
    state->request.page_token.reset();
    state->buffer.clear();
    co_return Item(std::unexpected(std::move(reply.error())));
  }
  proto::ListOwnedObjectsResponse& page = reply->message;
  state->has_next = page.next_page_token.has_value();
  state->request.page_token = std::move(page.next_page_token);
  if (page.objects.empty()) {
    state->has_next = false;  // an empty page ends the stream for good
    co_return std::nullopt;
  }
  state->buffer.assign(std::make_move_iterator(page.objects.begin() + 1),
                       std::make_move_iterator(page.objects.end()));
  co_return Item(std::move(page.objects.front()));
}

}  // namespace kelm::rpc::rpc_client
