// The SDK's errors: one variant per kind of failure the SDK reports. Each
// variant carries its payload and has a fixed message template; its display
// text (`to_string`) is the template filled with the payload unchanged, and
// that is what Python users read (a RuntimeError, or a ValueError for key
// errors).
//
//   variant                payload                  display text
//   Rpc                    rpc::RpcError            the RpcError's own text
//   Data                   text                     "Data error: {}"
//   ApiVersionMismatch     client and server        "Client/Server api version mismatch, client api
//                          version texts            version : {}, server api version : {}"
//   RpcInit                text                     "Error initializing RPC client: {}"
//   Key                    text                     "Key error: {}"
//   ServiceNotConfigured   text                     "Service not configured: {}"
//   Grpc                   text (a status's text)   "gRPC error: {}"
//   TransactionFailed      text                     "Transaction failed: {}"
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kelm/base/record.h"
#include "kelm/rpc/api/rpc_error.h"

namespace kelm::sdk {

class Error {
 public:
  // A variant whose payload is one text, shown after its fixed prefix.
  template <base::FixedName Prefix>
  struct Text {
    std::string text;
    static constexpr std::string_view prefix() { return Prefix.view(); }
    friend bool operator==(const Text&, const Text&) = default;
  };

  // The server version could not be read (check_api_version).
  struct Rpc {
    rpc::RpcError error;
    friend bool operator==(const Rpc&, const Rpc&) = default;
  };
  // The coin listing failed or found no usable gas coin.
  using Data = Text<"Data error: ">;
  // The server's API version is not the client's.
  struct ApiVersionMismatch {
    std::string client_version;
    std::string server_version;
    friend bool operator==(const ApiVersionMismatch&, const ApiVersionMismatch&) = default;
  };
  // The builder could not make a client.
  using RpcInit = Text<"Error initializing RPC client: ">;
  // A key pair could not be made.
  using Key = Text<"Key error: ">;
  // A scoring or admin call on a client built without that service's URL.
  using ServiceNotConfigured = Text<"Service not configured: ">;
  // A call failed; the payload is the status's text.
  using Grpc = Text<"gRPC error: ">;
  // The executed transaction's status is a failure.
  using TransactionFailed = Text<"Transaction failed: ">;

  using Variant =
      std::variant<Rpc, Data, ApiVersionMismatch, RpcInit, Key, ServiceNotConfigured, Grpc, TransactionFailed>;

  Error(Variant variant) : variant_(std::move(variant)) {}  // NOLINT: implicit by design

  static Error rpc(rpc::RpcError error) { return Error(Rpc{std::move(error)}); }
  static Error data(std::string text) { return Error(Data{std::move(text)}); }
  static Error api_version_mismatch(std::string client_version, std::string server_version) {
    return Error(ApiVersionMismatch{std::move(client_version), std::move(server_version)});
  }
  static Error rpc_init(std::string text) { return Error(RpcInit{std::move(text)}); }
  static Error key(std::string text) { return Error(Key{std::move(text)}); }
  static Error service_not_configured(std::string text) { return Error(ServiceNotConfigured{std::move(text)}); }
  static Error grpc(std::string text) { return Error(Grpc{std::move(text)}); }
  static Error transaction_failed(std::string text) { return Error(TransactionFailed{std::move(text)}); }

  const Variant& variant() const { return variant_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(variant_);
  }

  std::string to_string() const {
    return std::visit([](const auto& v) { return display(v); }, variant_);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  template <base::FixedName Prefix>
  static std::string display(const Text<Prefix>& e) {
    return std::string(Prefix.view()) + e.text;
  }
  static std::string display(const Rpc& e) { return e.error.text(); }
  static std::string display(const ApiVersionMismatch& e) {
    return "Client/Server api version mismatch, client api version : " + e.client_version +
           ", server api version : " + e.server_version;
  }

  Variant variant_;
};

}  // namespace kelm::sdk
