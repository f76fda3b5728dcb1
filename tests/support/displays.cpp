/*
 * Finds a free display number by counting upwards, passing over each number whose socket file
 * exists or whose abstract name cannot be bound.
 */
#include "support/displays.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>

namespace marlowen::testing {

std::string x_server_socket(int number) {
  return std::string(1, '\0') + "/tmp/.X11-unix/X" + std::to_string(number);
}

int unused_display_number(int from) {
  for (int number = from;; ++number) {
    if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) continue;
    // An abstract name that binds is one that nothing listens on.
    const std::string name = x_server_socket(number);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    name.copy(address.sun_path, name.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The length passed to bind counts exactly the name's bytes, leading NUL included, because
    // trailing zeros would be part of an abstract name. Closing the descriptor gives the name up
    // again.
    const bool free =
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
    ::close(fd);
    if (free) return number;
  }
}

}  // namespace marlowen::testing
