#!/bin/sh
# make_test_pki.sh OUTDIR
#
# Generates a small test PKI with the openssl command line (plus od and dd to cut DER) into OUTDIR,
# which is created when missing. Nothing here belongs to any real organisation; every host name lies
# under the reserved domain ".invalid". Runs in a few seconds; tests reach it through
# tests/support/TestPKI.h, which generates it once a day and gives each test process its own copy.
#
# Keys (PEM, unencrypted PKCS#8 unless said otherwise; RSA 2048):
#   root-sha256.key root-sha384.key registrar-sha1.key registrar-sha256.key registrar-sha384.key
#   stranger-root.key impostor.key
#   leaf.key              the one key of every leaf certificate below
#   leaf-protected.key    leaf.key encrypted with AES-256-CBC, password "test-pass"
#
# Certificates (PEM; .der beside each one holds its DER form). Subjects start with
# O=Ostrel Test PKI; "name" is the X.520 name attribute (2.5.4.41); string mask "default", so
# values that fit are PrintableString. Serial numbers are small: each CA counts up from its own base.
#   root-sha256.pem        self-signed, CN=Root Certificate, SHA-256; serial 0x01
#   root-sha384.pem        self-signed, CN=Root Certificate, OU=Generation 384, SHA-384; serial 0x01
#   registrar-sha1.pem     CA, CN=Action Site Registrar SHA1, issued by root-sha256, signed with SHA-1
#   registrar-sha256.pem   CA, CN=Action Site Registrar, issued by root-sha256, SHA-256
#   registrar-sha384.pem   CA, CN=Action Site Registrar 384, issued by root-sha384, SHA-384
#   registrar-old-name.pem CA with the key of registrar-sha256 under an older way of writing its name,
#                          CN=Action Site Registrar (Old Name), issued by root-sha256. It and
#                          registrar-sha256.pem form a name equivalence pair.
#   Leaves of registrar-sha256 (SHA-256), serials from 0x1001:
#   site.pem               CN=TestSite Site Signer; name entries in this order:
#                            "GatherURL:http://sites.example.invalid/cgi-bin/gather.exe?site=TestSite",
#                            "Sitename:TestSite", "Server:server1.example.invalid", "Type:Operator";
#                          extensions 1.3.6.1.4.1.47815.13 (client certificate version) INTEGER 3 and
#                          1.3.6.1.4.1.47815.14 (used custom CA) INTEGER 0
#   admin.pem              CN=TestSite Administrator; name "Type:Administrator", name "Sitename:TestSite"
#   admin-lower.pem        CN=TestSite Lower Case Type; name "Type:administrator"
#   server-signing.pem     CN=ServerSigningCertificate server1.example.invalid
#   custom-tls.pem         CN=CustomServerTLSCertificate server1.example.invalid; 47815.14 INTEGER 1
#   version-negative.pem   CN=Negative Version; 47815.13 INTEGER -3
#   custom-ca-minus1.pem   CN=Custom CA Minus One; 47815.14 INTEGER -1
#   custom-ca-5.pem        CN=Custom CA Five; 47815.14 INTEGER 5
#   expired.pem            CN=Expired Signer; valid 2020-01-01 to 2021-01-01 only
#   revoked.pem            CN=Revoked Signer; listed in crl.pem
#   big-serial.pem         CN=Big Serial; serial 0x0123456789ABCDEF0123456789 (beyond 64 bits)
#   site-sha1.pem          CN=Generation One Signer, leaf of registrar-sha1 (signed with SHA-1)
#   site-sha384.pem        CN=Generation 384 Signer, leaf of registrar-sha384 (SHA-384)
#   indirect-revoked.pem   CN=Indirectly Revoked Signer, leaf of registrar-sha384, listed in
#                          indirect-sha384.der (below), not in any signed CRL
#   old-name-leaf.pem      CN=Old Name Leaf, issued under registrar-old-name.pem: its issuer name is
#                          the old name, its signature is by registrar-sha256's key
#   stranger-root.pem      self-signed CA outside the PKI, CN=Stranger Root
#   stranger-leaf.pem      CN=Stranger Leaf, leaf of stranger-root
#   impostor.pem           CA with registrar-sha256's subject name but another key, self-signed
#   impostor-leaf.pem      CN=Impostor Leaf, issued under impostor.pem
# Bundles (PEM, in this order): chain-sha256.pem (registrar-sha256, root-sha256),
#   three-certificates.pem (site, registrar-sha256, root-sha256, with text lines between them).
#
# Revocation lists (PEM, with authority key identifier, signed with SHA-256 unless said otherwise):
#   crl.pem                by registrar-sha256: revokes revoked.pem; lastUpdate 2025-06-01; carries
#                          1.3.6.1.4.1.47815.4 (indirect revocation list) = indirect-sha384.der and
#                          1.3.6.1.4.1.47815.7 (CRL supporting certificates) = [1] SET { registrar-sha256 }
#   crl-older.pem          by registrar-sha256: same content, lastUpdate 2025-01-01, no private extensions
#   crl-three-indirect.pem by registrar-sha256: no revocations, three indirect lists in this order:
#                          indirect-sha384.der, indirect-sha1.der, indirect-stranger.der
#   indirect-sha384.der    to-be-signed part (TBSCertList DER) of a list by registrar-sha384 revoking
#                          indirect-revoked.pem
#   indirect-sha1.der      TBSCertList by registrar-sha1 revoking serial 0x77
#   indirect-stranger.der  TBSCertList by stranger-root revoking serial 0x78

