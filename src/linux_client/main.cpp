// The executable's entry: the client record in static storage, then the shell's main.
#include "lib/linux/bindings/signal.hpp"
#include "linux_client/app.hpp"

namespace {

// Too large for the stack, and never moved: everything points into it.
linux_client::AppState app_state;

} // namespace

int main() {
    // A peer closing a socket or pipe must fail the write, not end the process.
    lib::linux::bindings::signal::ignoreBrokenPipe();
    return linux_client::main(app_state);
}
