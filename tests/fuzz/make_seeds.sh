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

# tar: a read-size seed byte, then the archive.
mkdir -p "$out/tar"
for t in plain tree pax empty; do
  { printf '\x05'; cat "$work/$t.tar"; } >"$out/tar/$t"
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
mkdir -p "$out/fat"
fat() {  # NAME SIZE_KIB MKFS_OPTIONS...
  local name=$1 kib=$2
  shift 2
  rm -f "$work/$name.img"
  mkfs.fat -C "$work/$name.img" "$@" "$kib" >/dev/null
  export MTOOLS_SKIP_CHECK=1
  mcopy -s -i "$work/$name.img" "$tree"/* ::/
  sparse "$work/$name.img" "$out/fat/$name"
}
fat fat12 1024 -F 12
fat fat16 8192 -F 16 -s 1
fat fat32 40960 -F 32 -s 1 -f 1

# exFAT: mkfs.exfat, filled by the tests' own writer.
for kib in 8192 65536; do
  rm -f "$work/exfat.img"
  truncate -s "${kib}K" "$work/exfat.img"
  mkfs.exfat -c 4K "$work/exfat.img" >/dev/null
  sparse "$work/exfat.img" "$out/fat/exfat-empty-$kib"
  "$build/fuzz/fuzz_seeds" --exfat "$work/exfat.img"
  sparse "$work/exfat.img" "$out/fat/exfat-$kib"
done

# ---- Derived ones: compressed streams and archives, link frames, texts ----
"$build/fuzz/fuzz_seeds" "$out" "$work/plain.tar" "$work/tree.tar"

# ---- The focus timer's settings: the default file, numbers out of range ----
mkdir -p "$out/tavo_settings"
printf '{\n\t"version":\t0,\n\t"timer":\t{\n\t\t"mode":\t"interval",\n\t\t"time":\t20,\n\t\t"work_time":\t20,\n\t\t"rest_time":\t5,\n\t\t"cycle_count":\t3,\n\t\t"enable_autostart":\tfalse,\n\t\t"enable_demo_mode":\tfalse\n\t}\n}' >"$out/tavo_settings/default"
printf '%s' '{"version":0,"timer":{"mode":"Simple","time":-5,"work_time":1e30,"rest_time":7,"cycle_count":99,"enable_autostart":true,"enable_demo_mode":true}}' >"$out/tavo_settings/out_of_range"

# ---- Device names: the default, quotes, a line end, a long one ----
mkdir -p "$out/ble"
python3 - "$out/ble" <<'PY'
import struct, sys
out = sys.argv[1]
def frame(kind, command, service, data=b""):
    return struct.pack("<BBBBI", kind, command, service, 0, len(data)) + data
def framed(frames):
    return b"".join(struct.pack("<H", len(f)) + f for f in frames)
# A status answer, the co-processor asking for set-ups, answers to them.
open(f"{out}/status", "wb").write(framed([frame(1, 2, 0, b"\0"), frame(1, 0, 0)]))
open(f"{out}/setup", "wb").write(framed([frame(0, 3, s) for s in range(4)] + [frame(1, 3, s) for s in range(4)]))
# Phone writes: fitting, too long, to no characteristic, to no service.
open(f"{out}/writes", "wb").write(framed([frame(2, 6, 2, bytes([0, 5]) + b"hello"), frame(2, 6, 2, bytes([1, 6]) + b"sixsix"),
                                          frame(2, 6, 1, bytes([7, 1, 0])), frame(2, 6, 9, bytes([0, 1, 0]))]))
PY
mkdir -p "$out/sntp_settings"
printf '%s' '{"timezone":60,"background_sync_interval":10800,"retry_sync_interval":600,"boot_delay":300,"server_address":"udp://127.0.0.1:123","is_enabled":true}' >"$out/sntp_settings/full"
printf '%s' '{"timezone":900,"retry_sync_interval":"600","server_address":"","is_enabled":1}' >"$out/sntp_settings/invalid"
printf '%s' '{"boot_delay":60,"is_enabled":false}' >"$out/sntp_settings/partial"
printf '%s' '{"timezone":' >"$out/sntp_settings/broken"
mkdir -p "$out/mqtt_cloud"
printf '\000{"code":"314159","session_id":"s1","token":"tok-1"}' >"$out/mqtt_cloud/link"
printf '\001GET /api/version HTTP/1.1\r\n\r\nPOST /api/input HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}' >"$out/mqtt_cloud/pipelined"
printf '\002replies/1' >"$out/mqtt_cloud/topic"
mkdir -p "$out/device_name"
printf 'TAVO Bar' >"$out/device_name/default"
printf 'Desk "7" \\ x' >"$out/device_name/quotes"
printf 'two\nlines' >"$out/device_name/line"
printf 'abcdefghijklmnopqrstuvwxy' >"$out/device_name/long"
# The console's date and OTP arguments: a first byte even for the date.
mkdir -p "$out/device_args"
printf '\x002026-03-04 05:06:07 3' >"$out/device_args/date"
printf '\x00 2025-06-01  12:30:00' >"$out/device_args/date_short"
printf '\x002025-257-01 12:30:-1 7' >"$out/device_args/date_wrap"
printf '\x01DEADBEEF01' >"$out/device_args/otp"
printf '\x01ab' >"$out/device_args/otp_lower"

# ---- Update manifests: a whole one, numbers out of range, an escaping path ----
mkdir -p "$out/update_manifest"
printf '%s' '{"version":1,"target":52,"updater_stage":"stage.bin","updater_stage_crc32":4023233417,"updater_resources":"res","updater_sil_fw":"917/fw.rps","updater_sil_radio_fw":"917/ta.rps","updater_dfu":"dfu.bin","update_name":"Spring"}' >"$out/update_manifest/whole"
printf '%s' '{"version":1.5,"target":4294967348,"updater_stage_crc32":-1}' >"$out/update_manifest/numbers"
printf '%s' '{"version":1,"target":52,"updater_stage":"a/../../stage.bin","updater_dfu":"/ext/dfu.bin"}' >"$out/update_manifest/paths"
mkdir -p "$out/update_signature"
# The fuzzer's key's own signature (71 bytes) of its manifest; a file list
# without a signature.
printf '%b' '\x47\x30\x45\x02\x21\x00\xef\x51\xaf\xe0\xcb\x93\xdd\x33\x24\xb2\x55\x09\x90\x2f\xfd\x02\x9a\x1c\x0e\x70\x74\x54\xba\x4d\x83\x28\x27\xec\x5d\xf2\x09\xaa\x02\x20\x3e\xc6\x7c\x85\xe0\xdf\x42\x51\xb6\x3b\xbd\x72\x55\x37\x93\x8c\xb0\xa6\x94\xec\xdd\xd3\x0a\x09\xfb\xb9\x7e\x20\x65\xbd\x52\xc3\x7b\x22\x76\x65\x72\x73\x69\x6f\x6e\x22\x3a\x31\x2c\x22\x74\x61\x72\x67\x65\x74\x22\x3a\x35\x32\x7d' >"$out/update_signature/signed"
printf '%b' '\x000139ff86ca44fef79f199b7d265472eabb0e1cc4941307bf73b07c5435da9a12  stage.bin\n98ea6e4f216f2fb4b69fff9b3a44842c38686ca685f3f55dc48c5d3fb1107be4 *./res/a.txt\n' >"$out/update_signature/list"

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
# ---- The Wi-Fi service: settings files, responses, Ethernet frames ----
mkdir -p "$out/wifi_settings" "$out/wifi" "$out/wifi_net"
printf '%s' '{"version":0,"credentials":{"ssid":"Tavobar Sim","psk":"tavobar-sim","security":"wpa2"},"ip":{"type":"v4","mgmt":"dhcp"}}' >"$out/wifi_settings/dhcp"
printf '%s' '{"version":0,"credentials":{"ssid":"Cafe","security":"open"},"ip":{"type":"v4","mgmt":"static","settings":{"address":"10.0.2.77","netmask":"255.255.255.0","gateway":"10.0.2.2"}}}' >"$out/wifi_settings/static"
python3 - "$out" <<'PY'
import struct, sys
out = sys.argv[1]
def framed(frames):
    return b"".join(struct.pack("<H", len(f)) + f for f in frames)
# Responses: a scan of two networks, information, a hardware address.
scan = bytearray(1016)
scan[0], scan[1] = 0, 0
for i, (ssid, sec, rssi) in enumerate([(b"Tavobar Sim", 2, 214), (b"Cafe", 0, 189)]):
    scan[4 + 36 * i:4 + 36 * i + len(ssid)] = ssid
    scan[4 + 36 * i + 34], scan[4 + 36 * i + 35] = sec, rssi
scan[1012] = 2
open(f"{out}/wifi/scan", "wb").write(bytes([0, 27]) + framed([bytes(scan)]))
info = bytearray(1016); info[0] = 3; info[4:15] = b"Tavobar Sim"; info[116] = 1
open(f"{out}/wifi/info", "wb").write(bytes([1, 0]) + framed([bytes(info)]))
hw = bytearray(1016); hw[0] = 4; hw[4:10] = bytes([2, 0x91, 0x70, 0, 0, 1])
open(f"{out}/wifi/hw", "wb").write(bytes([2, 0]) + framed([bytes(hw[:100]), bytes(hw)]))
# Frames to 10.0.2.15 (02:91:70:00:00:01) from the gateway 10.0.2.2.
dev_mac, gw_mac = bytes([2, 0x91, 0x70, 0, 0, 1]), bytes([0x52, 0x55, 10, 0, 2, 2])
dev_ip, gw_ip = bytes([10, 0, 2, 15]), bytes([10, 0, 2, 2])
def csum(b):
    if len(b) % 2: b += b"\0"
    s = sum(struct.unpack(f"!{len(b)//2}H", b))
    while s >> 16: s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF
def ip(proto, payload):
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 1, 0, 64, proto, 0, gw_ip, dev_ip)
    h = h[:10] + struct.pack("!H", csum(h)) + h[12:]
    return dev_mac + gw_mac + b"\x08\x00" + h + payload
def l4(proto, seg):
    pseudo = gw_ip + dev_ip + struct.pack("!BBH", 0, proto, len(seg))
    return seg, csum(pseudo + seg)
arp = b"\xff" * 6 + gw_mac + b"\x08\x06" + struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + gw_mac + gw_ip + b"\0" * 6 + dev_ip
icmp = bytearray(struct.pack("!BBHHH", 8, 0, 0, 1, 1) + b"ping"); icmp[2:4] = struct.pack("!H", csum(bytes(icmp)))
udp = bytearray(struct.pack("!HHHH", 5000, 7, 8 + 5, 0) + b"hello"); seg, c = l4(17, bytes(udp)); udp[6:8] = struct.pack("!H", c)
syn = bytearray(struct.pack("!HHIIBBHHH", 40000, 80, 1000, 0, 0x50, 0x02, 5840, 0, 0)); seg, c = l4(6, bytes(syn)); syn[16:18] = struct.pack("!H", c)
open(f"{out}/wifi_net/arp", "wb").write(framed([arp]))
open(f"{out}/wifi_net/icmp", "wb").write(framed([arp, ip(1, bytes(icmp))]))
open(f"{out}/wifi_net/udp", "wb").write(framed([ip(17, bytes(udp))]))
open(f"{out}/wifi_net/tcp", "wb").write(framed([arp, ip(6, bytes(syn))]))
PY

# ---- The access point's time server (SNTP requests to 10.0.2.2:123) and
# its measurement peer ----
mkdir -p "$out/time_server" "$out/udp_sink"
python3 - "$out" <<'PY'
import struct, sys
out = sys.argv[1]
def csum(b):
    if len(b) % 2: b += b"\0"
    s = sum(struct.unpack(f"!{len(b)//2}H", b))
    while s >> 16: s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF
dev_mac, gw_mac = bytes([2, 0x91, 0x70, 0, 0, 1]), bytes([0x52, 0x55, 10, 0, 2, 2])
dev_ip, gw_ip = bytes([10, 0, 2, 15]), bytes([10, 0, 2, 2])
clock = struct.pack("<Q", 1797378648 * 10**9 + 250 * 10**6)
def request(first, port=123, ntp_size=48):
    ntp = bytearray(ntp_size); ntp[0] = first; ntp[40:48] = bytes(range(1, 9))
    udp = bytearray(struct.pack("!HHHH", 49152, port, 8 + len(ntp), 0) + ntp)
    udp[6:8] = struct.pack("!H", csum(dev_ip + gw_ip + struct.pack("!BBH", 0, 17, len(udp)) + bytes(udp)))
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0x4000, 64, 17, 0, dev_ip, gw_ip)
    h = h[:10] + struct.pack("!H", csum(h)) + h[12:]
    return clock + gw_mac + dev_mac + b"\x08\x00" + h + bytes(udp)
open(f"{out}/time_server/v4", "wb").write(request(4 << 3 | 3))
open(f"{out}/time_server/v3-longer", "wb").write(request(3 << 3 | 3, ntp_size=68))
open(f"{out}/time_server/other-port", "wb").write(request(4 << 3 | 3, port=124))

# The measurement peer on 10.0.2.50: its ARP and datagrams to port 5000.
peer_mac, peer_ip = bytes([0x0E, 0x7A, 0x0B, 0, 0, 0x50]), bytes([10, 0, 2, 50])
arp = b"\xff" * 6 + dev_mac + b"\x08\x06" + struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + dev_mac + dev_ip + bytes(6) + peer_ip
def datagram(payload, port=5000):
    udp = bytearray(struct.pack("!HHHH", 49153, port, 8 + len(payload), 0) + payload)
    udp[6:8] = struct.pack("!H", csum(dev_ip + peer_ip + struct.pack("!BBH", 0, 17, len(udp)) + bytes(udp)))
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0, 255, 17, 0, dev_ip, peer_ip)
    h = h[:10] + struct.pack("!H", csum(h)) + h[12:]
    return peer_mac + dev_mac + b"\x08\x00" + h + bytes(udp)
open(f"{out}/udp_sink/arp", "wb").write(arp)
open(f"{out}/udp_sink/patterned", "wb").write(datagram(bytes(i % 255 for i in range(977))))
open(f"{out}/udp_sink/other-port", "wb").write(datagram(b"hello", port=5001))

# The gate: a name query to 10.0.2.3:53, a datagram to the loopback, one outside.
import os
os.makedirs(f"{out}/gate", exist_ok=True)
def to(dst, port, payload):
    udp = bytearray(struct.pack("!HHHH", 49200, port, 8 + len(payload), 0) + payload)
    udp[6:8] = struct.pack("!H", csum(dev_ip + dst + struct.pack("!BBH", 0, 17, len(udp)) + bytes(udp)))
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0, dev_ip, dst)
    h = h[:10] + struct.pack("!H", csum(h)) + h[12:]
    return gw_mac + dev_mac + b"\x08\x00" + h + bytes(udp)
name = b"".join(bytes([len(l)]) + l for l in b"updates.tavobar.io".split(b".")) + b"\0"
dns = struct.pack("!HHHHHH", 0xBEEF, 0x0100, 1, 0, 0, 0) + name + struct.pack("!HH", 1, 1)
open(f"{out}/gate/query", "wb").write(to(bytes([10, 0, 2, 3]), 53, dns))
open(f"{out}/gate/loopback", "wb").write(to(gw_ip, 8443, b"hello"))
open(f"{out}/gate/outside", "wb").write(to(bytes([8, 8, 8, 8]), 53, dns))
PY

# standin_head: a piece-size seed byte, then what curl sends, a head typed
# into nc (bare LF ends) and one past the head's cap.
mkdir -p "$out/standin_head"
printf '\x03GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n' >"$out/standin_head/curl"
printf '\x11GET /api/version HTTP/1.0\nAccept: text/html\n\n' >"$out/standin_head/lf"
{ printf '\x07POST / HTTP/1.1\r\nX-Long: '; head -c 17000 /dev/zero | tr '\0' 'a'; } >"$out/standin_head/long"

# ---- USB network: an NCM block of one frame; a DHCP DISCOVER and REQUEST ----
mkdir -p "$out/ntb16" "$out/dhserver"
python3 - "$out" <<'PY'
import struct, sys
out = sys.argv[1]
frame = bytes(6 * [0xFF]) + bytes([2, 0, 0, 0, 0, 0xA]) + b"\x08\x06" + bytes(46)
ndp = b"NCM0" + struct.pack("<HHHHHH", 16, 0, 28, len(frame), 0, 0)
nth = b"NCMH" + struct.pack("<HHHH", 12, 0, 28 + len(frame), 12)
open(out + "/ntb16/one-frame", "wb").write(nth + ndp + frame)
def message(options):
    m = bytearray(240)
    m[0:3] = b"\x01\x01\x06"
    m[28:34] = bytes([2, 0, 0, 0, 0, 0xA])
    m[236:240] = bytes([99, 130, 83, 99])
    return bytes(m) + bytes(options)
msgs = [message([53, 1, 1, 255]), message([53, 1, 3, 50, 4, 10, 0, 4, 1, 255])]
open(out + "/dhserver/discover-request", "wb").write(b"".join(struct.pack(">H", len(m)) + m for m in msgs))
PY

# ---- mDNS on the USB network: questions for the device's name and its
# HTTP service, to the group and as a one-shot query to its address ----
mkdir -p "$out/mdns"
python3 - "$out" <<'PY'
import struct, sys
out = sys.argv[1]
def name(text):
    return b"".join(bytes([len(l)]) + l for l in text.encode().split(b".")) + b"\0"
def query(questions, ident=0):
    return struct.pack("!HHHHHH", ident, 0, len(questions), 0, 0, 0) + b"".join(
        name(n) + struct.pack("!HH", t, 1) for n, t in questions)
def framed(messages):
    return b"".join(struct.pack("<H", len(m)) + m for m in messages)
a, ptr, any_ = 1, 12, 255
open(out + "/mdns/name", "wb").write(framed([b"\0" + query([("tavobar.local", a)])]))
open(out + "/mdns/service", "wb").write(framed([b"\0" + query([("_http._tcp.local", ptr), ("_services._dns-sd._udp.local", ptr)])]))
open(out + "/mdns/one-shot", "wb").write(framed([b"\3" + query([("tavobar.local", any_)], ident=0x1234)]))
PY

# ---- SNTP replies: one a server would send to the client's request (its
# tag is the fuzz hooks' random bytes), one to another request ----
mkdir -p "$out/sntp_reply"
python3 - "$out" <<'PY'
import struct, sys
out = sys.argv[1]
def reply(tag, first=(4 << 3) | 4, stratum=2):
    r = bytearray(48)
    r[0], r[1] = first, stratum
    r[24:32] = tag
    r[40:48] = struct.pack("!II", 3990000000, 0x80000000)
    return bytes(r)
tag = b"\x5a" * 8
open(out + "/sntp_reply/answer", "wb").write(bytes([48]) + reply(tag))
open(out + "/sntp_reply/other-then-answer", "wb").write(bytes([48]) + reply(b"\1" * 8) + bytes([48]) + reply(tag))
PY

# ---- The web library's readers: requests, frames and broker packets,
# written by hand ----
mkdir -p "$out/http" "$out/http_busy" "$out/websocket" "$out/mqtt"
{ printf '\x03\x05'; printf 'GET /api/version HTTP/1.1\r\nHost: d\r\n\r\nPOST /x HTTP/1.1\r\n'; } >"$out/http_busy/head"
{ printf '\x01\x20'; printf 'GET /api/version HTTP/1.1\r\nHo'; } >"$out/http_busy/slow-head"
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

# ---- The web server's request path: cutting seed, poll step, bytes ----
mkdir -p "$out/web_request"
key65=$(printf 'k%.0s' $(seq 65))
{ printf '\x05\x01'; printf 'GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: %s\r\n\r\nmore bytes' "$key65"; } \
  >"$out/web_request/long-key"
{ printf '\x01\x01'; printf 'GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n'
  printf '\x81\x82\x01\x02\x03\x04ij\x88\x80\x00\x00\x00\x00'; } >"$out/web_request/upgrade"
{ printf '\x03\x00'; printf 'GET /any/x HTTP/1.1\r\n\r\nGET /none HTTP/1.1\r\n\r\n'
  printf 'POST /up HTTP/1.1\r\nContent-Length: 6\r\n\r\nbodyXYextra'; } >"$out/web_request/requests"
{ printf '\x07\x30'; printf 'POST /gate HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc'; } >"$out/web_request/gate"
{ printf '\x02\x40'; printf 'GET /any HTTP/1.1\r\nHo'; } >"$out/web_request/slow-head"

# ---- The web API gate: a version, then a query (and the two as keys) ----
mkdir -p "$out/http_api"
printf '0.3.0\0mode=key&key=0123456789&x-api-token=abcd' >"$out/http_api/mode"
printf '0123456789\00123456789' >"$out/http_api/keys"

# ---- The storage area's paths, and the Wi-Fi area's JSON ----
mkdir -p "$out/http_storage" "$out/http_wifi"
printf '/ext/apps_data/wifi/settings.json' >"$out/http_storage/secret"
printf '/ext/APPS_D~1/wifi/../x/' >"$out/http_storage/alias"
printf '/ext/docs/a b.txt' >"$out/http_storage/plain"
printf '\x00{"ssid":"Cafe","password":"","security":"Open","ip_config":{"ip_method":"dhcp"}}' >"$out/http_wifi/dhcp"
printf '\x00{"ssid":"Home","password":"pw","security":"WPA2","ip_config":{"ip_method":"static","ip_type":"ipv4","address":"10.0.0.2","mask":"255.255.255.0","gateway":"10.0.0.1"}}' \
  >"$out/http_wifi/static"
printf '\x01Tavobar Sim\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\xd6' >"$out/http_wifi/scan"
printf '\x02fe80::1:2' >"$out/http_wifi/ipv6"
# ---- The trust list's paths as remote peers name them ----
mkdir -p "$out/trust_files"
printf '/ext/apps_data/wifi/settings.json' >"$out/trust_files/listed"
printf '/ext/APPS_D~1\\wifi/./x/..' >"$out/trust_files/holder"
printf '/data/../../update/beta/update.json' >"$out/trust_files/alias"
# ---- The update directory, and the upload's package name ----
mkdir -p "$out/update_directory" "$out/http_update_name"
printf '%s' '{"channels":[{"id":"development","versions":[{"version":"1.0","files":[{"target":"t52","type":"update_tar","url":"https://u/a.tar","sha256":"00"}]},{"version":"1.1","files":[{"target":"t53","type":"update_tar","url":"x","sha256":"y"}]}]}]}' \
  >"$out/update_directory/two"
printf '1.2.3-4-gabcdef0\x001.2.4' >"$out/update_directory/versions"
printf '%s' 'name=beta' >"$out/http_update_name/beta"
printf '%s' 'x=1&name=..%2Fa' >"$out/http_update_name/up"
# ---- The co-processor boot loader's menu ----
mkdir -p "$out/sl_updater_text"
printf '\r\nEnter '"'"'U'"'"' to start\r\n\r\nBootLoader Version 1.4.2-sim\r\nb  Change UART Baud Rate\r\n\r\nEnter Next Command\r\n' \
  >"$out/sl_updater_text/menu"
printf '\r\n0 9600\r\n5 115200\r\n\r\nBaud Rate was updated successfully!\r\nEnter Next Command\r\nUpgradation Successful\r\n' \
  >"$out/sl_updater_text/rates"
# ---- The draw request's body: texts, an image, a broken element ----
mkdir -p "$out/http_api_draw"
printf '%s' '{"app_id":"demo","elements":[{"id":"t","timeout":5,"x":3,"y":4,"type":"text","text":"Hi"},{"id":"i","x":0,"y":1,"display":"back","type":"image","path":"img/a.png"}]}' \
  >"$out/http_api_draw/draw"
printf '%s' '{"app_id":"demo","elements":[{"id":"a","x":-1,"y":0,"display":"side","type":"video","path":"../x"}]}' \
  >"$out/http_api_draw/broken"
# ---- The web API's sockets: a message, then a query value ----
mkdir -p "$out/http_api_sockets"
printf '{"ok":1,"up":0}\x002025-02-30T10:00:00Z' >"$out/http_api_sockets/keys"
printf '{"display":256}\x00-5:30' >"$out/http_api_sockets/display"
printf 'chimes\x00bells/one.snd' >"$out/http_api_sockets/sound"
# ---- A server's responses to the fetch client: a seed, then the bytes ----
mkdir -p "$out/fetch_response"
{ printf '\x03'; printf 'HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhelloextra'; } >"$out/fetch_response/length"
{ printf '\x11'; printf 'HTTP/1.0 404 Not Found\r\nContent-Length: 10\r\n\r\nshort'; } >"$out/fetch_response/short"
{ printf '\x20'; printf 'HTTP/1.0 200 ok\r\nContent-type: text/plain\r\n\r\nuntil the close'; } >"$out/fetch_response/no-length"
{ printf '\x05'; printf 'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n'; } >"$out/fetch_response/chunked"
# ---- The co-processor's user data records: a length byte (0: 524), then the record ----
mkdir -p "$out/crypto_backup"
record() {  # cmd address data_size: a record with a zero piece
  python3 -c 'import struct,sys; c,a,n=map(int,sys.argv[1:]); sys.stdout.buffer.write(b"\0"+struct.pack("<III",c,a,n)+bytes(512))' "$@"
}
{ record 5 0 0; record 0 0 512; record 0 512 512; } >"$out/crypto_backup/in_order"
{ record 5 0 0; record 0 0 512; record 0 1024 512; record 0 512 512; } >"$out/crypto_backup/reordered"
{ record 0 0 513; printf '\x0c'; head -c 12 /dev/zero; record 7 0 0; } >"$out/crypto_backup/odd"
# ---- Card images at the simulator's start: the least size in MiB, then the
# image's first sectors (an MBR as the firmware partitions a 1 GiB card, one
# of four entries, and a boot sector's code without a table) ----
mkdir -p "$out/card_image"
python3 - "$out/card_image" <<'PY'
import struct, sys
def mbr(entries):
    table = b"".join(struct.pack("<B3sB3sII", 0x80 if i == 0 else 0, b"\0\0\0", t, b"\0\0\0", lba, n)
                     for i, (t, lba, n) in enumerate(entries))
    return bytes(446) + table.ljust(64, b"\0") + b"\x55\xaa"
open(sys.argv[1] + "/two", "wb").write(b"\x01" + mbr([(0x0c, 2048, 1570816), (0x0c, 1572864, 524288)]) + bytes(1024))
open(sys.argv[1] + "/four", "wb").write(b"\x00" + mbr([(0x83, 1, 8), (0xee, 1, 0xffffffff), (0x07, 9, 2), (0, 0, 0)]))
open(sys.argv[1] + "/boot_code", "wb").write(b"\x02" + (b"\xeb\x3c\x90MSDOS5.0" + bytes(499) + b"\x55\xaa"))
PY
