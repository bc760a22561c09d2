#!/bin/sh
# Makes the service's TLS pair: a private root, a server certificate issued by
# it for the loopback names, and the server key as an encrypted PKCS#8 block.
# The root's private key is destroyed at the end so that nobody can issue other
# certificates under a root that users have been asked to trust.
#
# Output:
#   certs/vaultline-root.pem       the root certificate users import
#   src/ServerCredentials.inc      certificate (one Base64 line) and PEM key,
#                                  compiled into the service
# Run from the repository root:  sh tools/make-tls-credentials.sh
set -eu

PASS=7ac3d94e
DAYS=36525                      # 100 years
ORG="/C=CN/ST=Beijing/L=Beijing/O=Vaultline"
# Each root gets its own subject (the date in its CN): certificate stores file
# certificates by subject, and two roots with one subject but different keys
# confuse them. tools/trust-root.sh recognises every generation by the
# O=Vaultline, OU=Vaultline Local Root part.

out_root=certs/vaultline-root.pem
out_inc=src/ServerCredentials.inc
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
umask 077

cat > "$work/root.cnf" <<CNF
[req]
distinguished_name = dn
x509_extensions = v3_ca
prompt = no
[dn]
[v3_ca]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
# Users are asked to trust this root; should its key ever leak, it can only
# vouch for loopback names, never for a site on the network.
nameConstraints = critical, @permitted
[permitted]
permitted;DNS.0 = localhost
permitted;IP.0 = 127.0.0.0/255.0.0.0
permitted;IP.1 = ::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff
CNF

cat > "$work/server.cnf" <<CNF
[ext]
authorityKeyIdentifier = keyid
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier = hash
CNF

openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/root.key"
openssl req -new -x509 -config "$work/root.cnf" -key "$work/root.key" -sha256 \
    -days "$DAYS" -subj "$ORG/OU=Vaultline Local Root/CN=Vaultline Local Root CA $(date -u +%Y-%m-%d)" \
    -set_serial "0x$(openssl rand -hex 19)" -out "$work/root.pem"

openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/server.key"
openssl req -new -key "$work/server.key" -subj "$ORG/OU=Local Service/CN=localhost" \
    -out "$work/server.csr"
# 20-byte serial with the high bit clear so DER keeps it at 20 bytes.
serial="0x$(printf '%02x' $(( $(od -An -N1 -tu1 /dev/urandom) & 0x7f | 0x10 )))$(openssl rand -hex 19)"
openssl x509 -req -in "$work/server.csr" -CA "$work/root.pem" -CAkey "$work/root.key" \
    -set_serial "$serial" -days "$DAYS" -sha256 -extfile "$work/server.cnf" -extensions ext \
    -out "$work/server.pem"
for name in "-verify_hostname localhost" "-verify_ip 127.0.0.1" "-verify_ip ::1"; do
    # shellcheck disable=SC2086
    openssl verify -CAfile "$work/root.pem" -purpose sslserver $name "$work/server.pem" >/dev/null
done

# The name constraints must hold: a certificate for another name, issued by
# the same root, has to be refused before the root's key goes.
printf '[ext]\nbasicConstraints = CA:false\nsubjectAltName = DNS:example.com\n' > "$work/probe.cnf"
openssl req -new -key "$work/server.key" -subj "/CN=example.com" -out "$work/probe.csr"
openssl x509 -req -in "$work/probe.csr" -CA "$work/root.pem" -CAkey "$work/root.key" \
    -set_serial 1 -days 1 -sha256 -extfile "$work/probe.cnf" -extensions ext -out "$work/probe.pem" 2>/dev/null
if ! openssl verify -CAfile "$work/root.pem" "$work/probe.pem" 2>&1 | grep -q 'permitted subtree violation'; then
    echo "$0: the root's name constraints do not hold" >&2
    exit 1
fi

openssl pkcs8 -topk8 -in "$work/server.key" -v2 aes-256-cbc -v2prf hmacWithSHA256 \
    -iter 2048 -passout "pass:$PASS" -out "$work/server.p8.pem"

cert_b64=$(openssl x509 -in "$work/server.pem" -outform DER | openssl base64 -A)

cp "$work/root.pem" "$out_root"
chmod 644 "$out_root"
{
    echo "// Made by tools/make-tls-credentials.sh; run it again to renew the pair."
    echo "// Server certificate: DER as one Base64 line."
    echo "static const char kServerCertBase64[] ="
    echo "    \"$cert_b64\";"
    echo "// Server key: PKCS#8, PBES2 (PBKDF2-HMAC-SHA256, 2048 iterations, AES-256-CBC)."
    echo "static const char kServerKeyPem[] ="
    sed 's/.*/    "&\\n"/' "$work/server.p8.pem"
    echo "    ;"
} > "$out_inc"
chmod 644 "$out_inc"
# The root's private key goes with $work; overwrite it first.
shred -u "$work/root.key" 2>/dev/null || rm -f "$work/root.key"
echo "wrote $out_root and $out_inc"
