#!/usr/bin/env python3
"""Measures steps and cuts in a render of a steady sine through the plug-in.

Takes one WAV with every channel, or one mono WAV per channel in channel
order (as Ardour records them), and prints per channel:

- peak: the largest magnitude;
- step %: the worst step beyond the sine's own, as a percent of the
  channel's peak, from the channel's first sounding sample on. Each sample
  is predicted from the two before it as a sine of the test frequency
  continues (x[n] = 2 cos(w) x[n-1] - x[n-2]), which holds exactly for any
  level and phase; what the sample differs from that is its step beyond
  the sine's. Smooth level and filter changes stay far below 1 %; a jump,
  a cut or a restart shows as tens of percent;
- cuts: runs of two or more exact zeros between the start of the channel's
  steady signal (its first 100 ms that sound without such a run) and its
  last sounding sample (a sine of this frequency is never zero twice in a
  row), with the first one's position. Before that, an output that carries
  only delayed sound (reflections, the room) holds the transient of the
  input's onset, which dies out to exact zero before the delayed sound
  arrives: not a cut.

Exits 1 when any channel steps by the limit (3 %) or more or has a cut.
`--self-test` runs the measurement and the reader over made-up signals with
known faults instead. Only the standard library: WAV PCM 16/24/32-bit and
32/64-bit float, plain or WAVE_FORMAT_EXTENSIBLE, RIFF or RF64.
"""

import argparse
import array
import math
import struct
import sys

PCM, FLOAT, EXTENSIBLE = 1, 3, 0xFFFE
SETTLE = 4800  # 100 ms at 48 kHz: the steady signal's first stretch


