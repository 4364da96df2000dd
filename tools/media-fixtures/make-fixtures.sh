#!/usr/bin/env bash
# Makes the small media files the media tests decode, with the real ffmpeg, in a few seconds.
#
#   make-fixtures.sh OUT_DIR           test fixtures (small pictures, 1 to 3 seconds each)
#   make-fixtures.sh --bench OUT_DIR   also two 1920x1080 and one 3840x2160 H.264 sources for the benchmarks
#
# Every file is made from ffmpeg's own test patterns, so nothing large is kept in the repository.
set -euo pipefail

bench=0
if [ "${1:-}" = "--bench" ]; then bench=1; shift; fi
out=${1:?usage: make-fixtures.sh [--bench] OUT_DIR}
mkdir -p "$out"
ff=(ffmpeg -nostdin -hide_banner -loglevel error -y)
pattern() { echo "testsrc2=size=$1:rate=$2:duration=$3"; }

# H.264, closed GOP (x264's default), three B-frames, a keyframe every 12 frames.
"${ff[@]}" -f lavfi -i "$(pattern 320x180 25 2.4)" -c:v libx264 -preset ultrafast -tune zerolatency \
  -x264-params "bframes=3:b-adapt=0:keyint=12:min-keyint=12:scenecut=0:sliced-threads=0" \
  -pix_fmt yuv420p "$out/h264_closed_gop.mp4"

# H.264, open GOP with B-frames: the B-frames before each recovery point reach into the GOP before.
# Matroska, so the keyframe index comes from the cues rather than an MP4 sample table.
"${ff[@]}" -f lavfi -i "$(pattern 320x180 25 2.4)" -c:v libx264 -preset veryfast \
  -x264-params "open-gop=1:bframes=3:b-adapt=0:b-pyramid=normal:keyint=12:min-keyint=12:scenecut=0" \
  -pix_fmt yuv420p "$out/h264_open_gop.mkv"

# The same open GOP in MP4 (sample table index, edit list for the B-frame delay).
"${ff[@]}" -f lavfi -i "$(pattern 320x180 25 2.4)" -c:v libx264 -preset veryfast \
  -x264-params "open-gop=1:bframes=3:b-adapt=0:b-pyramid=normal:keyint=12:min-keyint=12:scenecut=0" \
  -pix_fmt yuv420p "$out/h264_open_gop.mp4"

# HEVC with B-frames.
"${ff[@]}" -f lavfi -i "$(pattern 320x180 30 1)" -c:v libx265 -preset ultrafast \
  -x265-params "log-level=error:keyint=10:min-keyint=10:scenecut=0:bframes=3" \
  -pix_fmt yuv420p -tag:v hvc1 "$out/hevc.mp4"

# ProRes 422 (10-bit 4:2:2, all intra).
"${ff[@]}" -f lavfi -i "$(pattern 320x180 24 0.5)" -c:v prores_ks -profile:v 2 \
  -pix_fmt yuv422p10le "$out/prores.mov"

# A JPEG still (full-range 4:2:0).
"${ff[@]}" -f lavfi -i "$(pattern 320x180 1 1)" -frames:v 1 -c:v mjpeg -q:v 3 "$out/still.jpg"

# Odd sizes: a width that is not a multiple of 16 (4:2:0), and an odd width and height (4:4:4).
"${ff[@]}" -f lavfi -i "$(pattern 200x120 25 1)" -c:v libx264 -preset ultrafast \
  -x264-params "bframes=2:keyint=10:scenecut=0" -pix_fmt yuv420p "$out/odd_200x120.mp4"
"${ff[@]}" -f lavfi -i "testsrc=size=333x77:rate=25:duration=1" -c:v libx264 -preset ultrafast \
  -x264-params "bframes=2:keyint=10:scenecut=0" -pix_fmt yuv444p "$out/odd_333x77.mkv"

