// X display numbers for tests that need one that no server uses.
#pragma once

#include <string>

namespace marlowen::testing {

// The abstract socket on which an X server of display number `number` listens.
std::string x_server_socket(int number);

// The first display number from `from` that no server uses: neither its socket file nor
// its abstract socket is there. (A server may take it afterwards; the tests that use one
// start none.)
int unused_display_number(int from);

}  // namespace marlowen::testing
