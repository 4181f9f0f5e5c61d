// The client's settings as this process was started with them.
#pragma once

#include "client/parameters.hpp"
#include "lib/error.hpp"

namespace linux_client {

// Largest command-line block read, and the most arguments taken (program name included).
inline constexpr std::size_t cmdline_buffer_size = 65536;
inline constexpr std::size_t max_arguments = 64;

// Reads /proc/self/cmdline: the defaults when it is unreadable or empty; OutOfMemory
// for more than 64 arguments or a block that fills the whole buffer; InvalidServerUrl
// or InvalidObdPort.
[[nodiscard]]
lib::Result<client::parameters::Parameters> resolveClientParameters();

} // namespace linux_client
