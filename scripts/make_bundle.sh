#!/usr/bin/env bash
# make_bundle.sh: makes a signed update bundle from a stage program and the
# other payloads a manifest names.
#
#   bash scripts/make_bundle.sh --stage FILE (--data DIR | --key PEM) --out BUNDLE.tar
#     [--resources PATH] [--sil-fw FILE] [--sil-radio-fw FILE] [--dfu FILE]
#     [--name TEXT] [--target N]
#
# The bundle is a tar archive: the payloads under their own names, the file
# list "files.sha256" (sha256sum's lines for every payload file), the
# manifest "update.json" (the stage's name, CRC32 and SHA-256, the other
# payloads' names, the file list's name and SHA-256) and the manifest's
# signature "update.json.sig" (ECDSA P-256 over SHA-256, DER, as
# `openssl dgst -sha256 -sign` writes it, S in its lower half). --data DIR signs with the
# simulator's data folder's key (DIR/update-key/private.pem, whose public
# half that folder's chip holds in OTP); --key PEM with another P-256 key.
set -euo pipefail

usage() {
  sed -n '4,6p' "$0" | sed 's/^#   //; s/^#     /    /' >&2
  exit 2
}

stage="" key="" out="" name="" target=52
payloads=()  # manifest key and path, in pairs
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    --stage) stage=$2 ;;
    --data) key=$2/update-key/private.pem ;;
    --key) key=$2 ;;
    --out | -o) out=$2 ;;
    --name) name=$2 ;;
    --target) target=$2 ;;
    --resources) payloads+=(updater_resources "$2") ;;
    --sil-fw) payloads+=(updater_sil_fw "$2") ;;
    --sil-radio-fw) payloads+=(updater_sil_radio_fw "$2") ;;
    --dfu) payloads+=(updater_dfu "$2") ;;
    *) usage ;;
  esac
  shift 2
done
[ -n "$stage" ] && [ -n "$key" ] && [ -n "$out" ] || usage
fail() {
  echo "make_bundle.sh: $*" >&2
  exit 1
}
[ -f "$stage" ] || fail "no stage file $stage"
[ -f "$key" ] || fail "no signing key $key"
[[ $target =~ ^[0-9]+$ ]] || fail "target $target is not a number"
key=$(realpath "$key")
out=$(realpath -m "$out")
size=$(stat -c %s "$stage")
# What the device's boot path loads.
[ "$size" -ge 1 ] && [ "$size" -le 2097152 ] || fail "the stage is $size bytes; the device runs 1 to 2097152"

work=$(mktemp -d "${TMPDIR:-/tmp}/make-bundle.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/b"
reserved=" update.json update.json.sig files.sha256 "
put() {  # PATH: copies it into the bundle under its own name, which it prints
  local base
  base=$(basename "$1")
  [ -e "$1" ] || fail "no payload $1"
  [[ $reserved != *" $base "* ]] || fail "a payload may not be named $base"
  [ ! -e "$work/b/$base" ] || fail "two payloads are named $base"
  cp -r "$1" "$work/b/$base"
  printf '%s' "$base"
}
stage_name=$(put "$stage")
manifest_args=(updater_stage "$stage_name")
for ((i = 0; i < ${#payloads[@]}; i += 2)); do
  manifest_args+=("${payloads[i]}" "$(put "${payloads[i + 1]}")")
done

cd "$work/b"
# sha256sum writes a name holding a backslash or a line end in a form of its
# own, which the device does not read.
if find . -type f -name '*[\\
]*' | grep -q .; then
  fail "a payload file's name holds a backslash or a line end"
fi
find . -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 -r sha256sum -- >../files.sha256
mv ../files.sha256 files.sha256
python3 - "$target" "$name" "${manifest_args[@]}" >update.json <<'EOF'
import hashlib, json, sys, zlib
target, name, pairs = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
paths = dict(zip(pairs[0::2], pairs[1::2]))
def digest(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()
stage = open(paths["updater_stage"], "rb").read()
manifest = {"version": 1, "target": target, "updater_stage": paths["updater_stage"],
            "updater_stage_crc32": zlib.crc32(stage), "updater_stage_sha256": hashlib.sha256(stage).hexdigest()}
for key in ("updater_resources", "updater_sil_fw", "updater_sil_radio_fw", "updater_dfu"):
    if key in paths:
        manifest[key] = paths[key]
manifest["update_name"] = name
manifest["updater_files"] = "files.sha256"
manifest["updater_files_sha256"] = digest("files.sha256")
text = json.dumps(manifest, separators=(",", ":"))
if len(text) > 2047:
    sys.exit("make_bundle.sh: the manifest is %d bytes; the device reads at most 2047" % len(text))
sys.stdout.write(text)
EOF
openssl dgst -sha256 -sign "$key" -out update.json.sig update.json
# The device takes S only in the lower half of the order (the one of the two
# valid forms that no one without the key can swap for the other).
python3 - update.json.sig <<'EOF'
import sys
n = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
der = open(sys.argv[1], "rb").read()
r_len = der[3]
r = int.from_bytes(der[4:4 + r_len], "big")
s = int.from_bytes(der[6 + r_len:], "big")
def integer(x):
    b = x.to_bytes((x.bit_length() + 8) // 8, "big")
    return bytes([2, len(b)]) + b
body = integer(r) + integer(min(s, n - s))
open(sys.argv[1], "wb").write(bytes([0x30, len(body)]) + body)
EOF
cd - >/dev/null
tar --format gnu -cf "$out" -C "$work/b" .
echo "bundle $out: $(($(wc -l <"$work/b/files.sha256"))) payload files, stage $stage_name of $size bytes, signed with $key"
