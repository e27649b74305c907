// The configuration library's client side of the running service: a status
// value through the status and control interface, and the database self
// test, each over a connection of its own to the service port on the local
// machine.
//
// The port is the one the service listens on: the general setting
// service_port read by ServicePortOf, 7456 for an empty or unusable text.
// The address is 127.0.0.1; tests name another loopback address in
// $QUILLET_SERVICE_ADDRESS (addresses outside 127.0.0.0/8 are ignored).
// Connecting is bounded by kServiceConnectTimeoutMs and everything after it
// (requests and replies, however the peer splits them) by one deadline
// kServiceReplyTimeoutMs later, so a service that accepts and then never
// answers, or answers a byte at a time, does not hold the configuration
// program.
//
// Threads: the calling thread, which waits for the reply; nothing is shared.
// Failures: every failure is an empty result (status) or an early end (self
// test); nothing is written to the debugger output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

inline constexpr int kServiceConnectTimeoutMs = 3000;
inline constexpr int kServiceReplyTimeoutMs = 10000;
inline constexpr const char kQuilletServiceAddressEnv[] = "QUILLET_SERVICE_ADDRESS";
// What the self test asks the database server to run.
inline constexpr const char kSelfTestStatement[] = "select * from media limit 10;";

// The value the service holds under section and key; empty when it holds
// none, holds an empty one, or cannot be asked.
std::optional<std::string> QueryServiceValue(const std::string& service_port, const char* section, const char* key);

// Initialize on the database server (its answer is not looked at), then the
// one-way request to run kSelfTestStatement.
void DBSelfTest(const std::string& service_port);