# BT.709-tagged 4:2:0 (colour space, primaries, transfer and limited range in the stream).
"${ff[@]}" -f lavfi -i "$(pattern 320x180 25 1)" -c:v libx264 -preset ultrafast \
  -x264-params "bframes=2:keyint=10:scenecut=0" -pix_fmt yuv420p \
  -colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv "$out/bt709_tagged.mp4"

# The performance anchors' two clips at a small size: BT.709-tagged H.264 with sound, 30 fps,
# 2 s, a keyframe every 20 frames.
anchor() {  # NAME SOURCE FREQUENCY
  "${ff[@]}" -f lavfi -i "$2" -f lavfi -i "sine=frequency=$3:sample_rate=48000:duration=2" \
    -c:v libx264 -preset veryfast -g 20 -pix_fmt yuv420p \
    -colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv \
    -c:a aac -b:a 96k -ac 2 -shortest "$out/$1"
}
anchor anchor_a_320x180.mp4 "$(pattern 320x180 30 2)" 440
anchor anchor_b_320x180.mp4 "mandelbrot=size=320x180:rate=30,trim=duration=2" 660

# Untagged 4:2:0 with a width that is a multiple of 16 (the GPU conversion's case).
"${ff[@]}" -f lavfi -i "$(pattern 320x180 25 1)" -c:v libx264 -preset ultrafast \
  -x264-params "bframes=2:keyint=10:scenecut=0" -pix_fmt yuv420p "$out/untagged.mp4"

# Files that are really playlists: an HLS playlist and a concat script, both pointing at a real
# fixture. Opening either must not make the worker read the file (or URL) they name.
cat >"$out/playlist.mp4" <<PLAYLIST
#EXTM3U
#EXT-X-VERSION:3
#EXT-X-TARGETDURATION:3
#EXTINF:2.4,
file://$(cd "$out" && pwd)/h264_closed_gop.mp4
#EXT-X-ENDLIST
PLAYLIST
cat >"$out/concat.mov" <<CONCAT
ffconcat version 1.0
file 'h264_closed_gop.mp4'
CONCAT

# Sound only: no video stream to decode.
"${ff[@]}" -f lavfi -i "sine=frequency=440:duration=0.2" -c:a aac "$out/audio_only.m4a"

# Large pictures for the parallel decode lanes: 3840x2160 H.264 with B-frames and a keyframe every
# 12 frames, 120 frames (four lane jobs). Drawn small and enlarged, so it encodes fast and stays
# small; the same stream remuxed into Matroska and MPEG-TS, whose indexes do not qualify; and a
# 1920x1080 file, too small for lanes.
"${ff[@]}" -f lavfi -i "$(pattern 480x270 25 4.8)" -vf scale=3840:2160:flags=neighbor \
  -c:v libx264 -preset ultrafast -crf 32 \
  -x264-params "bframes=2:b-adapt=0:keyint=12:min-keyint=12:scenecut=0" -pix_fmt yuv420p "$out/lanes_4k.mp4"
"${ff[@]}" -i "$out/lanes_4k.mp4" -c copy "$out/lanes_4k.mkv"
"${ff[@]}" -i "$out/lanes_4k.mp4" -c copy "$out/lanes_4k.ts"
"${ff[@]}" -f lavfi -i "$(pattern 480x270 25 0.96)" -vf scale=1920:1080:flags=neighbor \
  -c:v libx264 -preset ultrafast -crf 32 \
  -x264-params "bframes=2:b-adapt=0:keyint=12:min-keyint=12:scenecut=0" -pix_fmt yuv420p "$out/lanes_1080p.mp4"

# A picture wider than the worker accepts (8192 a side).
"${ff[@]}" -f lavfi -i "color=size=8200x16:rate=1:duration=1" -frames:v 1 -c:v mjpeg \
  "$out/too_wide_8200x16.jpg"

