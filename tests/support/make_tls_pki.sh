#!/bin/sh
# Makes the test PKI for the TLS tests in directory $1 with the openssl CLI: an RSA root and
# intermediate (CA:TRUE), a leaf for DNS:localhost, and the variants the refusal tests need.
# Every certificate is written as NAME.pem and NAME.der, every key as NAME.key.
set -eu
cd "$1"

cat > ext.cnf <<'CNF'
[v3_ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[v3_leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost
[v3_leaf_other]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
subjectAltName = DNS:other.example
[v3_not_ca]
basicConstraints = critical, CA:FALSE
subjectAltName = DNS:not-a-ca.example
CNF

# `openssl ca` is only used where a validity period must be chosen exactly.
cat > ca.cnf <<'CNF'
[ca]
default_ca = test_ca
[test_ca]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
CNF
: > index.txt
echo 1000 > serial

key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null; }
csr() { openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr"; }
# sign NAME ISSUER EXTENSIONS
sign() {
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 3650 \
        -sha256 -extfile ext.cnf -extensions "$3" -out "$1.pem" 2>/dev/null
}
# sign_dated NAME ISSUER EXTENSIONS START END
sign_dated() {
    openssl ca -batch -config ca.cnf -cert "$2.pem" -keyfile "$2.key" -notext -md sha256 \
        -startdate "$4" -enddate "$5" -extfile ext.cnf -extensions "$3" \
        -in "$1.csr" -out "$1.pem" 2>/dev/null
}
root() {
    key "$1"
    openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 3650 -sha256 \
        -config ext.cnf -extensions v3_ca -out "$1.pem" 2>/dev/null
}

root root "Test Root"
root other_root "Other Root"
key inter; csr inter "Test Intermediate"; sign inter root v3_ca
key leaf; csr leaf localhost; sign leaf inter v3_leaf
key leaf_other; csr leaf_other other.example; sign leaf_other inter v3_leaf_other
key leaf_expired; csr leaf_expired localhost
sign_dated leaf_expired inter v3_leaf 20200101000000Z 20210101000000Z
key inter_future; csr inter_future "Future Intermediate"
sign_dated inter_future root v3_ca 20900101000000Z 20950101000000Z
key leaf_future_parent; csr leaf_future_parent localhost; sign leaf_future_parent inter_future v3_leaf
key not_ca; csr not_ca "Not A CA"; sign not_ca root v3_not_ca
key leaf_under_not_ca; csr leaf_under_not_ca localhost; sign leaf_under_not_ca not_ca v3_leaf
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out leaf_ec.key 2>/dev/null
csr leaf_ec localhost; sign leaf_ec inter v3_leaf

for pem in *.pem; do
    openssl x509 -in "$pem" -outform DER -out "${pem%.pem}.der"
done
# Chains as servers send them, leaf first.
cat leaf.pem inter.pem > chain_leaf.pem
cat inter.pem > chain_inter.pem
cat inter_future.pem > chain_inter_future.pem
cat not_ca.pem > chain_not_ca.pem
# Four certificates after the leaf: five in all, one more than the client takes.
cat inter.pem root.pem other_root.pem not_ca.pem > chain_too_long.pem