def parse_wav(data, name):
    """Returns (rate, channels: list of lists of floats) of a WAV file's bytes."""
    if len(data) < 12 or data[:4] not in (b"RIFF", b"RF64") or data[8:12] != b"WAVE":
        raise ValueError(f"{name}: not a WAV file")
    pos, fmt, body, ds64_size = 12, None, None, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        start = pos + 8
        if cid == b"ds64" and size >= 16:
            ds64_size = struct.unpack_from("<Q", data, start + 8)[0]
        elif cid == b"fmt ":
            fmt = data[start:start + size]
        elif cid == b"data":
            if size == 0xFFFFFFFF and ds64_size is not None:
                size = ds64_size
            body = data[start:min(start + size, len(data))]
            break
        pos = start + size + (size & 1)
    if fmt is None or len(fmt) < 16 or body is None:
        raise ValueError(f"{name}: no fmt or data chunk")
    tag, nch, rate, _, align, bits = struct.unpack_from("<HHIIHH", fmt, 0)
    if tag == EXTENSIBLE and len(fmt) >= 40:
        tag = struct.unpack_from("<H", fmt, 24)[0]
    if nch < 1 or bits % 8 != 0 or align != nch * (bits // 8):
        raise ValueError(f"{name}: unsupported layout ({nch} channels, {bits} bits)")
    body = body[:len(body) // align * align]
    if tag == FLOAT and bits in (32, 64):
        samples = array.array("f" if bits == 32 else "d")
        samples.frombytes(body)
        if sys.byteorder != "little":
            samples.byteswap()
    elif tag == PCM and bits in (16, 32):
        raw = array.array("h" if bits == 16 else "i")
        raw.frombytes(body)
        if sys.byteorder != "little":
            raw.byteswap()
        scale = 1.0 / (1 << (bits - 1))
        samples = [s * scale for s in raw]
    elif tag == PCM and bits == 24:
        scale = 1.0 / (1 << 23)
        samples = [int.from_bytes(body[i:i + 3], "little", signed=True) * scale for i in range(0, len(body), 3)]
    else:
        raise ValueError(f"{name}: unsupported sample format (tag {tag}, {bits} bits)")
    return rate, [list(samples[c::nch]) for c in range(nch)]


def read_wav(path):
    with open(path, "rb") as f:
        return parse_wav(f.read(), path)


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
    # The steady signal starts where the channel first sounds for SETTLE
    # samples with no two zeros in a row.
    steady, run = last + 1, 0
    stretch = first
    for n in range(first, last + 1):
        if x[n] == 0.0:
            run += 1
            if run >= 2:
                stretch = n + 1
        else:
            run = 0
        if n + 1 - stretch >= SETTLE:
            steady = stretch
            break
    cuts, first_cut, run = 0, -1, 0
    for n in range(steady, last + 1):
        if x[n] == 0.0:
            run += 1
            if run == 2:
                cuts += 1
                if first_cut < 0:
                    first_cut = n - 1
        else:
            run = 0
    return peak, worst / peak, at, cuts, first_cut


def fails(step, cuts, limit_percent):
    return step * 100 >= limit_percent or cuts > 0


# --- self-test ------------------------------------------------------------------


def wav_bytes(channels, rate, tag, bits):
    """A WAV file's bytes (PCM or float, plain fmt chunk) of equal-length channels."""
    nch, frames = len(channels), len(channels[0])
    interleaved = [channels[c][i] for i in range(frames) for c in range(nch)]
    if tag == FLOAT:
        body = struct.pack(f"<{len(interleaved)}f", *interleaved)
    else:
        top = (1 << (bits - 1)) - 1
        ints = [max(-top - 1, min(top, round(v * (top + 1)))) for v in interleaved]
        if bits == 24:
            body = b"".join(i.to_bytes(3, "little", signed=True) for i in ints)
        else:
            body = struct.pack(f"<{len(ints)}{'h' if bits == 16 else 'i'}", *ints)
    align = nch * bits // 8
    fmt = struct.pack("<HHIIHH", tag, nch, rate, rate * align, align, bits)
    riff = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(body)) + body
    return b"RIFF" + struct.pack("<I", len(riff)) + riff


def self_test():
    rate, w, n = 48000, 2.0 * math.pi * 440.0 / 48000, 9600
    fade = 720  # 15 ms

    def sine(level=0.5, phase=0.3):
        return [level * math.sin(w * i + phase) for i in range(n)]

    def glide(x):  # a level glide from 1 to 0.5 over 15 ms, as the plug-in's ramps
        return [v * (1.0 - 0.5 * min(max(i - 4000, 0), fade) / fade) for i, v in enumerate(x)]

    def hole(x, at, length):  # fade out, exact silence, fade in: a switch with a hole
        g = []
        for i in range(n):
            if i < at - fade:
                g.append(1.0)
            elif i < at:
                g.append((at - i) / fade)
            elif i < at + length:
                g.append(0.0)
            else:
                g.append(min(1.0, (i - at - length) / fade))
        return [v * k for v, k in zip(x, g)]

    def zeros(x, at, length):
        return [0.0 if at <= i < at + length else v for i, v in enumerate(x)]

    def level_step(x, at, ratio):
        return [v * ratio if i >= at else v for i, v in enumerate(x)]

    def jump(x, at):  # the sine restarts at another phase
        return x[:at] + sine(phase=2.0)[:n - at]

    def onset_then_echo(at):  # the onset's transient dies out; the delayed sound builds up from `at`
        return [(0.05 * math.exp(-i / 150.0) * math.sin(w * i) if i < at - 700 else 0.0) if i < at
                else 0.5 * min(1.0, (i - at) / 480.0) * math.sin(w * (i - at)) for i in range(n)]

    peak_at = round((math.pi / 2 - 0.3) / w) + 5 * 109  # near a crest of sine()
    # name, signal, whether it must fail, its cuts, its step's range in
    # percent (None: any; checked on the float file, which holds it exactly)
    cases = [
        ("steady sine", sine(), False, 0, (0.0, 0.001)),
        ("15 ms level glide", glide(sine()), False, 0, (0.0, 0.5)),
        ("2 % level step", level_step(sine(), peak_at, 0.98), False, 0, (1.5, 2.5)),
        ("5 % level step", level_step(sine(), peak_at, 0.95), True, 0, (4.0, 6.0)),
        ("phase jump", jump(sine(), 5000), True, 0, (30.0, 200.0)),
        ("two exact zeros mid-signal", zeros(sine(), 5000, 2), True, 1, None),
        ("fade out, 305 samples of silence, fade in", hole(sine(), 5000, 305), True, 1, (0.0, 0.5)),
        ("a channel starting 1040 samples late", zeros(sine(), 0, 1040), False, 0, (0.0, 0.001)),
        ("an onset's transient dying out before the delayed sound", onset_then_echo(1500), False, 0, (0.0, 0.5)),
        ("then two exact zeros 125 ms into the delayed sound", zeros(onset_then_echo(1500), 7500, 2), True, 1,
         None),
        ("silence", [0.0] * n, False, 0, (0.0, 0.0)),
    ]
    bad = 0
    for name, x, must_fail, want_cuts, step_range in cases:
        for tag, bits in ((FLOAT, 32), (PCM, 24), (PCM, 16)):
            got_rate, chans = parse_wav(wav_bytes([x, sine(0.25)], rate, tag, bits), name)
            peak, step, at, cuts, _ = measure(chans[0], w)
            quantised = tag == PCM
            problems = []
            if got_rate != rate or len(chans) != 2 or len(chans[0]) != n:
                problems.append("read back wrong")
            if max(abs(a - b) for a, b in zip(chans[0], x)) > (2.0 ** (1 - bits) if quantised else 1e-7):
                problems.append("samples read back wrong")
            if fails(step, cuts, 3.0) != must_fail:
                problems.append(f"{'passed' if must_fail else 'failed'}: step {step * 100:.3f} %, cuts {cuts}")
            if cuts != want_cuts:
                problems.append(f"{cuts} cuts, not {want_cuts}")
            if step_range is not None and not quantised and not step_range[0] <= step * 100 <= step_range[1]:
                problems.append(f"step {step * 100:.3f} % outside {step_range}")
            if problems:
                bad += 1
                print(f"FAIL {name} ({'float' if tag == FLOAT else 'PCM'} {bits}): {'; '.join(problems)}")
    print(f"ardour-check self-test: {len(cases) * 3 - bad} of {len(cases) * 3} cases hold")
    reopen_bad = reopen_self_test()
    print(f"ardour-check self-test of the reopen check: {'holds' if reopen_bad == 0 else str(reopen_bad) + ' failures'}")
    return 1 if bad or reopen_bad else 0


def compare(label, files, other):
    """Exit status 1 unless the files' channels hold the samples of `other`'s."""
    ours = []
    for path in files:
        ours.extend(read_wav(path)[1])
    theirs = read_wav(other)[1]
    if len(ours) != len(theirs) or any(len(a) != len(b) for a, b in zip(ours, theirs)):
        print(f"{label}: the two renders differ in channels or length")
        return 1
    differing = 0
    for c, (a, b) in enumerate(zip(ours, theirs)):
        first = next((k for k, (x, y) in enumerate(zip(a, b)) if x != y), -1)
        if first >= 0:
            differing += 1
            print(f"  {c + 1:2d}   differs from frame {first} ({a[first]!r} against {b[first]!r})")
    print(f"{label}: {'the two renders differ in ' + str(differing) + ' channels' if differing else 'the two renders are the same'}")
    return 1 if differing else 0


def noise_sample(n, c):
    """Sample n of channel c of the QP Check Noise processor (ardour-noise.lua)."""
    x = (n * 2654435761 + c * 40503 + 12345) & 0xFFFFFFFF
    x ^= x >> 13
    x = (x * 1274126177) & 0xFFFFFFFF
    x ^= x >> 16
    return ((x & 0xFFFF) - 32768) / 131072


def write_noise(path, channels, frames, rate=48000):
    """The processor's noise as a 32-bit float WAV: silent for a quarter second."""
    data = array.array("f", (noise_sample(n, c) if n >= rate // 4 else 0.0
                             for n in range(frames) for c in range(channels)))
    if sys.byteorder != "little":
        data.byteswap()
    body = data.tobytes()
    fmt = struct.pack("<HHIIHH", FLOAT, channels, rate, rate * 4 * channels, 4 * channels, 32)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(body)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(body)) + body)