# Hostile files: each must give correct frames or a clear error, never a crash. The bytes that make
# them hostile are set by patching a file ffmpeg made (one field each), so nothing binary is kept.
patch_bytes() {  # FILE MARKER SKIP STRUCT-FORMAT VALUE: pack VALUE at SKIP bytes after MARKER
  python3 - "$@" <<'PATCH'
import struct, sys
path, marker, skip, fmt, value = sys.argv[1:]
data = bytearray(open(path, "rb").read())
at = data.index(marker.encode()) + int(skip)
data[at:at + struct.calcsize(fmt)] = struct.pack(fmt, float(value) if "d" in fmt else int(value))
open(path, "wb").write(data)
PATCH
}
# Bottom-up raw 4:2:0 in NUT: an AVI of uncompressed pictures stored bottom-up (positive height, no
# fourcc) gets the "BottomUp" extradata, which the copy into NUT keeps while the I420 tag makes it
# plain 4:2:0; the decoder then hands out the luma plane with a negative line size.
"${ff[@]}" -f lavfi -i "$(pattern 64x36 25 0.2)" -c:v rawvideo -pix_fmt bgr24 "$out/bottom_up.avi"
patch_bytes "$out/bottom_up.avi" strf 16 '<i' 36
"${ff[@]}" -i "$out/bottom_up.avi" -c copy -tag:v I420 "$out/bottom_up_64x36.nut"
rm "$out/bottom_up.avi"
# A frame rate below zero (FLV's "framerate" metadata is taken as the stream's average rate).
"${ff[@]}" -f lavfi -i "$(pattern 64x36 25 0.4)" -c:v flv1 "$out/rate_negative.flv"
patch_bytes "$out/rate_negative.flv" framerate 10 '>d' -25
# Timestamps near the top of the 64-bit range, 2^59 apart.
"${ff[@]}" -f lavfi -i "$(pattern 64x36 25 0.2)" -c:v rawvideo -pix_fmt yuv420p \
  -bsf:v "setts=ts=4611686018427387904+N*576460752303423488" "$out/wild_timestamps.nut"

# Smart render sources: 160x96 at 25 fps, tagged BT.709 (an untagged colour matrix is never
# copied, so an untagged file would stop at that check before the one a test means). The first
# group covers the parameter-set shapes the parser must read.
tagged=(-colorspace bt709 -color_primaries bt709 -color_trc bt709)
smart() {  # NAME SECONDS ARGS...: encode the test pattern with ARGS into NAME
  local name=$1 seconds=$2
  shift 2
  "${ff[@]}" -f lavfi -i "$(pattern 160x96 25 "$seconds")" "$@" "$out/$name"
}
x264_gop="bframes=3:b-adapt=0:keyint=12:min-keyint=12:scenecut=0"
x265_gop="log-level=error:bframes=3:keyint=10:min-keyint=10:scenecut=0"
smart smart_h264_closed.mp4 4 -c:v libx264 -preset veryfast -x264-params "$x264_gop" \
  -pix_fmt yuv420p "${tagged[@]}"
smart smart_h264_open.mp4 4 -c:v libx264 -preset veryfast \
  -x264-params "open-gop=1:b-pyramid=normal:$x264_gop" -pix_fmt yuv420p "${tagged[@]}"
smart smart_h264_baseline.mp4 1 -c:v libx264 -preset veryfast -profile:v baseline \
  -x264-params "keyint=12:scenecut=0" -pix_fmt yuv420p "${tagged[@]}"
smart smart_h264_sps3.mp4 2 -c:v libx264 -preset veryfast -x264-params "sps-id=3:$x264_gop" \
  -pix_fmt yuv420p "${tagged[@]}"
# Parameter sets other than veryfast's; and ids whose PPS cannot move by a whole byte within the
# 255 H.264 allows (31 has an 11-bit code, so another piece's would need one of at least 511).
smart smart_h264_slow.mp4 4 -c:v libx264 -preset slow -x264-params "$x264_gop" -pix_fmt yuv420p \
  "${tagged[@]}"
