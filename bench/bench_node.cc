// A fast stand-in node for the Python client benchmark: the tests' in-process
// gRPC server (C++, no Python in the serving path) answering GetServiceInfo
// and GetBalance with fixed replies.
//
//   kelm_bench_node     prints "listening http://127.0.0.1:{port}", then
//                       serves until its standard input closes
#include <cstdio>
#include <iostream>
#include <string>

#include "kelm/rpc/proto/ledger_service.pb.h"
#include "kelm/rpc/proto/methods.h"
#include "kelm/rpc/proto/state_service.pb.h"
#include "rpc/fake_server.h"

namespace {

template <class Message>
std::string encoded(const Message& message) {
  kelm::rpc::proto::wire::Bytes bytes;
  message.encode(bytes);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

int main() {
  using namespace kelm::rpc;
  testing::FakeServer server;

  proto::GetServiceInfoResponse info;
  info.chain = "localnet";
  info.server = "kelm-bench/0.1.9";
  testing::ScriptedReply info_reply;
  info_reply.messages.push_back(encoded(info));
  server.script(std::string(proto::methods::kGetServiceInfo.path), info_reply);

  proto::GetBalanceResponse balance;
  balance.balance = 1'500'000'000;
  testing::ScriptedReply balance_reply;
  balance_reply.messages.push_back(encoded(balance));
  server.script(std::string(proto::methods::kGetBalance.path), balance_reply);

  std::cout << "listening " << server.uri() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
