#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "http/endpoint.h"
#include "http/faucet_endpoint.h"
#include "policy/socket_address.h"

namespace quenby::fuzz {

// The service's endpoint as startup assembles it, allowing
// "https://faucet.example", with a wallet that reports a send over TOR at
// once (and aborts if it is ever asked to send to an invalid address) and a
// clock that stands still. Made afresh for each input, so that no run
// depends on the ones before it: the first valid address of an input is
// served, any later one is told to wait.
FaucetEndpoint make_faucet_endpoint();

// The one peer every request comes from.
const std::optional<SocketAddress>& fixed_peer();

// The body phase as the protocol layers run it (answer_body in
// src/http/net/body_phase.cpp), with the send run in place rather than in the
// queue. Checks the replies' statuses and fields along the way.
Reply answer_body(const FaucetEndpoint& endpoint, const AcceptedHead& verdict, std::string_view body);

// Its two halves: what the endpoint decides at once (checked), and the send
// that passed, run in place (its reply checked).
void check_body_outcome(const BodyOutcome& outcome);
Reply run_send(const FaucetEndpoint& endpoint, PendingSend pending);

// Checks a reply of the head phase: its status and fields.
void check_head_reply(const RequestHead& head, const Reply& reply);

// A control byte taken off the front of an input: the low four bits give the
// size of each read (1 << bits bytes), so requests and frames arrive split
// at every place; the next two bits are for the target's own use; the top
// two say how far the clock moves with each read: not at all, or 1, 10 or
// 61 seconds, past the service's limits of 10 and 60.
struct Control {
  std::size_t read_size = 1;
  unsigned mode = 0;
  std::chrono::seconds clock_step{0};
};
Control take_control(std::string_view& input);

}  // namespace quenby::fuzz