smart smart_h264_sps31.mp4 2 -c:v libx264 -preset veryfast -x264-params "sps-id=31:$x264_gop" \
  -pix_fmt yuv420p "${tagged[@]}"
smart smart_h264_high10.mp4 1 -c:v libx264 -preset veryfast -x264-params "$x264_gop" \
  -pix_fmt yuv420p10le "${tagged[@]}"
smart smart_h264_422.mp4 1 -c:v libx264 -preset veryfast -x264-params "$x264_gop" \
  -pix_fmt yuv422p "${tagged[@]}"
smart smart_h264_interlaced.mp4 1 -c:v libx264 -preset veryfast -flags +ildct+ilme \
  -x264-params "$x264_gop" -pix_fmt yuv420p "${tagged[@]}"
smart smart_hevc_closed.mp4 4 -c:v libx265 -preset ultrafast -x265-params "no-open-gop=1:$x265_gop" \
  -pix_fmt yuv420p "${tagged[@]}" -tag:v hvc1
# x265's default open GOP, with temporal sub-layers (the SPS's sub-layer syntax).
smart smart_hevc_open.mp4 4 -c:v libx265 -preset ultrafast -x265-params "temporal-layers=1:$x265_gop" \
  -pix_fmt yuv420p "${tagged[@]}" -tag:v hvc1
smart smart_hevc_main10.mp4 1 -c:v libx265 -preset ultrafast -x265-params "$x265_gop" \
  -pix_fmt yuv420p10le "${tagged[@]}" -tag:v hvc1
# Sources the plan must refuse, one reason each: colour tags, full range, pixel aspect, a frame
# shown on the number of its neighbour (variable rate), MPEG-TS (Annex B, no configuration
# record), and NAL units a plain decoder does not handle (patched into the first access unit).
smart smart_bt601.mp4 1 -c:v libx264 -preset veryfast -pix_fmt yuv420p \
  -colorspace smpte170m -color_primaries smpte170m -color_trc smpte170m
smart smart_full_range.mp4 1 -c:v libx264 -preset veryfast -pix_fmt yuv420p "${tagged[@]}" \
  -color_range pc
smart smart_bt2020.mp4 1 -c:v libx264 -preset veryfast -pix_fmt yuv420p \
  -colorspace bt709 -color_primaries bt2020 -color_trc bt709
smart smart_hlg.mp4 1 -c:v libx264 -preset veryfast -pix_fmt yuv420p \
  -colorspace bt709 -color_primaries bt709 -color_trc arib-std-b67
smart smart_sar43.mp4 1 -vf setsar=4/3 -c:v libx264 -preset veryfast -pix_fmt yuv420p "${tagged[@]}"
smart smart_vfr.mp4 2 -vf "setpts='if(eq(N,10),N-0.6,N)/25/TB'" -fps_mode passthrough \
  -c:v libx264 -preset veryfast -x264-params "bframes=0:keyint=12" -pix_fmt yuv420p "${tagged[@]}"
"${ff[@]}" -i "$out/smart_h264_closed.mp4" -c copy "$out/smart_h264_closed.ts"
# Sound for smart exports: a stereo tone, longer than any of the videos above.
"${ff[@]}" -f lavfi -i "sine=frequency=330:duration=6" -ac 2 -ar 48000 -c:a aac "$out/smart_tone.m4a"
cp "$out/smart_h264_closed.mp4" "$out/smart_h264_nal14.mp4"
patch_bytes "$out/smart_h264_nal14.mp4" mdat 8 B 14  # first NAL header: type 14 (prefix NAL)
cp "$out/smart_hevc_closed.mp4" "$out/smart_hevc_layer1.mp4"
patch_bytes "$out/smart_hevc_layer1.mp4" mdat 9 B 9  # first NAL header: nuh_layer_id 1

