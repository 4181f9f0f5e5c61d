// The TLS client's record reader over an in-memory transport fed with arbitrary bytes, in
// pieces the input chooses: first as a server answering a handshake, then as the protected
// stream after a handshake (where a valid record is sealed around part of the input so the
// reader gets past the tag check too).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "lib/tls/client.hpp"
#include "lib/tls/record.hpp"

namespace {

namespace client = lib::tls::client;
namespace record = lib::tls::record;

struct Stream {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::size_t piece;

    static bool send(void*, std::span<const std::uint8_t>) { return true; }
    static std::optional<std::size_t> receive(void* context, std::span<std::uint8_t> buffer) {
        auto* self = static_cast<Stream*>(context);
        if (self->at == self->size) return std::nullopt;
        const std::size_t count = std::min({buffer.size(), self->piece, self->size - self->at});
        std::copy_n(self->data + self->at, count, buffer.begin());
        self->at += count;
        return count;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static auto tls = std::make_unique<client::Client>();
    const std::size_t piece = data[1] == 0 ? 1 : data[1];
    Stream stream{data + 2, size - 2, 0, piece};
    const client::Transport transport{&stream, &Stream::send, &Stream::receive};

    if (data[0] & 1) {
        static const std::array<std::uint8_t, 32> random{7};
        static const std::array<std::uint8_t, 32> key{9};
        static const std::uint8_t anchor[] = {0x30, 0x00};
        const std::uint8_t host[] = {'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't'};
        if (client::handshake(*tls, transport, {host, anchor, 0, &random, &key})) __builtin_trap();
        return 0;
    }
    client::initialize(*tls);
    tls->application_ready = true;
    // A well-formed record around the first bytes, then the raw rest.
    static std::array<std::uint8_t, record::max_record_size> sealed;
    const std::size_t content = std::min<std::size_t>(size - 2, 64);
    const std::size_t sealed_length =
        record::protect(sealed, tls->server_write_key, tls->server_write_iv, 0,
                        data[0] >> 1, std::span<const std::uint8_t>(data + 2, content));
    static std::array<std::uint8_t, 70000> joined;
    const std::size_t rest = std::min(size - 2, joined.size() - sealed_length);
    std::copy_n(sealed.begin(), sealed_length, joined.begin());
    std::copy_n(data + 2, rest, joined.begin() + static_cast<std::ptrdiff_t>(sealed_length));
    stream = Stream{joined.data(), sealed_length + rest, 0, piece};
    std::array<std::uint8_t, 100> out;
    for (int i = 0; i < 64; ++i) {
        const auto count = client::readApplicationData(*tls, transport, out);
        if (!count) break;
        if (*count > out.size() || tls->receive_length > client::receive_buffer_size ||
            tls->application_pending_length > client::application_pending_size) {
            __builtin_trap();
        }
    }
    return 0;
}
