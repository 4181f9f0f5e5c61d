// The HTTP response parser on arbitrary bytes: it must never read or write outside the
// received bytes, and a body it accepts must be exactly the bytes after the blank line (or,
// for a chunked body, no longer than them).
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/linux/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace http = lib::linux::http;
    if (size == 0) {
        return 0;
    }
    // The first byte picks how much room is left in the buffer after the response, so
    // that both "the server closed" and "the buffer is full" are reached.
    const std::size_t slack = data[0] % 4 == 0 ? 0 : data[0];
    const http::Text response(data + 1, size - 1);
    std::vector<std::uint8_t> output(response.size() + slack, 0xEE);
    std::copy(response.begin(), response.end(), output.begin());

    // Completeness judged receive by receive must agree with a judgement of each prefix
    // afresh: the incremental header search must not miss a blank line split across
    // receives.
    http::ResponseProgress progress;
    const std::size_t step = data[0] % 16 + 1;
    for (std::size_t n = step; n <= response.size(); n += step) {
        if (http::responseComplete(response.first(n), progress) != http::responseComplete(response.first(n))) {
            __builtin_trap();
        }
    }

    http::parseStatusCode(response);
    http::parseContentLength(response);
    const std::optional<std::size_t> header_end = http::findHeaderEnd(response);
    const std::optional<std::uint64_t> length =
        http::parseHttpResponse(output, response.size());
    if (length && header_end && http::findTransferEncoding(response.first(*header_end))) {
        // A decoded chunked body is never longer than its encoding.
        if (*header_end + 4 + *length > response.size()) {
            __builtin_trap();
        }
    } else if (length) {
        if (!header_end || *header_end + 4 + *length > response.size() ||
            !std::equal(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(*length),
                        response.begin() + static_cast<std::ptrdiff_t>(*header_end + 4))) {
            __builtin_trap();
        }
    }
    return 0;
}