# Sources whose parameter sets change inside the stream: two encodes joined without re-encoding,
# each repeating its sets at every keyframe (only the first half's are in the record). The
# second half at another size, at 10 bits, and with SPS id 1.
x264_joined="repeat-headers=1:keyint=25:min-keyint=25:scenecut=0:bframes=3"
joined() {  # NAME FIRST-ARGS -- SECOND-ARGS: the two halves, one second each
  local name=$1 work=$out/.joined
  shift
  local first=() second=()
  while [ "$1" != "--" ]; do first+=("$1"); shift; done
  shift
  second=("$@")
  mkdir -p "$work"
  "${ff[@]}" -f lavfi -i "$(pattern 160x96 25 1)" "${first[@]}" "$work/a.mp4"
  "${ff[@]}" "${second[@]}" "$work/b.mp4"
  printf "file '%s'\nfile '%s'\n" "$work/a.mp4" "$work/b.mp4" > "$work/list.txt"
  "${ff[@]}" -f concat -safe 0 -i "$work/list.txt" -c copy "$out/$name"
  rm -rf "$work"
}
h264_half=(-c:v libx264 -preset veryfast -x264-params "$x264_joined" -pix_fmt yuv420p "${tagged[@]}")
joined smart_joined_size.mp4 "${h264_half[@]}" -- -f lavfi -i "$(pattern 128x72 25 1)" "${h264_half[@]}"
joined smart_joined_10bit.mp4 "${h264_half[@]}" -- -f lavfi -i "$(pattern 160x96 25 1)" \
  -c:v libx264 -preset veryfast -x264-params "$x264_joined" -pix_fmt yuv420p10le "${tagged[@]}"
joined smart_joined_sps1.mp4 "${h264_half[@]}" -- -f lavfi -i "$(pattern 160x96 25 1)" \
  -c:v libx264 -preset veryfast -x264-params "sps-id=1:$x264_joined" -pix_fmt yuv420p "${tagged[@]}"
# No B-frames: pic_order_cnt_type 2 (the joined files' SPS use 0).
smart smart_h264_nob.mp4 2 -c:v libx264 -preset veryfast -x264-params "bframes=0:keyint=25:scenecut=0" \
  -pix_fmt yuv420p "${tagged[@]}"
# HEVC whose keyframes after the first are CRA pictures without leading pictures (open GOP, no
# B-frames), so a copy can start at one.
smart smart_hevc_cra.mp4 3 -c:v libx265 -preset ultrafast \
  -x265-params "log-level=error:bframes=0:keyint=10:min-keyint=10:scenecut=0" -pix_fmt yuv420p \
  "${tagged[@]}" -tag:v hvc1
# HEVC of another profile (x265 makes a still-picture request of many pictures RExt, all intra):
# it passes the plan's checks but cannot share a Main record.
smart smart_hevc_rext.mp4 2 -c:v libx265 -preset ultrafast -profile:v mainstillpicture \
  -x265-params "log-level=error:keyint=1" -pix_fmt yuv420p "${tagged[@]}" -tag:v hvc1
