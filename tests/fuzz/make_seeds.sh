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

# ---- Device names: the default, quotes, a line end, a long one ----
mkdir -p "$out/device_name"
printf 'TAVO Bar' >"$out/device_name/default"
printf 'Desk "7" \\ x' >"$out/device_name/quotes"
printf 'two\nlines' >"$out/device_name/line"
printf 'abcdefghijklmnopqrstuvwxy' >"$out/device_name/long"

# ---- Animation files: two small frames in each pixel format ----
mkdir -p "$out/anim_file"
python3 - "$out/anim_file" <<'PY'
import struct, sys
for name, bpp, w, h, n in (("rgb", 3, 4, 2, 2), ("grey", 1, 3, 3, 3)):
    body = bytes((i * 7) & 0xFF for i in range(w * h * bpp * n))
    open(f"{sys.argv[1]}/{name}", "wb").write(struct.pack("<7I", 105, 0, 25, bpp, w, h, n) + body)
PY

# ---- Lottie files: a moving square, with and without a slot ----
mkdir -p "$out/lottie_file"
square='{"v":"5.5.2","fr":30,"ip":0,"op":10,"w":8,"h":8,"layers":[{"ty":4,"ind":1,"ip":0,"op":10,"st":0,"ks":{"o":{"a":0,"k":100},"p":{"a":1,"k":[{"t":0,"s":[2,4,0]},{"t":10,"s":[6,4,0]}]}},"shapes":[{"ty":"rc","s":{"a":0,"k":[2,2]},"p":{"a":0,"k":[0,0]},"r":{"a":0,"k":0}},{"ty":"fl","c":FILL,"o":{"a":0,"k":100}}]}]SLOTS}'
printf '%s' "$square" | sed 's/FILL/{"a":0,"k":[1,0,0,1]}/; s/SLOTS//' >"$out/lottie_file/square"
printf '%s' "$square" | sed 's/FILL/{"sid":"c","a":0,"k":[1,0,0,1]}/; s/SLOTS/,"slots":{"c":{"p":{"a":0,"k":[0,0,1,1]}}}/' >"$out/lottie_file/slot"
