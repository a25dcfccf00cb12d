#!/usr/bin/env bash
# timestamp.sh WIN_BIN_DIR LINUX_BIN_DIR - mkpackage sign --timestamp against
# a timestamp authority that this script runs on 127.0.0.1 (openssl ts
# -reply behind tests/tsa-server.py, with a root CA of its own). The
# timestamped package verifies with osslsigncode and with mkpackage, which
# shows the timestamp; mkpackage verify --tsa-cafile refuses (1) a
# timestamp whose authority does not reach the CA given and a package
# without timestamp; an authority that does not answer leaves the package
# unsigned and unchanged. No Wine: the files are judged on the host.
set -euo pipefail
win=$1 linux=$2
here=$(cd "$(dirname "$0")/../.." && pwd)
fail=0
no() { echo "FAIL: $*"; fail=1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kalu-timestamp.XXXXXX")
tsa=$work/tsa
mkdir -p "$tsa"
server=
cleanup() { [ -z "$server" ] || kill "$server" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# root CA -> timestamp authority (extended key usage timeStamping, critical).
ca() {  # folder, subject
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1/ca.key" -out "$1/ca.pem" -days 2 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
ca "$tsa" "KaLu Test Timestamp Root"
mkdir -p "$work/other" && ca "$work/other" "KaLu Other Root"
openssl req -newkey rsa:2048 -nodes -keyout "$tsa/tsa.key" -out "$tsa/tsa.csr" -subj "/CN=KaLu Test Timestamp Authority" 2>/dev/null
printf 'extendedKeyUsage=critical,timeStamping\nkeyUsage=critical,digitalSignature\nbasicConstraints=CA:FALSE\n' >"$tsa/tsa.ext"
openssl x509 -req -in "$tsa/tsa.csr" -CA "$tsa/ca.pem" -CAkey "$tsa/ca.key" -CAcreateserial -days 2 \
  -extfile "$tsa/tsa.ext" -out "$tsa/tsa.pem" 2>/dev/null
echo 01 >"$tsa/serial"
cat >"$tsa/tsa.cnf" <<EOF
[tsa]
default_tsa = test_tsa
[test_tsa]
serial = $tsa/serial
signer_cert = $tsa/tsa.pem
signer_key = $tsa/tsa.key
certs = $tsa/ca.pem
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512, sha1
accuracy = secs:1
ess_cert_id_alg = sha256
EOF
python3 "$here/tests/tsa-server.py" "$tsa" &
server=$!
for _ in $(seq 300); do [ -s "$tsa/port" ] && break; sleep 0.1; done
[ -s "$tsa/port" ] || { echo "FAIL: the timestamp authority did not start"; exit 1; }
url=http://127.0.0.1:$(cat "$tsa/port")

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj "/CN=KaLu Test Publisher" -addext extendedKeyUsage=codeSigning 2>/dev/null
head -c 5000 /dev/urandom >"$work/DATA.BIN"
"$linux/mkpackage" build --any-members -o "$work/PLAIN.exe" --runner "$win/REFRxxxx.exe" "$work/DATA.BIN"
cp "$work/PLAIN.exe" "$work/STAMPED.exe"
cp "$work/PLAIN.exe" "$work/UNSTAMP.exe"
cp "$work/PLAIN.exe" "$work/NOTSA.exe"

"$linux/mkpackage" sign "$work/STAMPED.exe" --cert "$work/cert.pem" --key "$work/key.pem" --timestamp "$url" ||
  no "signing with a timestamp failed"
"$linux/mkpackage" sign "$work/UNSTAMP.exe" --cert "$work/cert.pem" --key "$work/key.pem" || no "signing failed"

# An authority that does not answer (its port closed): nothing is signed.
closed=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
if "$linux/mkpackage" sign "$work/NOTSA.exe" --cert "$work/cert.pem" --key "$work/key.pem" \
    --timestamp "http://127.0.0.1:$closed" >"$work/notsa.log" 2>&1; then
  no "signing succeeded without an answering timestamp authority"
fi
cmp -s "$work/NOTSA.exe" "$work/PLAIN.exe" || no "a failed timestamp changed the package"
[ ! -e "$work/NOTSA.exe.signing" ] || no "a failed timestamp left NOTSA.exe.signing"

osslsigncode verify -CAfile "$work/cert.pem" -TSA-CAfile "$tsa/ca.pem" -in "$work/STAMPED.exe" >"$work/ossl.log" 2>&1 ||
  no "osslsigncode does not verify the timestamped package: $(cat "$work/ossl.log")"
grep -q "Timestamp Server Signature verification: ok" "$work/ossl.log" ||
  no "osslsigncode does not verify the timestamp: $(cat "$work/ossl.log")"

# mkpackage verify: package, --tsa-cafile, exit code wanted, line wanted.
while read -r file tsaca want line; do
  set +e
  if [ "$tsaca" = - ]; then
    "$linux/mkpackage" verify --any-members "$work/$file" --cafile "$work/cert.pem" >"$work/mk.log" 2>&1
  else
    "$linux/mkpackage" verify --any-members "$work/$file" --cafile "$work/cert.pem" --tsa-cafile "$work/$tsaca" \
      >"$work/mk.log" 2>&1
  fi
  got=$?
  set -e
  [ $got = "$want" ] || no "mkpackage verify $file (timestamp CA $tsaca) ended with $got: $(cat "$work/mk.log")"
  grep -q "${line//_/ }" "$work/mk.log" || no "mkpackage verify $file (timestamp CA $tsaca) does not say '${line//_/ }': $(cat "$work/mk.log")"
done <<'EOF'
STAMPED.exe tsa/ca.pem 0 timestamped_.*_(RFC_3161);_the_timestamp's_authority_reaches
STAMPED.exe other/ca.pem 1 the_timestamp's_authority_does_NOT_reach
STAMPED.exe - 0 timestamped_
UNSTAMP.exe tsa/ca.pem 1 no_timestamp
UNSTAMP.exe - 0 no_timestamp
EOF

[ $fail = 0 ] && echo "timestamped signature: ok"
exit $fail
