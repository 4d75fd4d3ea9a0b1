#include "kelm/rpc/api/transaction_execution.h"

#include <chrono>
#include <random>

#include <fmt/format.h>
#include <utility>

#include "kelm/rpc/api/rpc_client.h"
#include "kelm/rpc/convert/field_mask.h"
#include "kelm/rpc/proto/requests.h"
#include "kelm/runtime/select.h"
#include "kelm/runtime/sleep.h"
#include "kelm/runtime/timeout.h"

namespace kelm::rpc::rpc_client {
namespace {

using Clock = std::chrono::steady_clock;
using transport::Status;
using transport::StatusCode;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

constexpr std::string_view kSubscriptionReadMask = "transactions.digest,sequence_number";

// `timeout` from now, saturating instead of overflowing.
Clock::time_point deadline_after(Clock::duration timeout) {
  const Clock::time_point now = Clock::now();
  if (timeout > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + timeout;
}

// A fair coin per wake-up: which of the deadline and the stream is looked
// at first.
bool deadline_first() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return (generator() & 1) != 0;
}

bool lists_digest(const proto::SubscribeCheckpointsResponse& message, std::string_view target) {
  if (!message.checkpoint) return false;
  for (const proto::ExecutedTransaction& entry : message.checkpoint->transactions) {
    if (std::string_view(entry.digest ? *entry.digest : std::string()) == target) return true;
  }
  return false;
}

// The status of a subscription that did not open within `limit`.
Status subscription_not_opened(Clock::duration limit) {
  const double seconds = std::chrono::duration<double>(limit).count();
  return Status(StatusCode::kDeadlineExceeded,
                fmt::format("the checkpoint subscription did not open within {} s", seconds));
}

}  // namespace

std::string ExecuteAndWaitError::message() const {
  return std::visit(
      Overloaded{
          [](const CallFailed& e) { return "RPC error: " + transport::node_status_text(e.status); },
          [](const TransactionAbsent&) { return std::string("Request is missing the required transaction field"); },
          [](const DigestUnreadable& e) { return "Failed to convert transaction: " + e.error.message(); },
          [](const WaitTimedOut&) { return std::string("Transaction executed but checkpoint wait timed out"); },
          [](const SubscriptionFailed& e) {
            return "Transaction executed but checkpoint stream had an error: " +
                   transport::node_status_text(e.status);
          },
      },
      value);
}

asio::awaitable<std::expected<ExecuteReply, ExecuteAndWaitError>> Client::execute_transaction_and_wait_for_checkpoint(
    proto::ExecuteTransactionRequest request, std::chrono::steady_clock::duration timeout) const {
  return execute_and_wait(*this, std::move(request), timeout);
}

asio::awaitable<std::expected<ExecuteReply, ExecuteAndWaitError>> Client::execute_and_wait(
    Client client, proto::ExecuteTransactionRequest request, std::chrono::steady_clock::duration timeout) {
  using Error = ExecuteAndWaitError;

  // 1. Subscribe first, so that no checkpoint with the transaction can pass
  //    unseen. A node that takes the call but never opens the stream would
  //    hold the caller (and the node lock above it) for ever: the opening
  //    gets the wait's own limit, and nothing is executed when it runs out.
  proto::SubscribeCheckpointsRequest subscribe = proto::with_read_mask(
      proto::SubscribeCheckpointsRequest{}, convert::FieldMaskUtil::from_str(kSubscriptionReadMask));
  auto opened = co_await runtime::timeout(
      timeout, client.subscription_client().subscribe_checkpoints(std::move(subscribe)));
  if (!opened) co_return std::unexpected(Error{Error::CallFailed{subscription_not_opened(timeout)}});
  auto& subscribed = *opened;
  if (!subscribed) co_return std::unexpected(Error{Error::CallFailed{std::move(subscribed.error())}});
  transport::ResponseStream<proto::SubscribeCheckpointsResponse>& checkpoints = *subscribed;

  // 2. The digest to look for.
  if (!request.transaction) co_return std::unexpected(Error{Error::TransactionAbsent{}});
  if (!request.transaction->digest) {
    co_return std::unexpected(Error{Error::DigestUnreadable{TryFromProtoError::missing("digest")}});
  }
  const std::string target = *request.transaction->digest;

  // 3. Execute.
  auto executed = co_await client.execution_client().execute_transaction(std::move(request));
  if (!executed) co_return std::unexpected(Error{Error::CallFailed{std::move(executed.error())}});

  // 4. One deadline for the whole wait.
  const Clock::time_point deadline = deadline_after(timeout);

  // 5. Wait.
  for (;;) {
    if (deadline_first() && Clock::now() >= deadline) {
      co_return std::unexpected(Error{Error::WaitTimedOut{std::move(*executed)}});
    }
    auto raced = co_await runtime::select(checkpoints.next(), runtime::sleep_until(deadline));
    if (raced.index() == 1) co_return std::unexpected(Error{Error::WaitTimedOut{std::move(*executed)}});
    auto& item = std::get<0>(raced);
    if (!item) {
      Status ended(StatusCode::kAborted, "checkpoint stream ended unexpectedly");
      co_return std::unexpected(Error{Error::SubscriptionFailed{std::move(*executed), std::move(ended)}});
    }
    if (!*item) {
      co_return std::unexpected(Error{Error::SubscriptionFailed{std::move(*executed), std::move(item->error())}});
    }
    if (lists_digest(**item, target)) co_return std::move(*executed);
  }
}

}  // namespace kelm::rpc::rpc_client
