#!/usr/bin/env bash
# make_seeds.sh BUILD_DIR OUT_DIR: the seed corpora of every fuzz target,
# made with the real tools (mkfs.fat and mtools, bsdtar) and the firmware's
# peers (the test encoder, the co-processor's frame codec) in OUT_DIR/NAME.
set -euo pipefail
build=$(cd "$1" && pwd)
out=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# ---- A small tree of files, packed by bsdtar ----
tree=$work/tree
mkdir -p "$tree/apps_data/clock" "$tree/long folder name with spaces/inner"
printf '{"brightness": 40, "name": "desk"}\n' >"$tree/apps_data/clock/settings.json"
printf 'hello\n' >"$tree/readme.txt"
head -c 3000 /dev/zero | tr '\0' 'a' >"$tree/long folder name with spaces/inner/runs of a.bin"
printf 'x' >"$tree/long folder name with spaces/a file whose name is longer than eight.dot.three"
(cd "$tree" && bsdtar --format ustar -cf "$work/plain.tar" apps_data readme.txt)
(cd "$tree" && bsdtar --format ustar -cf "$work/tree.tar" .)
(cd "$tree" && bsdtar --format pax -cf "$work/pax.tar" .)
bsdtar --format ustar -cf "$work/empty.tar" -T /dev/null

# microtar: a read-size seed byte, then the archive.
mkdir -p "$out/microtar"
for t in plain tree pax empty; do
  { printf '\x05'; cat "$work/$t.tar"; } >"$out/microtar/$t"
done

# ---- FAT images by mkfs.fat, filled by mtools, and exFAT images by
# mkfs.exfat, all in the fuzz target's sparse form ----
sparse() {  # IMAGE OUT: the sector count, then one record per run of non-zero sectors
  python3 - "$1" "$2" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
sectors = len(data) // 512
out = bytearray(struct.pack("<I", sectors))
i = 0
while i < sectors:
    if data[i*512:(i+1)*512].count(0) == 512:
        i += 1
        continue
    j = i
    while j < sectors and j - i < 127 and data[j*512:(j+1)*512].count(0) != 512:
        j += 1
    out += struct.pack("<IH", i, (j - i) * 512) + data[i*512:j*512]
    i = j
open(sys.argv[2], "wb").write(out)
PY
}
mkdir -p "$out/fatfs"
fat() {  # NAME SIZE_KIB MKFS_OPTIONS...
  local name=$1 kib=$2
  shift 2
  rm -f "$work/$name.img"
  mkfs.fat -C "$work/$name.img" "$@" "$kib" >/dev/null
  export MTOOLS_SKIP_CHECK=1
  mcopy -s -i "$work/$name.img" "$tree"/* ::/
  sparse "$work/$name.img" "$out/fatfs/$name"
}
fat fat12 1024 -F 12
fat fat16 8192 -F 16 -s 1
fat fat32 40960 -F 32 -s 1 -f 1

# exFAT: mkfs.exfat, filled by the tests' own writer.
for kib in 8192 65536; do
  rm -f "$work/exfat.img"
  truncate -s "${kib}K" "$work/exfat.img"
  mkfs.exfat -c 4K "$work/exfat.img" >/dev/null
  sparse "$work/exfat.img" "$out/fatfs/exfat-empty-$kib"
  "$build/fuzz/fuzz_seeds" --exfat "$work/exfat.img"
  sparse "$work/exfat.img" "$out/fatfs/exfat-$kib"
done

# ---- Derived ones: compressed streams and archives, link frames, texts ----
"$build/fuzz/fuzz_seeds" "$out" "$work/plain.tar" "$work/tree.tar"

# ---- The web library's readers: requests, frames and broker packets,
# written by hand ----
mkdir -p "$out/http" "$out/websocket" "$out/mqtt"
{ printf '\x03'; printf 'GET /api/version?x=1&key=a%%20b HTTP/1.1\r\nHost: d\r\nUser-Agent: curl\r\n\r\n'
  printf 'POST /take HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody'; } >"$out/http/requests"
{ printf '\x01'; printf 'GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n'
  printf '\x81\x82\x01\x02\x03\x04ij'; } >"$out/http/upgrade"
# Masked frames: a text, a fragmented binary with a ping between, a close.
printf '\x02\x81\x82\x01\x02\x03\x04ij\x02\x81\x00\x00\x00\x00a\x89\x80\x00\x00\x00\x00\x80\x81\x00\x00\x00\x00b\x88\x82\x00\x00\x00\x00\x03\xe8' \
  >"$out/websocket/frames"
# MQTT 5: CONNACK, SUBACK, a QoS 2 PUBLISH with properties, PUBREL, PINGRESP.
printf '\x04\x01\x20\x03\x00\x00\x00\x90\x04\x00\x01\x00\x02\x34\x15\x00\x03t/a\x00\x01\x0b\x08\x00\x01r\x26\x00\x01k\x00\x01vhi\x62\x02\x00\x01\xd0\x00' \
  >"$out/mqtt/session"