# Corrupt access units inside a clean MP4 (video only, so the mdat box is every sample's
# length-prefixed NAL units in order), keeping every size: "pps5" makes the 40th non-IDR slice
# name PPS 5, which no set defines (its bits after the id move 4 bits on, the last 4 drop);
# "empty" turns the first SEI into a zero-length unit followed by a filler unit of the same bytes.
patch_nal() {  # FILE MODE
  python3 - "$@" <<'PATCH'
import sys
path, mode = sys.argv[1:]
data = bytearray(open(path, "rb").read())
at = data.index(b"mdat") + 4
end = at - 8 + int.from_bytes(data[at - 8:at - 4], "big")
slices = 0
while at + 4 <= end:
    length = int.from_bytes(data[at:at + 4], "big")
    nal = at + 4
    kind = data[nal] & 0x1F
    if mode == "pps5" and kind == 1:
        slices += 1
        if slices == 40:
            bits = "".join(f"{b:08b}" for b in data[nal + 1:nal + length])
            def ue(p):
                zeros = 0
                while bits[p + zeros] == "0":
                    zeros += 1
                return p + 2 * zeros + 1
            pps = ue(ue(0))  # after first_mb_in_slice and slice_type
            assert bits[pps] == "1", "PPS id is not 0"
            bits = (bits[:pps] + "00110" + bits[pps + 1:])[:len(bits)]
            data[nal + 1:nal + length] = int(bits, 2).to_bytes(length - 1, "big")
            break
    if mode == "empty" and kind == 6:
        assert length > 6
        data[at:at + 4] = (0).to_bytes(4, "big")
        data[at + 4:at + 8] = (length - 4).to_bytes(4, "big")
        data[at + 8:at + 4 + length] = bytes([12]) + b"\xff" * (length - 6) + b"\x80"
        break
    at = nal + length
else:
    sys.exit(f"{path}: nothing to patch")
open(path, "wb").write(data)
PATCH
}
cp "$out/smart_h264_closed.mp4" "$out/smart_h264_pps5.mp4"
patch_nal "$out/smart_h264_pps5.mp4" pps5
cp "$out/smart_h264_closed.mp4" "$out/smart_h264_empty_nal.mp4"
patch_nal "$out/smart_h264_empty_nal.mp4" empty

# A picture whose every frame differs strongly from the next (three waves moving by 0.7 to 2.1
# radians a frame, no frame repeating): an export shifted by one frame shows at once. 128x72,
# 30 fps, 60 frames.
"${ff[@]}" -f lavfi \
  -i "color=c=black:size=128x72:rate=30:duration=2,format=gbrp,geq=r='128+127*sin(X/9+N*1.3)':g='128+127*sin(Y/7+N*0.7)':b='128+127*sin((X+Y)/13+N*2.1)',scale=out_color_matrix=bt709:out_range=tv,format=yuv420p" \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -colorspace bt709 -color_primaries bt709 \
  -color_trc bt709 -color_range tv "$out/moving_128x72.mp4"

if [ "$bench" = 1 ]; then
  [ -e "$out/bench_1080p.mp4" ] || "${ff[@]}" -f lavfi -i "$(pattern 1920x1080 30 4)" -c:v libx264 \
    -preset veryfast -b:v 8M -pix_fmt yuv420p "$out/bench_1080p.mp4"
  # A second, different picture: the incoming side of the render job benchmark's dissolve.
  [ -e "$out/bench_1080p_b.mp4" ] || "${ff[@]}" -f lavfi -i "testsrc=size=1920x1080:rate=30:duration=4" \
    -c:v libx264 -preset veryfast -b:v 8M -pix_fmt yuv420p "$out/bench_1080p_b.mp4"
  # 3840x2160 at a camera's bit rate, keyframe every second: the lane-mode source of the benchmarks.
  [ -e "$out/bench_4k.mp4" ] || "${ff[@]}" -f lavfi -i "$(pattern 3840x2160 30 10)" -c:v libx264 \
    -preset veryfast -b:v 40M -g 30 -pix_fmt yuv420p "$out/bench_4k.mp4"
  # Ten minutes of 1080p30 at 8 Mbit/s, tagged BT.709, keyframe every 2 s: the smart-render
  # plan's source (every packet is read). Drawn small and enlarged, so it encodes fast.
  [ -e "$out/bench_smart_10min.mp4" ] || "${ff[@]}" -f lavfi -i "$(pattern 480x270 30 600)" \
    -vf scale=1920:1080:flags=neighbor -c:v libx264 -preset ultrafast -b:v 8M -g 60 \
    -pix_fmt yuv420p -colorspace bt709 -color_primaries bt709 -color_trc bt709 \
    "$out/bench_smart_10min.mp4"
fi
