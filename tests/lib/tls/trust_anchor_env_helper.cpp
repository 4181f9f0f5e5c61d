// Child program for the trust-anchor setting test: runs start-up's configuration from its
// own environment and prints the result, the active anchor's size and the logged lines.
#include <cstdio>

#include "lib/tls/trust_anchors.hpp"
#include "../../support/log_capture.hpp"

int main() {
    const bool configured = lib::tls::trust_anchors::configureTrustAnchorFromEnvironment();
    std::printf("result %d\nanchor %zu\n", configured ? 1 : 0,
                lib::tls::trust_anchors::activeTrustAnchor().size());
    for (const std::string& line : test_support::takeLogLines()) {
        std::printf("log %s\n", line.c_str());
    }
    return 0;
}