set -eu

if [ $# -ne 1 ]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
OUT=$1
mkdir -p "$OUT"
cd "$OUT"
OUT=$(pwd)
W="$OUT/work"
rm -rf "$W"
mkdir -p "$W"

ARC=1.3.6.1.4.1.47815
OSSL="openssl"

# Hexadecimal of a file's bytes, one line.
hex_of() { od -An -v -tx1 "$1" | tr -d ' \n'; }

# DER length octets of a byte count.
der_length() {
  n=$1
  if [ "$n" -lt 128 ]; then printf '%02x' "$n"
  elif [ "$n" -lt 256 ]; then printf '81%02x' "$n"
  else printf '82%04x' "$n"
  fi
}

new_key() { $OSSL genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }

# A CA folder for "openssl ca": $1 name, $2 first serial (hex).
make_ca_dir() {
  d="$W/ca-$1"
  mkdir -p "$d/new"
  : > "$d/index.txt"
  echo "unique_subject = no" > "$d/index.txt.attr"
  echo "$2" > "$d/serial"
  echo "10" > "$d/crlnumber"
}

# Configuration of one CA: $1 name, $2 cert, $3 key, $4 digest.
write_ca_conf() {
  d="$W/ca-$1"
  cat > "$d/ca.cnf" <<EOF
[ ca ]
default_ca = this_ca
[ this_ca ]
dir = $d
database = $d/index.txt
new_certs_dir = $d/new
serial = $d/serial
crlnumber = $d/crlnumber
certificate = $OUT/$2
private_key = $OUT/$3
default_md = $4
default_days = 3650
default_crl_days = 3650
policy = policy_anything
email_in_dn = no
copy_extensions = none
unique_subject = no
string_mask = default
[ policy_anything ]
countryName = optional
organizationName = optional
organizationalUnitName = optional
commonName = optional
name = optional
[ v3_ca ]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign,digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[ v3_leaf ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,nonRepudiation
extendedKeyUsage = emailProtection,codeSigning,serverAuth,clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[ v3_site ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,nonRepudiation
extendedKeyUsage = emailProtection,codeSigning,serverAuth,clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
$ARC.13 = ASN1:INTEGER:3
$ARC.14 = ASN1:INTEGER:0
[ v3_custom_tls ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth,clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
$ARC.14 = ASN1:INTEGER:1
[ v3_version_negative ]
basicConstraints = critical,CA:FALSE
$ARC.13 = ASN1:INTEGER:-3
[ v3_custom_minus1 ]
basicConstraints = critical,CA:FALSE
$ARC.14 = ASN1:INTEGER:-1
[ v3_custom_5 ]
basicConstraints = critical,CA:FALSE
$ARC.14 = ASN1:INTEGER:5
[ crl_plain ]
authorityKeyIdentifier = keyid:always
EOF
}

# A request configuration with the given distinguished-name lines: $1 file, rest the lines.
write_req_conf() {
  f=$1
  shift
  {
    echo "[ req ]"
    echo "prompt = no"
    echo "distinguished_name = dn"
    echo "string_mask = default"
    echo "[ dn ]"
    for line in "$@"; do echo "$line"; done
  } > "$f"
}

# A self-signed CA: $1 base name, $2 digest, then the DN lines.
self_signed_ca() {
  base=$1
  md=$2
  shift 2
  write_req_conf "$W/$base.req.cnf" "$@"
  cat >> "$W/$base.req.cnf" <<EOF
[ v3_root ]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign,digitalSignature
subjectKeyIdentifier = hash
EOF
  $OSSL req -new -x509 -config "$W/$base.req.cnf" -extensions v3_root -key "$OUT/$base.key" \
    -"$md" -set_serial 1 -days 7300 -out "$OUT/$base.pem" 2>/dev/null
}

# Issues a certificate with "openssl ca": $1 CA name, $2 output base, $3 key, $4 extensions
# section, then optional extra ca arguments up to "--", then the DN lines.
issue() {
  ca=$1
  base=$2
  key=$3
  exts=$4
  shift 4
  extra=""
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    extra="$extra $1"
    shift
  done
  [ $# -gt 0 ] && shift
  write_req_conf "$W/$base.req.cnf" "$@"
  $OSSL req -new -config "$W/$base.req.cnf" -key "$OUT/$key" -out "$W/$base.csr" 2>/dev/null
  # shellcheck disable=SC2086
  $OSSL ca -batch -notext -preserveDN -config "$W/ca-$ca/ca.cnf" -extensions "$exts" \
    -in "$W/$base.csr" -out "$OUT/$base.pem" $extra 2>/dev/null
}

# The TBSCertList of a signed CRL (DER): $1 CRL in PEM, $2 output.
tbs_of_crl() {
  $OSSL crl -in "$1" -outform DER -out "$W/tbs-src.der"
  # The second line of the parse is the TBSCertList: "    4:d=1  hl=4 l= 301 cons: SEQUENCE".
  line=$($OSSL asn1parse -inform DER -in "$W/tbs-src.der" | sed -n 2p)
  offset=$(echo "$line" | sed 's/^ *\([0-9]*\):.*/\1/')
  hl=$(echo "$line" | sed 's/.*hl= *\([0-9]*\).*/\1/')
  l=$(echo "$line" | sed 's/.*l= *\([0-9]*\) *cons.*/\1/')
  dd if="$W/tbs-src.der" of="$2" bs=1 skip="$offset" count=$((hl + l)) 2>/dev/null
}

# --- keys, three at a time (key generation is most of the run time)
pending=0
for k in root-sha256 root-sha384 registrar-sha1 registrar-sha256 registrar-sha384 stranger-root impostor leaf; do
  new_key "$OUT/$k.key" &
  pending=$((pending + 1))
  if [ "$pending" -eq 3 ]; then
    wait
    pending=0
  fi
done
wait
for k in root-sha256 root-sha384 registrar-sha1 registrar-sha256 registrar-sha384 stranger-root impostor leaf; do
  [ -s "$OUT/$k.key" ] || { echo "$0: key generation failed: $k" >&2; exit 1; }
done
$OSSL pkey -in "$OUT/leaf.key" -aes-256-cbc -passout pass:test-pass -out "$OUT/leaf-protected.key"

ORG="O=Ostrel Test PKI"

# --- roots
self_signed_ca root-sha256 sha256 "$ORG" "CN=Root Certificate"
self_signed_ca root-sha384 sha384 "$ORG" "OU=Generation 384" "CN=Root Certificate"
self_signed_ca stranger-root sha256 "O=Stranger Organisation" "CN=Stranger Root"
self_signed_ca impostor sha256 "$ORG" "CN=Action Site Registrar"

make_ca_dir root-sha256 02
write_ca_conf root-sha256 root-sha256.pem root-sha256.key sha256
make_ca_dir root-sha1 40
write_ca_conf root-sha1 root-sha256.pem root-sha256.key sha1
make_ca_dir root-sha384 02
write_ca_conf root-sha384 root-sha384.pem root-sha384.key sha384
make_ca_dir stranger-root 02
write_ca_conf stranger-root stranger-root.pem stranger-root.key sha256
make_ca_dir impostor 02
write_ca_conf impostor impostor.pem impostor.key sha256

# --- registrars
issue root-sha1 registrar-sha1 registrar-sha1.key v3_ca -- "$ORG" "CN=Action Site Registrar SHA1"
issue root-sha256 registrar-sha256 registrar-sha256.key v3_ca -- "$ORG" "CN=Action Site Registrar"
issue root-sha256 registrar-old-name registrar-sha256.key v3_ca -- "$ORG" "CN=Action Site Registrar (Old Name)"
issue root-sha384 registrar-sha384 registrar-sha384.key v3_ca -- "$ORG" "OU=Generation 384" "CN=Action Site Registrar 384"

make_ca_dir registrar-sha256 1001
write_ca_conf registrar-sha256 registrar-sha256.pem registrar-sha256.key sha256
make_ca_dir registrar-sha1 2001
write_ca_conf registrar-sha1 registrar-sha1.pem registrar-sha1.key sha1
make_ca_dir registrar-sha384 3001
write_ca_conf registrar-sha384 registrar-sha384.pem registrar-sha384.key sha384
make_ca_dir registrar-old-name 4001
write_ca_conf registrar-old-name registrar-old-name.pem registrar-sha256.key sha256

# --- leaves
issue registrar-sha256 site leaf.key v3_site -- "$ORG" "CN=TestSite Site Signer" \
  "0.name=GatherURL:http://sites.example.invalid/cgi-bin/gather.exe?site=TestSite" \
  "1.name=Sitename:TestSite" "2.name=Server:server1.example.invalid" "3.name=Type:Operator"
issue registrar-sha256 admin leaf.key v3_leaf -- "$ORG" "CN=TestSite Administrator" \
  "0.name=Type:Administrator" "1.name=Sitename:TestSite"
issue registrar-sha256 admin-lower leaf.key v3_leaf -- "$ORG" "CN=TestSite Lower Case Type" \
  "0.name=Type:administrator"
issue registrar-sha256 server-signing leaf.key v3_leaf -- "$ORG" \
  "CN=ServerSigningCertificate server1.example.invalid"
issue registrar-sha256 custom-tls leaf.key v3_custom_tls -- "$ORG" \
  "CN=CustomServerTLSCertificate server1.example.invalid"
issue registrar-sha256 version-negative leaf.key v3_version_negative -- "$ORG" "CN=Negative Version"
issue registrar-sha256 custom-ca-minus1 leaf.key v3_custom_minus1 -- "$ORG" "CN=Custom CA Minus One"
issue registrar-sha256 custom-ca-5 leaf.key v3_custom_5 -- "$ORG" "CN=Custom CA Five"
issue registrar-sha256 expired leaf.key v3_leaf -startdate 20200101000000Z -enddate 20210101000000Z -- \
  "$ORG" "CN=Expired Signer"
issue registrar-sha256 revoked leaf.key v3_leaf -- "$ORG" "CN=Revoked Signer"
issue registrar-sha1 site-sha1 leaf.key v3_leaf -- "$ORG" "CN=Generation One Signer"
issue registrar-sha384 site-sha384 leaf.key v3_leaf -- "$ORG" "CN=Generation 384 Signer"
issue registrar-sha384 indirect-revoked leaf.key v3_leaf -- "$ORG" "CN=Indirectly Revoked Signer"
issue registrar-old-name old-name-leaf leaf.key v3_leaf -- "$ORG" "CN=Old Name Leaf"
issue stranger-root stranger-leaf leaf.key v3_leaf -- "O=Stranger Organisation" "CN=Stranger Leaf"
issue impostor impostor-leaf leaf.key v3_leaf -- "$ORG" "CN=Impostor Leaf"

write_req_conf "$W/big-serial.req.cnf" "$ORG" "CN=Big Serial"
$OSSL req -new -config "$W/big-serial.req.cnf" -key "$OUT/leaf.key" -out "$W/big-serial.csr" 2>/dev/null
$OSSL x509 -req -in "$W/big-serial.csr" -CA "$OUT/registrar-sha256.pem" -CAkey "$OUT/registrar-sha256.key" \
  -set_serial 0x0123456789ABCDEF0123456789 -days 3650 -sha256 -out "$OUT/big-serial.pem" 2>/dev/null

# --- revocation
$OSSL ca -batch -config "$W/ca-registrar-sha256/ca.cnf" -revoke "$OUT/revoked.pem" -crl_reason keyCompromise 2>/dev/null
$OSSL ca -batch -config "$W/ca-registrar-sha384/ca.cnf" -revoke "$OUT/indirect-revoked.pem" 2>/dev/null

$OSSL ca -batch -gencrl -config "$W/ca-registrar-sha384/ca.cnf" -crlexts crl_plain \
  -crl_lastupdate 20250301000000Z -crl_nextupdate 20350301000000Z -out "$W/sha384.crl" 2>/dev/null
tbs_of_crl "$W/sha384.crl" "$OUT/indirect-sha384.der"

# Lists of serials the other issuers never issued: entries of their index files by hand.
add_index_revoked() {
  printf 'R\t350101000000Z\t250101000000Z\t%s\tunknown\t/CN=Unissued\n' "$2" >> "$W/ca-$1/index.txt"
}
add_index_revoked registrar-sha1 77
$OSSL ca -batch -gencrl -config "$W/ca-registrar-sha1/ca.cnf" -crlexts crl_plain \
  -crl_lastupdate 20250301000000Z -crl_nextupdate 20350301000000Z -out "$W/sha1.crl" 2>/dev/null
tbs_of_crl "$W/sha1.crl" "$OUT/indirect-sha1.der"
add_index_revoked stranger-root 78
$OSSL ca -batch -gencrl -config "$W/ca-stranger-root/ca.cnf" -crlexts crl_plain \
  -crl_lastupdate 20250301000000Z -crl_nextupdate 20350301000000Z -out "$W/stranger.crl" 2>/dev/null
tbs_of_crl "$W/stranger.crl" "$OUT/indirect-stranger.der"

sed '/^-----/d' "$OUT/registrar-sha256.pem" | $OSSL base64 -d -out "$W/registrar-sha256.der"
reg_der_hex=$(hex_of "$W/registrar-sha256.der")
reg_der_len=$(wc -c < "$W/registrar-sha256.der")
supporting_hex="a1$(der_length "$reg_der_len")$reg_der_hex"

conf="$W/ca-registrar-sha256/ca.cnf"
{
  echo "[ crl_private ]"
  echo "authorityKeyIdentifier = keyid:always"
  echo "$ARC.4 = DER:$(hex_of "$OUT/indirect-sha384.der")"
  echo "$ARC.7 = DER:$supporting_hex"
  echo "[ crl_three ]"
  echo "authorityKeyIdentifier = keyid:always"
  # One section cannot name a key twice; a leading zero spells the same arc number differently.
  echo "$ARC.4 = DER:$(hex_of "$OUT/indirect-sha384.der")"
  echo "$ARC.04 = DER:$(hex_of "$OUT/indirect-sha1.der")"
  echo "$ARC.004 = DER:$(hex_of "$OUT/indirect-stranger.der")"
} >> "$conf"

$OSSL ca -batch -gencrl -config "$conf" -crlexts crl_private \
  -crl_lastupdate 20250601000000Z -crl_nextupdate 20350601000000Z -out "$OUT/crl.pem" 2>/dev/null
$OSSL ca -batch -gencrl -config "$conf" -crlexts crl_plain \
  -crl_lastupdate 20250101000000Z -crl_nextupdate 20350101000000Z -out "$OUT/crl-older.pem" 2>/dev/null

# The three-list CRL revokes nothing: its own database is empty.
make_ca_dir registrar-sha256-empty 1001
write_ca_conf registrar-sha256-empty registrar-sha256.pem registrar-sha256.key sha256
sed -n '/^\[ crl_three \]/,$p' "$conf" >> "$W/ca-registrar-sha256-empty/ca.cnf"
$OSSL ca -batch -gencrl -config "$W/ca-registrar-sha256-empty/ca.cnf" -crlexts crl_three \
  -crl_lastupdate 20250601000000Z -crl_nextupdate 20350601000000Z -out "$OUT/crl-three-indirect.pem" 2>/dev/null

# --- DER forms, bundles and serials
for pem in "$OUT"/*.pem; do
  case "$pem" in *crl*.pem) continue ;; esac
  # Every file here holds one PEM block and nothing else; "openssl x509" would take ten times longer.
  sed '/^-----/d' "$pem" | $OSSL base64 -d -out "$OUT/$(basename "$pem" .pem).der"
done
cat "$OUT/registrar-sha256.pem" "$OUT/root-sha256.pem" > "$OUT/chain-sha256.pem"
{
  cat "$OUT/site.pem"
  echo "Text between two certificates is skipped."
  cat "$OUT/registrar-sha256.pem"
  echo
  echo "More text."
  cat "$OUT/root-sha256.pem"
} > "$OUT/three-certificates.pem"

rm -rf "$W"
