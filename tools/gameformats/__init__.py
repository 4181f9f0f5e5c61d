"""Writers for the game's binary content files and a codec of its network protocol, both
written from the formats.

The package is a peer of the client's readers, not a copy of them: it builds mesh,
prefab, material, chunk and content-index ("GIDX") files byte by byte with `struct`,
computes the FNV-1a body hash itself, and can damage one field of a finished file so
that tests see exactly one broken rule at a time. It also encodes and decodes every TCP
frame and UDP datagram of the game protocol, the base of the fake game server.

Modules:
    fnv                -- 32-bit FNV-1a, the content hash of every body.
    content            -- record layouts, encoders (`encode_mesh`, ...), `mutate`/`rehash`, and
                          `decode`, the one Python reader of these files.
    fixtures           -- the named fixture set the C++ tests and fuzz seeds are made from.
    protocol           -- game-protocol messages: encoders, decoders, `ProtocolError`.
    protocol_fixtures  -- named protocol messages ("protocol/..." fixtures) and codec checks.

Command line (run from tools/ with /usr/bin/python3):
    python3 -m gameformats fixtures OUTDIR     # fixture files + manifest.json
    python3 -m gameformats corpus OUTDIR       # fuzz seeds, one folder per parser
    python3 -m gameformats selftest            # checks of the writer and the codec
    python3 -m gameformats protocol-selftest   # checks of the codec alone
    python3 -m gameformats decode KIND FILE    # one message as JSON (floats as bits),
                                               # or {"rejected": why}
"""
