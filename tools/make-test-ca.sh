#!/usr/bin/env bash
# Makes a throw-away code-signing authority for the tests and the demo, once, in the folder
# given (default build/test-ca); prints the trusted signer's SHA-256 thumbprint. Nothing it
# makes is committed. Certificates:
#   publisher.pem   "Calvenor Test Publisher", issued by "Calvenor Test Root CA": the trusted one
#   impostor.pem    the same subject, self-signed: another certificate with the same name
#   stranger.pem    the same subject, issued by an unknown "Stranger Root CA"
# with chain-*.pem beside them for signing.
set -euo pipefail
dir=${1:-build/test-ca}
mkdir -p "$dir"
cd "$dir"
subject="/CN=Calvenor Test Publisher/O=Calvenor Test"

if [ ! -f done ]; then
  rm -f ./*.pem ./*.key ./*.srl ext.cnf
  printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=codeSigning\n' > ext.cnf
  make_root() {  # name file
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=$1" \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
      -keyout "$2.key" -out "$2.pem" 2>/dev/null
  }
  make_leaf() {  # file issuer
    openssl req -newkey rsa:2048 -nodes -subj "$subject" -keyout "$1.key" -out "$1.csr" 2>/dev/null
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 3650 \
      -extfile ext.cnf -out "$1.pem" 2>/dev/null
    cat "$1.pem" "$2.pem" > "chain-$1.pem"
    rm -f "$1.csr"
  }
  make_root "Calvenor Test Root CA" root
  make_root "Stranger Root CA" stranger-root
  make_leaf publisher root
  make_leaf stranger stranger-root
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "$subject" \
    -addext extendedKeyUsage=codeSigning -keyout impostor.key -out impostor.pem 2>/dev/null
  cp impostor.pem chain-impostor.pem
  openssl x509 -in publisher.pem -noout -fingerprint -sha256 | sed 's/.*=//; s/://g' \
    | tr 'A-F' 'a-f' > thumbprint.txt
  touch done
fi
cat thumbprint.txt
