"""Runs the capture work per picture with capture_bench and with Pillow on the same files
and prints both, their ratio and whether the fingerprints agree.

    compare_capture.py CAPTURE_BENCH REPEAT FILE...

Pillow's steps: Image.open(...).size; convert("L").resize((9, 8), LANCZOS) and the
difference hash; save(format="PNG", optimize=True) of the picture as RGB or RGBA.
"""
import io
import json
import os
import subprocess
import sys
import time
from collections import defaultdict

from PIL import Image


def pillow_fingerprint(data):
    small = Image.open(io.BytesIO(data)).convert("L").resize((9, 8), Image.LANCZOS)
    pixels = list(small.getdata())
    value = 0
    for y in range(8):
        for x in range(8):
            value = value << 1 | (pixels[y * 9 + x] > pixels[y * 9 + x + 1])
    return "%016x" % value


def pillow_png(data):
    picture = Image.open(io.BytesIO(data))
    picture = picture.convert("RGBA" if picture.mode in ("RGBA", "LA") else "RGB")
    out = io.BytesIO()
    picture.save(out, format="PNG", optimize=True)
    return out.getvalue()


def pillow_capture(data):
    Image.open(io.BytesIO(data)).size
    fingerprint = pillow_fingerprint(data)
    return fingerprint, len(pillow_png(data))


def best_time(repeat, work):
    """Least processor time of the thread over `repeat` runs, as capture_bench measures."""
    best = float("inf")
    for _ in range(repeat):
        start = time.thread_time()
        result = work()
        best = min(best, time.thread_time() - start)
    return best, result


def main():
    bench, repeat, files = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    ours = {}
    run = subprocess.run([bench, "--repeat", str(repeat)] + files, check=True,
                         stdout=subprocess.PIPE, text=True)
    for line in run.stdout.splitlines():
        record = json.loads(line)
        ours[record["file"]] = record

    by_format = defaultdict(lambda: defaultdict(float))
    disagreements = []
    for path in files:
        with open(path, "rb") as f:
            data = f.read()
        seconds, (fingerprint, png_bytes) = best_time(repeat, lambda: pillow_capture(data))
        kind = os.path.splitext(path)[1].lstrip(".").upper()
        totals = by_format[kind]
        totals["count"] += 1
        totals["ours_s"] += ours[path]["seconds"]
        totals["ours_png"] += ours[path]["png_bytes"]
        totals["pillow_s"] += seconds
        totals["pillow_png"] += png_bytes
        distance = bin(int(fingerprint, 16) ^ int(ours[path]["fingerprint"], 16)).count("1")
        if distance:
            disagreements.append((path, distance))

    print("capture work per picture (probe + fingerprint + PNG), processor time, "
          "least of %d runs, mean over pictures:" % repeat)
    print("  %-5s %4s %10s %12s %8s %12s %12s %9s" % ("kind", "n", "ours ms", "Pillow ms",
                                                     "ratio", "ours PNG", "Pillow PNG",
                                                     "PNG ratio"))
    for kind, t in sorted(by_format.items()):
        n = t["count"]
        print("  %-5s %4d %10.1f %12.1f %8.3f %12.0f %12.0f %9.4f" % (
            kind, n, t["ours_s"] * 1000 / n, t["pillow_s"] * 1000 / n,
            t["ours_s"] / t["pillow_s"], t["ours_png"] / n, t["pillow_png"] / n,
            t["ours_png"] / t["pillow_png"]))
    print("fingerprints equal to Pillow's: %d of %d%s" % (
        len(files) - len(disagreements), len(files),
        "".join("\n  %s differs in %d bits" % d for d in disagreements)))


if __name__ == "__main__":
    main()
