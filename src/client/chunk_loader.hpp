// The runtime's way to the content server: the HTTP transport table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace client::chunk_loader {

using Text = std::span<const std::uint8_t>;
using TextList = std::span<const Text>;

// One blocking HTTP/1.1 GET of `path` from host:port (port in host order), over TLS when
// `use_tls`; the header lists are parallel and every caller passes them empty. On success
// the body is at the front of `output` and its length (at most output's) is the result;
// nothing on any failure.
struct HttpTransport {
    void* user_data;
    std::optional<std::uint64_t> (*get_url)(void* user_data, Text host, std::uint16_t port,
                                            bool use_tls, Text path, TextList header_names,
                                            TextList header_values,
                                            std::span<std::uint8_t> output);
};

} // namespace client::chunk_loader
