#!/bin/sh
# Makes a private certificate authority and the certificates the TLS tests
# use, in the folder OUT (made if missing), with the openssl command line:
#
#   ca.pem                 the test CA (trusted by every test process)
#   other-ca.pem           a second CA that nobody trusts
#   NAME.pem, NAME.key     certificates signed by ca.pem, subject CN=NAME,O=Corvane Test,
#                          naming 127.0.0.1, ::1 and localhost, valid for two days,
#                          for NAME in the arguments after OUT (default: server client)
#   expired.pem/.key       CN=expired, signed by ca.pem, expired in 2020
#   rogue.pem/.key         CN=admin, signed by other-ca.pem
#
# Keys are P-256 (fast to make); nothing here is meant to outlive a test run.
#
#   make-test-pki.sh OUT [NAME...]
set -eu
out="$1"
shift
[ $# -gt 0 ] || set -- server client
mkdir -p "$out"
cd "$out"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

ca() {
    key "$1.key"
    openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 2 -subj "/O=Corvane Test/CN=$2" \
        -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign,cRLSign
}

cat > ext.cnf <<'EXT'
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth, clientAuth
subjectAltName = IP:127.0.0.1, IP:::1, DNS:localhost
EXT

# issue CA NAME CN [openssl ca dates...]
issue() {
    issuer="$1"; name="$2"; cn="$3"; shift 3
    key "$name.key"
    openssl req -new -key "$name.key" -out "$name.csr" -subj "/O=Corvane Test/CN=$cn"
    if [ $# -eq 0 ]; then
        openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" -CAcreateserial \
            -days 2 -extfile ext.cnf -out "$name.pem" 2>/dev/null
    else
        : > index.txt
        printf '[ca]\ndefault_ca = c\n[c]\ndatabase = index.txt\nnew_certs_dir = .\nserial = ca.serial\ndefault_md = sha256\npolicy = p\nunique_subject = no\n[p]\norganizationName = optional\ncommonName = supplied\n' > ca.cnf
        echo 1000 > ca.serial
        openssl ca -batch -notext -config ca.cnf -cert "$issuer.pem" -keyfile "$issuer.key" -in "$name.csr" \
            -extfile ext.cnf -out "$name.pem" "$@" 2>/dev/null
    fi
    rm -f "$name.csr"
}

ca ca "Corvane Test CA"
ca other-ca "Someone Else's CA"
for name in "$@"; do issue ca "$name" "$name"; done
issue ca expired expired -startdate 20200101000000Z -enddate 20200102000000Z
issue other-ca rogue admin
chmod 600 ./*.key
