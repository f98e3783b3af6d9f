#!/usr/bin/env python3
"""Measures steps and cuts in a render of a steady sine through the plug-in.

Takes one WAV with every channel, or one mono WAV per channel in channel
order (as Ardour records them), and prints per channel:

- peak: the largest magnitude;
- step %: the worst step beyond the sine's own, as a percent of the
  channel's peak, from its first sounding sample on. Each sample is predicted from the two before it as a
  sine of the test frequency continues (x[n] = 2 cos(w) x[n-1] - x[n-2]),
  which holds exactly for any level and phase; what the sample differs
  from that is its step beyond the sine's. Smooth level and filter changes
  stay far below 1 %; a jump, a cut or a restart shows as tens of percent;
- cuts: runs of two or more exact zeros between the channel's first and
  last sounding sample (a sine of this frequency is never zero twice in a
  row), with the first one's position.

Exits 1 when any channel steps by the limit (3 %) or more or has a cut.
Only the standard library: WAV PCM 16/24/32-bit and 32/64-bit float,
plain or WAVE_FORMAT_EXTENSIBLE, RIFF or RF64.
"""

import argparse
import array
import math
import struct
import sys

PCM, FLOAT, EXTENSIBLE = 1, 3, 0xFFFE


def read_wav(path):
    """Returns (rate, channels: list of lists of floats)."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 12 or data[:4] not in (b"RIFF", b"RF64") or data[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a WAV file")
    pos, fmt, body, ds64_size = 12, None, None, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        start = pos + 8
        if cid == b"ds64":
            ds64_size = struct.unpack_from("<Q", data, start + 8)[0]
        elif cid == b"fmt ":
            fmt = data[start:start + size]
        elif cid == b"data":
            if size == 0xFFFFFFFF and ds64_size is not None:
                size = ds64_size
            body = data[start:min(start + size, len(data))]
            break
        pos = start + size + (size & 1)
    if fmt is None or body is None:
        raise ValueError(f"{path}: no fmt or data chunk")
    tag, nch, rate, _, align, bits = struct.unpack_from("<HHIIHH", fmt, 0)
    if tag == EXTENSIBLE and len(fmt) >= 40:
        tag = struct.unpack_from("<H", fmt, 24)[0]
    width = bits // 8
    if nch < 1 or align != nch * width:
        raise ValueError(f"{path}: unsupported layout ({nch} channels, {bits} bits)")
    frames = len(body) // align
    body = body[:frames * align]
    if tag == FLOAT and bits in (32, 64):
        samples = array.array("f" if bits == 32 else "d")
        samples.frombytes(body)
    elif tag == PCM and bits in (16, 32):
        samples = array.array("h" if bits == 16 else "i")
        samples.frombytes(body)
        scale = 1.0 / (1 << (bits - 1))
        samples = array.array("d", (s * scale for s in samples))
    elif tag == PCM and bits == 24:
        scale = 1.0 / (1 << 23)
        samples = array.array("d", (int.from_bytes(body[i:i + 3], "little", signed=True) * scale
                                    for i in range(0, len(body), 3)))
    else:
        raise ValueError(f"{path}: unsupported sample format (tag {tag}, {bits} bits)")
    if sys.byteorder != "little" and samples.itemsize > 1:
        samples.byteswap()
    return rate, [samples[c::nch].tolist() for c in range(nch)]


def measure(x, w):
    """Returns (peak, worst step as a fraction of peak, its index, cuts, first cut)."""
    peak = max((abs(v) for v in x), default=0.0)
    if peak == 0.0:
        return 0.0, 0.0, -1, 0, -1
    first = next(i for i, v in enumerate(x) if v != 0.0)
    last = len(x) - 1 - next(i for i, v in enumerate(reversed(x)) if v != 0.0)
    # From the first sounding sample on: a recording may begin a channel
    # later than the others (Ardour aligns each by its port's latency).
    k = 2.0 * math.cos(w)
    worst, at = 0.0, -1
    for n in range(first + 2, len(x)):
        r = abs(x[n] - k * x[n - 1] + x[n - 2])
        if r > worst:
            worst, at = r, n
    cuts, first_cut, run = 0, -1, 0
    for n in range(first, last + 1):
        if x[n] == 0.0:
            run += 1
            if run == 2:
                cuts += 1
                if first_cut < 0:
                    first_cut = n - 1
        else:
            run = 0
    return peak, worst / peak, at, cuts, first_cut


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("files", nargs="+")
    ap.add_argument("--label", default="")
    ap.add_argument("--freq", type=float, default=440.0)
    ap.add_argument("--limit", type=float, default=3.0, help="step limit, percent of peak")
    ap.add_argument("--skip", type=int, default=0, help="samples to leave out at the start")
    args = ap.parse_args()

    rate, channels = None, []
    for path in args.files:
        r, chans = read_wav(path)
        if rate is not None and r != rate:
            print(f"ardour-check: {path} is at {r} Hz, the others at {rate}", file=sys.stderr)
            return 2
        rate = r
        channels.extend(chans)
    w = 2.0 * math.pi * args.freq / rate

    bad = False
    frames = len(channels[0]) if channels else 0
    skipped = f", from frame {args.skip}" if args.skip else ""
    print(f"{args.label}: {len(channels)} channels, {frames} frames at {rate} Hz{skipped}")
    print("  ch   peak      step %   at frame   cuts  first cut")
    for c, x in enumerate(channels):
        x = x[args.skip:]
        peak, step, at, cuts, first_cut = measure(x, w)
        if peak == 0.0:
            print(f"  {c + 1:2d}   silent")
            continue
        flag = ""
        if step * 100 >= args.limit or cuts:
            flag = "  FAIL"
            bad = True
        at_text = str(at + args.skip) if at >= 0 else "-"
        cut_text = str(first_cut + args.skip) if first_cut >= 0 else "-"
        print(f"  {c + 1:2d}   {peak:7.4f}  {step * 100:7.2f}   {at_text:>9}  {cuts:5d}  {cut_text:>9}{flag}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
