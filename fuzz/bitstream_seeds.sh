#!/usr/bin/env bash
# Seeds for fuzz_bitstream: the configuration records and first access units of small H.264 and
# HEVC files of the kinds the media fixtures hold (profiles, bit depths, chroma formats,
# interlacing, sub-layers), made with the real encoders. Each seed is one byte of choices (see
# bitstream_fuzz.cpp) followed by the record, the access unit or one NAL unit.
#
#   bitstream_seeds.sh OUT_DIR
set -euo pipefail
out=${1:?usage: bitstream_seeds.sh OUT_DIR}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ff=(ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=64x64:rate=25:duration=0.2)
gop="bframes=2:keyint=4:scenecut=0"
"${ff[@]}" -c:v libx264 -x264-params "$gop" -pix_fmt yuv420p "$work/h264_high.mp4"
"${ff[@]}" -c:v libx264 -profile:v baseline -pix_fmt yuv420p "$work/h264_baseline.mp4"
"${ff[@]}" -c:v libx264 -x264-params "sps-id=3:$gop" -pix_fmt yuv420p "$work/h264_sps3.mp4"
"${ff[@]}" -c:v libx264 -x264-params "$gop" -pix_fmt yuv420p10le "$work/h264_high10.mp4"
"${ff[@]}" -c:v libx264 -x264-params "$gop" -pix_fmt yuv422p "$work/h264_422.mp4"
"${ff[@]}" -c:v libx264 -flags +ildct+ilme -x264-params "$gop" -pix_fmt yuv420p "$work/h264_mbaff.mp4"
"${ff[@]}" -c:v libx265 -x265-params "log-level=error:$gop" -pix_fmt yuv420p -tag:v hvc1 "$work/hevc_main.mp4"
"${ff[@]}" -c:v libx265 -x265-params "log-level=error:temporal-layers=1:$gop" -pix_fmt yuv420p10le \
  -tag:v hvc1 "$work/hevc_main10.mp4"

python3 - "$work" "$out" <<'SEEDS'
import os, struct, sys
work, out = sys.argv[1:]

def boxes(data, start, end):
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        if size < 8: break
        yield kind.decode("latin1"), at + 8, at + size
        at += size

def find(data, path, start=0, end=None):
    end = len(data) if end is None else end
    for kind, body, stop in boxes(data, start, end):
        if kind == path[0]:
            return (body, stop) if len(path) == 1 else find(data, path[1:], body, stop)
    return None

for name in sorted(os.listdir(work)):
    data = open(os.path.join(work, name), "rb").read()
    hevc = name.startswith("hevc")
    stsd = find(data, ["moov", "trak", "mdia", "minf", "stbl", "stsd"])
    record_tag = b"hvcC" if hevc else b"avcC"
    at = data.index(record_tag, stsd[0])
    size = struct.unpack(">I", data[at - 4:at])[0]
    record = data[at + 4:at - 4 + size]
    choices = (1 if hevc else 0) | (3 << 1)  # NAL length size 4, new ids
    stem = os.path.splitext(name)[0]
    def seed(kind, payload):
        open(os.path.join(out, f"{stem}-{kind}"), "wb").write(bytes([choices]) + payload)
    seed("config", record)
    # Samples lie one after another at the start of the only track's mdat.
    stsz = find(data, ["moov", "trak", "mdia", "minf", "stbl", "stsz"])
    count = struct.unpack(">I", data[stsz[0] + 8:stsz[0] + 12])[0]
    sizes = struct.unpack(f">{count}I", data[stsz[0] + 12:stsz[0] + 12 + 4 * count])
    mdat = find(data, ["mdat"])
    at = mdat[0]
    for i, n in enumerate(sizes[:3]):
        au = data[at:at + n]
        at += n
        # The record with the access unit, slices moved through the record's syntax.
        with open(os.path.join(out, f"{stem}-pair{i}"), "wb") as f:
            f.write(bytes([choices | 16 | (i << 5)]) + struct.pack(">H", len(record)) + record + au)
        seed(f"au{i}", au)
        units, k = [], 0
        while k + 4 <= len(au):
            length = struct.unpack(">I", au[k:k + 4])[0]
            units.append(au[k + 4:k + 4 + length])
            k += 4 + length
        seed(f"nal{i}", units[-1])  # the (last) slice of the picture
SEEDS
