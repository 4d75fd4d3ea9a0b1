// The node methods the client calls: for each, its service, name, path and
// whether it answers once or with a stream, and its request and response
// messages as types.
#pragma once

#include <array>
#include <string_view>

#include "kelm/rpc/proto/ledger_service.pb.h"
#include "kelm/rpc/proto/state_service.pb.h"
#include "kelm/rpc/proto/subscription_service.pb.h"
#include "kelm/rpc/proto/transaction_execution_service.pb.h"

namespace kelm::rpc::proto {

enum class CallKind { kUnary, kServerStreaming };

struct MethodInfo {
  std::string_view service;  // "kelm.rpc.LedgerService"
  std::string_view name;     // "GetEpoch"
  std::string_view path;     // "/kelm.rpc.LedgerService/GetEpoch"
  CallKind kind;
};

template <class RequestT, class ResponseT>
struct Method : MethodInfo {
  using Request = RequestT;
  using Response = ResponseT;
};

namespace methods {

inline constexpr Method<GetServiceInfoRequest, GetServiceInfoResponse> kGetServiceInfo{
    {"kelm.rpc.LedgerService", "GetServiceInfo", "/kelm.rpc.LedgerService/GetServiceInfo",
     CallKind::kUnary}};
inline constexpr Method<GetEpochRequest, GetEpochResponse> kGetEpoch{
    {"kelm.rpc.LedgerService", "GetEpoch", "/kelm.rpc.LedgerService/GetEpoch", CallKind::kUnary}};
inline constexpr Method<GetObjectRequest, GetObjectResponse> kGetObject{
    {"kelm.rpc.LedgerService", "GetObject", "/kelm.rpc.LedgerService/GetObject",
     CallKind::kUnary}};
inline constexpr Method<GetCheckpointRequest, GetCheckpointResponse> kGetCheckpoint{
    {"kelm.rpc.LedgerService", "GetCheckpoint", "/kelm.rpc.LedgerService/GetCheckpoint",
     CallKind::kUnary}};
inline constexpr Method<GetTransactionRequest, GetTransactionResponse> kGetTransaction{
    {"kelm.rpc.LedgerService", "GetTransaction", "/kelm.rpc.LedgerService/GetTransaction",
     CallKind::kUnary}};
inline constexpr Method<GetBalanceRequest, GetBalanceResponse> kGetBalance{
    {"kelm.rpc.StateService", "GetBalance", "/kelm.rpc.StateService/GetBalance",
     CallKind::kUnary}};
inline constexpr Method<ListTargetsRequest, ListTargetsResponse> kListTargets{
    {"kelm.rpc.StateService", "ListTargets", "/kelm.rpc.StateService/ListTargets",
     CallKind::kUnary}};
inline constexpr Method<ListOwnedObjectsRequest, ListOwnedObjectsResponse> kListOwnedObjects{
    {"kelm.rpc.StateService", "ListOwnedObjects", "/kelm.rpc.StateService/ListOwnedObjects",
     CallKind::kUnary}};
inline constexpr Method<SubscribeCheckpointsRequest, SubscribeCheckpointsResponse>
    kSubscribeCheckpoints{{"kelm.rpc.SubscriptionService", "SubscribeCheckpoints",
                           "/kelm.rpc.SubscriptionService/SubscribeCheckpoints",
                           CallKind::kServerStreaming}};
inline constexpr Method<ExecuteTransactionRequest, ExecuteTransactionResponse>
    kExecuteTransaction{{"kelm.rpc.TransactionExecutionService", "ExecuteTransaction",
                         "/kelm.rpc.TransactionExecutionService/ExecuteTransaction",
                         CallKind::kUnary}};
inline constexpr Method<SimulateTransactionRequest, SimulateTransactionResponse>
    kSimulateTransaction{{"kelm.rpc.TransactionExecutionService", "SimulateTransaction",
                          "/kelm.rpc.TransactionExecutionService/SimulateTransaction",
                          CallKind::kUnary}};

}  // namespace methods

// All eleven, in the order above.
inline constexpr std::array<MethodInfo, 11> kAllMethods = {
    methods::kGetServiceInfo,   methods::kGetEpoch,         methods::kGetObject,
    methods::kGetCheckpoint,    methods::kGetTransaction,   methods::kGetBalance,
    methods::kListTargets,      methods::kListOwnedObjects, methods::kSubscribeCheckpoints,
    methods::kExecuteTransaction, methods::kSimulateTransaction,
};

}  // namespace kelm::rpc::proto