def match(label, path, reference, limit):
    """Whether the channels of `path` are the reference's within `limit`, relative:
    the root of the summed squared differences over the reference's, every channel."""
    _, ours = read_wav(path)
    _, ref = read_wav(reference)
    if len(ours) != len(ref):
        print(f"{label}: {len(ours)} channels, the reference {len(ref)}  FAIL")
        return 1
    difference = level = 0.0
    frames = min(len(ours[0]), len(ref[0])) if ours else 0
    for a, b in zip(ours, ref):
        for i in range(frames):
            d = a[i] - b[i]
            difference += d * d
            level += b[i] * b[i]
    relative = math.sqrt(difference / level) if level > 0 else float("inf")
    flag = "" if relative <= limit else "  FAIL"
    print(f"{label}: {len(ours)} channels, {frames} frames, relative difference {relative:.3g} "
          f"(limit {limit:g}){flag}")
    return 0 if relative <= limit else 1


# --- the reopen check: the plug-in's saved state, the impulse's alignment ---

JUCE_BASE64 = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"
XML_BINARY_MAGIC = b"VC2!"  # juce::AudioProcessor::copyXmlToBinary's header
ALIGN_LIMIT = 4  # samples


def juce_base64_decode(text):
    """juce::MemoryBlock::fromBase64Encoding: "<size>.<chars>", 6 bits a char, least significant first."""
    size, _, chars = text.partition(".")
    value = 0
    for i, ch in enumerate(chars):
        value |= JUCE_BASE64.index(ch) << (6 * i)
    return (value & ((1 << (8 * int(size))) - 1)).to_bytes(int(size), "little")


