// Runs an independent peer program (python3 and its arguments) to its end,
// collecting what it prints; the peer is killed by its id after a deadline.
#pragma once

#include <string>
#include <vector>

// The peer's exit code, or -1 when it could not start or was killed.
int run_peer(const std::vector<std::string>& args, std::string* output, int deadline_seconds = 30);
