// Loopback addresses for test servers on a port that the protocol fixes
// (7456, 8080, 7100...). A fixed 127.0.x.y keeps the tests of one run apart,
// but the same test run at the same moment by another build or checkout on
// this machine would want the same address and port.
#pragma once

#include <cstdint>
#include <string>

// 127.B.x.y for a server on port: B (1..250) comes from the process id and
// moves on while the port is taken on that address (checked by binding it
// and letting go at once).
uint32_t fixed_port_address(uint16_t port, uint8_t x, uint8_t y);

// fixed_port_address, chosen once per process for each (port, x, y): the
// same address again, also while this process's own server holds the port.
uint32_t process_fixed_port_address(uint16_t port, uint8_t x, uint8_t y);

// Whether the TCP port on the address can be bound now (let go at once).
bool port_is_free(uint32_t address, uint16_t port);

// A free TCP port on the address, bound and let go at once (0 when none).
uint16_t free_port(uint32_t address);

// "127.B.x.y".
std::string address_text(uint32_t address);