def juce_base64_encode(data):
    value = int.from_bytes(data, "little")
    return f"{len(data)}." + "".join(JUCE_BASE64[(value >> (6 * i)) & 63] for i in range((len(data) * 8 + 5) // 6))


def with_centre_mode(data, mode):
    """The plug-in's state bytes with Center_Mode set (same length: the XML's size header stays right)."""
    import re
    if XML_BINARY_MAGIC not in data:
        return data, 0
    return re.subn(rb'Center_Mode="\d"', b'Center_Mode="%d"' % mode, data)


def set_centre_mode(session, mode):
    """Sets Center_Mode in every saved state of the plug-in in an Ardour session folder:
    LV2 states (plugins/*/state*/state.ttl, JUCE's base64 text) and VST3 states
    (the .ardour file, standard base64). Exit status 1 when none was found."""
    import base64
    import glob
    import os
    import re
    edits = 0
    for path in glob.glob(os.path.join(session, "plugins", "**", "*.ttl"), recursive=True):
        text = open(path, encoding="utf-8").read()

        def lv2(m):
            nonlocal edits
            try:
                data = juce_base64_decode(m.group(1))
            except ValueError:
                return m.group(0)
            data, n = with_centre_mode(data, mode)
            edits += n
            return f'"{juce_base64_encode(data)}"' if n else m.group(0)
        text = re.sub(r'"(\d+\.[.A-Za-z0-9+]+)"', lv2, text)
        open(path, "w", encoding="utf-8").write(text)
    for path in glob.glob(os.path.join(session, "*.ardour")):
        text = open(path, encoding="utf-8").read()

        def vst3(m):
            nonlocal edits
            try:
                data = base64.b64decode(m.group(2), validate=True)
            except ValueError:
                return m.group(0)
            data, n = with_centre_mode(data, mode)
            edits += n
            return m.group(1) + base64.b64encode(data).decode() + m.group(3) if n else m.group(0)
        text = re.sub(r"(>\s*)([A-Za-z0-9+/=\s]{64,})(\s*<)", vst3, text)
        open(path, "w", encoding="utf-8").write(text)
    print(f"  Center_Mode={mode} set in {edits} saved state(s) of the plug-in")
    return 0 if edits else 1


def impulse_at(channels):
    """The first frame where any of the channels reaches half their largest magnitude (the first
    impulse's, before the rooms' echoes), and that largest magnitude; -1 when all are silent."""
    peak = max((abs(v) for x in channels for v in x), default=0.0)
    if peak == 0.0:
        return -1, 0.0
    return min(next(i for i, v in enumerate(x) if abs(v) >= 0.5 * peak) for x in channels
               if any(abs(v) >= 0.5 * peak for v in x)), peak


def align(label, path, dry, limit=ALIGN_LIMIT):
    """Exit status 1 unless the first impulse on the first `dry` channels and on the rest sit within `limit` frames."""
    _, channels = read_wav(path)
    dry_at, dry_peak = impulse_at(channels[:dry])
    wet_at, wet_peak = impulse_at(channels[dry:])
    if dry_at < 0 or wet_at < 0:
        print(f"{label}: no impulse on the {'dry' if dry_at < 0 else 'plug-in'} track")
        return 1
    off = wet_at - dry_at
    print(f"{label}: impulse at frame {dry_at} dry ({dry_peak:.3f}), {wet_at} after the plug-in ({wet_peak:.3f}):"
          f" {off:+d} samples (limit {limit})")
    return 0 if abs(off) <= limit else 1


def reopen_self_test():
    """The state edit and the alignment measurement on made-up files; the number of failures."""
    import base64
    import os
    import tempfile
    bad = 0
    xml = b'<?xml version="1.0"?>\n<Quin-Tara-Pro Input_Mode="1" Center_Mode="0" EQ_On="1"/>\x00'
    state = XML_BINARY_MAGIC + struct.pack("<I", len(xml) - 1) + xml
    for n in range(len(state) + 1):
        if juce_base64_decode(juce_base64_encode(state[:n])) != state[:n]:
            bad += 1
            print(f"FAIL JUCE base64 round trip of {n} bytes")
            break
    with tempfile.TemporaryDirectory() as d:
        os.makedirs(os.path.join(d, "plugins", "7", "state1"))
        ttl = os.path.join(d, "plugins", "7", "state1", "state.ttl")
        with open(ttl, "w", encoding="utf-8") as f:
            f.write(f'<>\n    <urn:x#StateString> "{juce_base64_encode(state)}" .\n')
        with open(os.path.join(d, "s.ardour"), "w", encoding="utf-8") as f:
            f.write(f"<Session><Processor><VST3Plugin><Component>{base64.b64encode(state).decode()}"
                    "</Component></VST3Plugin></Processor></Session>\n")
        if set_centre_mode(d, 3) != 0:
            bad += 1
            print("FAIL no state edited")
        want = state.replace(b'Center_Mode="0"', b'Center_Mode="3"')
        got_lv2 = juce_base64_decode(open(ttl, encoding="utf-8").read().split('"')[1])
        got_vst3 = base64.b64decode(open(os.path.join(d, "s.ardour"), encoding="utf-8").read()
                                    .split("<Component>")[1].split("<")[0])
        if got_lv2 != want or got_vst3 != want:
            bad += 1
            print("FAIL the saved states do not carry Center_Mode=3")
    n, at = 48000, 24000

    def track(shift, pre_ring=0.0, tail=0.0):
        x = [0.0] * n
        x[at + shift] = 0.5
        for k in range(1, 200):
            x[at + shift - k] += pre_ring * math.exp(-k / 40.0)
            x[at + shift + 300 + k] += tail * math.exp(-k / 80.0)
        return x
    for name, shift, pre_ring, tail, must_fail in (
            ("aligned", 0, 0.0, 0.0, False),
            ("aligned, smeared and echoed", 0, 0.05, 0.2, False),
            ("3 samples late", 3, 0.0, 0.1, False),
            ("4095 samples late (no compensation)", 4095, 0.0, 0.1, True),
            ("8 samples early", -8, 0.0, 0.0, True)):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "a.wav")
            with open(path, "wb") as f:
                f.write(wav_bytes([track(0), track(0), track(shift, pre_ring, tail), [0.0] * n], 48000, FLOAT, 32))
            if (align(f"  {name}", path, 2) != 0) != must_fail:
                bad += 1
                print(f"FAIL alignment of {name}")
    return bad


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("files", nargs="*")
    ap.add_argument("--label", default="")
    ap.add_argument("--freq", type=float, default=440.0)
    ap.add_argument("--limit", type=float, default=3.0, help="step limit, percent of peak")
    ap.add_argument("--skip", type=int, default=0, help="samples to leave out at the start")
    ap.add_argument("--self-test", action="store_true", help="check the measurement on made-up signals")
    ap.add_argument("--same", metavar="WAV", help="instead: is every sample of the files that of WAV's (two renders)")
    ap.add_argument("--noise", nargs=3, metavar=("WAV", "CHANNELS", "FRAMES"),
                    help="instead: write the QP Check Noise processor's signal to WAV")
    ap.add_argument("--match", metavar="WAV",
                    help="instead: is the file WAV's render within --relative (the root of the squared differences)")
    ap.add_argument("--relative", type=float, default=1e-5)
    ap.add_argument("--centre-mode", nargs=2, metavar=("MODE", "SESSION"),
                    help="instead: set Center_Mode in the plug-in's states saved in an Ardour session folder")
    ap.add_argument("--align", type=int, metavar="DRY",
                    help="instead: does the impulse on the file's first DRY channels sit where it does on the rest")
    args = ap.parse_args()
    if args.centre_mode:
        return set_centre_mode(args.centre_mode[1], int(args.centre_mode[0]))
    if args.align is not None:
        if len(args.files) != 1:
            ap.error("--align takes one file")
        return align(args.label, args.files[0], args.align)
    if args.self_test:
        return self_test()
    if args.noise:
        write_noise(args.noise[0], int(args.noise[1]), int(args.noise[2]))
        return 0
    if args.match:
        if len(args.files) != 1:
            ap.error("--match takes one file")
        return match(args.label, args.files[0], args.match, args.relative)
    if not args.files:
        ap.error("no files")
    if args.same:
        return compare(args.label, args.files, args.same)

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
        if fails(step, cuts, args.limit):
            flag = "  FAIL"
            bad = True
        at_text = str(at + args.skip) if at >= 0 else "-"
        cut_text = str(first_cut + args.skip) if first_cut >= 0 else "-"
        print(f"  {c + 1:2d}   {peak:7.4f}  {step * 100:7.2f}   {at_text:>9}  {cuts:5d}  {cut_text:>9}{flag}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
