"""Peers of the client written from the protocols: game, content and TLS servers, and the
debug-port client."""
