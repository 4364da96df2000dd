#!/usr/bin/env bash
# Makes the demo project's media with the real ffmpeg, from its own generators: nothing binary is
# kept in the repository.
#
#   make-media.sh OUT_DIR [WIDTHxHEIGHT]
#
# OUT_DIR/demo/ then holds what project.json names as "/demo/...": two 30 fps clips longer than
# the parts the project uses (the cross-dissolve reads past the first clip's out point and
# before the second clip's in point) and a stereo 48 kHz music bed.
set -euo pipefail

out=${1:?usage: make-media.sh OUT_DIR [WIDTHxHEIGHT]}
size=${2:-1280x720}
width=${size%x*}
height=${size#*x}
media="$out/demo"
mkdir -p "$media"
ff=(ffmpeg -nostdin -hide_banner -loglevel error -y)
h264=(-c:v libx264 -preset veryfast -pix_fmt yuv420p -colorspace bt709 -color_primaries bt709
      -color_trc bt709 -color_range tv)

# "Dawn": slowly turning colour gradients, 7 s.
"${ff[@]}" -f lavfi \
  -i "gradients=size=${size}:rate=30:duration=7:speed=0.03:c0=0x1b3a6b:c1=0xe07a3f:c2=0x2f8f83:n=3" \
  "${h264[@]}" "$media/dawn.mp4"

# "Colony": a cellular automaton in large cells, 6 s.
"${ff[@]}" -f lavfi \
  -i "life=size=$((width / 4))x$((height / 4)):rate=30:mold=12:ratio=0.2:death_color=#16264a:life_color=#f6c453:mold_color=#c0392b,scale=${width}:${height}:flags=neighbor" \
  -t 6 "${h264[@]}" "$media/colony.mp4"

# Music: an A major chord that swells and pulses, 10 s.
"${ff[@]}" -f lavfi -i "sine=f=220:d=10" -f lavfi -i "sine=f=277.18:d=10" \
  -f lavfi -i "sine=f=329.63:d=10" -f lavfi -i "sine=f=110:d=10" \
  -filter_complex "[0][1][2][3]amix=inputs=4,tremolo=f=2:d=0.35,volume=0.9,aformat=sample_rates=48000:channel_layouts=stereo" \
  -c:a pcm_s16le "$media/music.wav"
