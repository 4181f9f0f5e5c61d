"""Prints the fields of one DER certificate, as python3-cryptography reads them, one
"key=value" line each (byte values in lowercase hex). The X.509 tests compare their parser
against it.

    /usr/bin/python3 tools/oracles/x509_fields.py CERTIFICATE.der
"""
import sys

from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import rsa


def oid_content_octets(dotted):
    """DER content octets of an OBJECT IDENTIFIER given in dotted form."""
    arcs = [int(a) for a in dotted.split(".")]
    out = bytearray([arcs[0] * 40 + arcs[1]])
    for arc in arcs[2:]:
        chunk = [arc & 0x7F]
        arc >>= 7
        while arc:
            chunk.append(0x80 | (arc & 0x7F))
            arc >>= 7
        out += bytes(reversed(chunk))
    return bytes(out)


def main():
    with open(sys.argv[1], "rb") as f:
        cert = x509.load_der_x509_certificate(f.read())
    print("tbs=" + cert.tbs_certificate_bytes.hex())
    print("signature_algorithm=" + oid_content_octets(cert.signature_algorithm_oid.dotted_string).hex())
    print("signature=" + cert.signature.hex())
    print("issuer=" + cert.issuer.public_bytes().hex())
    print("subject=" + cert.subject.public_bytes().hex())
    key = cert.public_key()
    if isinstance(key, rsa.RSAPublicKey):
        e = key.public_numbers().e
        print("exponent=" + e.to_bytes((e.bit_length() + 7) // 8, "big").hex())
    try:
        bc = cert.extensions.get_extension_for_class(x509.BasicConstraints).value
        print("ca=" + ("1" if bc.ca else "0"))
        if bc.path_length is not None:
            print("path_length=%d" % bc.path_length)
    except x509.ExtensionNotFound:
        print("ca=absent")
    try:
        ku = cert.extensions.get_extension_for_class(x509.KeyUsage).value
        print("key_cert_sign=" + ("1" if ku.key_cert_sign else "0"))
    except x509.ExtensionNotFound:
        print("key_cert_sign=absent")


if __name__ == "__main__":
    main()
