// Installs the platform's engine (epoll and its workers on Linux, the
// thread pool on Windows) as the table the core's socket operations go
// through (nmb/core/socket_layer.h). A program calls it once, before it starts a
// manager; the shared library's entry point does so for its host.
#pragma once

namespace nmb {
namespace engine {

void install();

}  // namespace engine
}  // namespace nmb
