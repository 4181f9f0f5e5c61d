"""Command line of the content-file and protocol writer; see the package documentation."""

import json
import sys
from pathlib import Path

from . import fixtures, protocol, protocol_fixtures, runtime_fixtures, selftest


def _all_fixtures():
    fs = fixtures.build()
    protocol_fixtures.add_to(fs)
    runtime_fixtures.add_to(fs)
    return fs


def _protocol_selftest() -> int:
    failures: list[str] = []
    protocol_fixtures.selftest(_all_fixtures(), lambda ok, what: ok or failures.append(what))
    for failure in failures:
        print("protocol selftest failed:", failure)
    print("protocol selftest:", "ok" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


def _decode(kind: str, path: str) -> int:
    try:
        message = protocol.DECODERS[kind](Path(path).read_bytes())
    except protocol.ProtocolError as error:
        print(json.dumps({"rejected": str(error)}))
        return 0
    print(json.dumps(protocol.to_json(message), sort_keys=True))
    return 0


def main(argv: list[str]) -> int:
    if len(argv) == 2 and argv[0] == "fixtures":
        _all_fixtures().write(Path(argv[1]))
        return 0
    if len(argv) == 2 and argv[0] == "corpus":
        fixtures.write_corpus(Path(argv[1]))
        protocol_fixtures.write_corpus(Path(argv[1]), _all_fixtures())
        runtime_fixtures.write_corpus(Path(argv[1]))
        return 0
    if argv == ["selftest"]:
        return selftest.run() | _protocol_selftest()
    if argv == ["protocol-selftest"]:
        return _protocol_selftest()
    if len(argv) == 3 and argv[0] == "decode" and argv[1] in protocol.DECODERS:
        return _decode(argv[1], argv[2])
    kinds = "|".join(protocol.DECODERS)
    print("usage: python3 -m gameformats fixtures OUTDIR | corpus OUTDIR | selftest | protocol-selftest | "
          f"decode {{{kinds}}} FILE", file=sys.stderr)
    return 2


sys.exit(main(sys.argv[1:]))
