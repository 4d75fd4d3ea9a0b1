// OwnedObjectPages: the objects an address owns, as one lazy stream over
// the pages of "/kelm.rpc.StateService/ListOwnedObjects".
//
//   auto pages = client.list_owned_objects(request);
//   while (auto item = co_await pages.next()) {
//     if (!*item) ... a status: the stream has ended
//     else        ... a kelm.rpc.Object
//   }
//
// Paging rules:
//   - nothing is sent before the first `next()`; a page is requested only
//     when every object of the previous one has been handed out, so a
//     consumer that stops early sends nothing more;
//   - the caller's request goes out as given (its page_token included); a
//     request without read_mask gets the seven object paths ("object_id",
//     "version", "digest", "object_type", "owner", "contents",
//     "previous_transaction");
//   - after each page, page_token becomes the reply's next_page_token, and
//     another page is asked for only if that token was present (an empty
//     token counts as present);
//   - an empty page ends the stream, even when it carries a token;
//   - a failed call is yielded once, as its status, and ends the stream;
//     it is never retried;
//   - an ended stream stays ended: `next()` keeps returning nullopt and
//     sends nothing.
//
// The stream owns a copy of the low-level client (which shares the
// channel), so it stays usable after the caller has released whatever lock
// it held while opening it. It holds no lock itself.
//
// Cancellation: cancelling the task while `next()` waits for a page cancels
// that call on the wire; the stream is left as it was before that `next()`
// (the same page is asked for again if it is read again).
//
// One consumer at a time; the stream may move between tasks, but not while
// a `next()` is pending.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "kelm/rpc/proto/state_service.pb.h"
#include "kelm/rpc/transport/status.h"

namespace kelm::rpc::rpc_client {

class Client;

class OwnedObjectPages {
 public:
  using Item = std::expected<proto::Object, transport::Status>;

  // Opens the stream: copies the client, fills the default read mask when
  // the request has none. Sends nothing.
  OwnedObjectPages(const Client& client, proto::ListOwnedObjectsRequest request);
  OwnedObjectPages(OwnedObjectPages&&) noexcept;
  OwnedObjectPages& operator=(OwnedObjectPages&&) noexcept;
  ~OwnedObjectPages();

  // The next object or status; nullopt once the stream has ended.
  asio::awaitable<std::optional<Item>> next();

 private:
  struct State;
  static asio::awaitable<std::optional<Item>> next_item(State* state);

  std::unique_ptr<State> state_;
};

}  // namespace kelm::rpc::rpc_client
