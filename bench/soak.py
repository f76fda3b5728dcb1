#!/usr/bin/python3
"""Soak run: run-worker against the local chat page for many rounds, then an audit.

    bench/soak.py BUILD_DIR [--rounds N] [--target N] [--keep]

Needs a display (run it under xvfb-run). The chat page cycles through SLOTS answers; each
offers one or two new pictures as a small JPEG copy and a large PNG/WebP copy (in either
order, the second one later; the second new picture's large copy is a WebP without
Content-Type, taken by its address), the first new picture of the previous answer again,
and rejects: a body under 20480 bytes, a square picture, a truncated JPEG and a text body
sent as an image. run-worker runs with
three tabs and short waits for N rounds; its resident memory is sampled every
RSS_EVERY rounds. Afterwards every file under the output folder must be an 8-bit RGB or
RGBA PNG, and every distinct picture the page offered must match exactly one file, of the
size of its largest offered copy, run-worker's last saved total must equal the files
on disk, and the folder's picture library must be in step with the files
(`marlowen-library check`). Prints the figures, with run-worker's processor time per picture response
served. With --target, the run has a collection plan (a target per prompt that the run
does not reach), so the figures show what the plan costs the capture path. Exits 1 on any loss, duplicate, wrong size, extra or bad file, a total that
disagrees with the disk, a library out of step, or when run-worker failed.
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

SLOTS = 20
DEFAULT_ROUNDS = 200
TABS = 3
WAIT_AFTER_SUBMIT_S = 2
# 25 characters: typing takes 10 ms a key, so the pictures come well after the capture's
# 0.15 s start-up gate.
PROMPT = "请画一幅竖版的山水风景画，要有高山流水和远处的小村庄"
RSS_EVERY = 10
SMALL = (270, 480)
LARGE = (540, 960)
# Upright 9:16 too, but its JPEG is far below the 20480-byte floor.
TINY = (60, 107)
SQUARE = (600, 600)
# Above the 20480-byte floor, so the cut JPEG gets as far as decoding.
TRUNCATE_AT = 25000
TEXT_BYTES = 30000
# Seeds: new pictures NEW_SEED_BASE + 10 * slot + index; each kind of reject its own range.
NEW_SEED_BASE = 100
TINY_SEED_BASE, SQUARE_SEED_BASE, TRUNCATED_SEED_BASE = 5000, 6000, 7000
# The copy that comes second is held back this long, so the order of arrival is the
# order of the listing.
LATER_COPY_DELAY_MS = 300
# Same picture: fingerprints at most this far apart.
SAME_PICTURE_MAX_DISTANCE = 6
# Longest believable run: rounds of about WAIT_AFTER_SUBMIT_S spread over TABS tabs, with
# a generous margin for a loaded machine.
TIMEOUT_PER_ROUND_S = 10
TIMEOUT_BASE_S = 180
# The picture library beside the pictures; its journal files share the name's start.
LIBRARY_FILE_NAME = "marlowen-library.sqlite3"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
PNG_BIT_DEPTH_OFFSET, PNG_COLOUR_TYPE_OFFSET = 24, 25
PNG_COLOUR_TYPES_RGB_RGBA = (2, 6)
ROUND_HEADER = re.compile(r"^\[ROUND (\d+) [^\]]+\] 提示词：")
STAT_LINE = re.compile(r"^\[STAT\] (\d+) (\d+)$")


def new_seed(slot, index):
    return NEW_SEED_BASE + 10 * slot + index


def picture(name, size, fmt, seed, **extra):
    return dict(name=name, generate=dict(width=size[0], height=size[1], seed=seed, format=fmt),
                **extra)


def slot_entries(slot):
    """The answer of one slot, and {seed: [(entry, size)]} of the real pictures in it."""
    offered = {}
    pairs = []
    for index in range(1 + slot % 2):
        seed = new_seed(slot, index)
        small = picture(f"s{slot}-n{index}-small", SMALL, "JPEG", seed)
        if index == 1:
            large = picture(f"s{slot}-n{index}-large", LARGE, "WEBP", seed, content_type=None)
        else:
            large = picture(f"s{slot}-n{index}-large", LARGE, "WEBP" if slot % 3 == 0 else "PNG",
                            seed)
        first, second = (large, small) if (slot + index) % 2 == 0 else (small, large)
        second["delay_ms"] = LATER_COPY_DELAY_MS
        pairs.append((first, second))
        offered[seed] = [(small, SMALL), (large, LARGE)]
    previous = (slot - 1) % SLOTS
    again_size = LARGE if slot % 2 == 0 else SMALL
    again = picture(f"s{slot}-again", again_size, "JPEG", new_seed(previous, 0))
    offered.setdefault(new_seed(previous, 0), []).append((again, again_size))
    rejects = [
        picture(f"s{slot}-tiny", TINY, "JPEG", TINY_SEED_BASE + slot),
        picture(f"s{slot}-square", SQUARE, "JPEG", SQUARE_SEED_BASE + slot),
        picture(f"s{slot}-truncated", LARGE, "JPEG", TRUNCATED_SEED_BASE + slot,
                truncate=TRUNCATE_AT),
        dict(name=f"s{slot}-text", ext=".png", raw_text="x" * TEXT_BYTES,
             content_type="image/png"),
    ]
    entries = [again] + rejects + [first for first, _ in pairs]
    random.Random(slot).shuffle(entries)
    for first, second in pairs:  # each second copy right after its first
        entries.insert(entries.index(first) + 1, second)
    return entries, offered


def page_config():
    rounds, offered = [], []
    for slot in range(SLOTS):
        entries, slot_offered = slot_entries(slot)
        rounds.append(entries)
        offered.append(slot_offered)
    return {"rounds": rounds}, offered


def start_server(config_path, record_path):
    server = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures",
                                          "chat_server.py"),
         "--config", config_path, "--record", record_path],
        stdout=subprocess.PIPE, text=True)
    line = server.stdout.readline()
    if not line.startswith("PORT "):
        server.terminate()
        sys.exit(f"soak: the chat page did not start: {line!r}")
    return server, int(line.split()[1])


def resident_mb(pid):
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return None


def process_cpu_seconds(pid):
    """Processor time (user + system) that the process itself has used so far, or None."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    # utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def stop_overrun(worker):
    print("soak: run-worker overran its time; stopping it", file=sys.stderr)
    worker.send_signal(signal.SIGTERM)


def run_worker(build_dir, work_dir, params, rounds):
    """Runs run-worker to its end; returns (exit status, rounds seen, RSS samples in MB,
    its processor time in seconds as last read, at its last line, and its last saved
    total, None when it reported none)."""
    params_path = os.path.join(work_dir, "params.json")
    with open(params_path, "w", encoding="utf-8") as f:
        json.dump(params, f, ensure_ascii=False)
    out = open(os.path.join(work_dir, "run-worker.out"), "w", encoding="utf-8")
    worker = subprocess.Popen(
        [os.path.join(build_dir, "tools", "run-worker"), params_path,
         os.path.join(work_dir, "run-worker.log")],
        cwd=work_dir, stdout=subprocess.PIPE, text=True, encoding="utf-8", errors="replace")
    watchdog = threading.Timer(TIMEOUT_BASE_S + TIMEOUT_PER_ROUND_S * rounds, stop_overrun,
                               (worker,))
    watchdog.start()
    samples, seen, cpu_seconds, saved_total = [], 0, None, None
    for line in worker.stdout:
        out.write(line)
        stat = STAT_LINE.match(line)
        if stat:
            saved_total = int(stat.group(2))
        cpu_seconds = process_cpu_seconds(worker.pid) or cpu_seconds
        header = ROUND_HEADER.match(line)
        if header:
            seen += 1
            if int(header.group(1)) % RSS_EVERY == 0:
                rss = resident_mb(worker.pid)
                if rss is not None:
                    samples.append(rss)
    status = worker.wait()
    watchdog.cancel()
    out.close()
    return status, seen, samples, cpu_seconds, saved_total


def describe(picture_tool, path):
    result = subprocess.run([picture_tool, path], capture_output=True, text=True)
    if result.returncode != 0:
        return None
    return json.loads(result.stdout)


def distance(a, b):
    """Hamming distance of two fingerprints (hexadecimal texts), as picture-tool --hamming."""
    return bin(int(a, 16) ^ int(b, 16)).count("1")


def count_events(record_path, kind):
    with open(record_path, encoding="utf-8") as f:
        return sum(1 for line in f if json.loads(line).get("event") == kind)


def area(size):
    return size[0] * size[1]


def offered_pictures(offered_by_slot, count):
    """{seed: (largest entry offered, its size)} over the first `count` submissions."""
    largest = {}
    for k in range(count):
        for seed, copies in offered_by_slot[k % SLOTS].items():
            for entry, size in copies:
                if seed not in largest or area(size) > area(largest[seed][1]):
                    largest[seed] = (entry, size)
    return largest


def fetch(port, entry, folder):
    ext = entry.get("ext", {"JPEG": ".jpg", "PNG": ".png", "WEBP": ".webp"}[
        entry["generate"]["format"]])
    path = os.path.join(folder, entry["name"] + ext)
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/img/{entry['name']}{ext}") as reply:
        with open(path, "wb") as f:
            f.write(reply.read())
    return path


def png_problem(path):
    """Why the file at `path` is not an 8-bit RGB or RGBA PNG, or None."""
    with open(path, "rb") as f:
        head = f.read(PNG_COLOUR_TYPE_OFFSET + 1)
    if not path.endswith(".png") or os.path.basename(path).startswith("."):
        return "not a .png name"
    if len(head) <= PNG_COLOUR_TYPE_OFFSET or not head.startswith(PNG_SIGNATURE):
        return "not a PNG"
    if head[PNG_BIT_DEPTH_OFFSET] != 8:
        return f"bit depth {head[PNG_BIT_DEPTH_OFFSET]}"
    if head[PNG_COLOUR_TYPE_OFFSET] not in PNG_COLOUR_TYPES_RGB_RGBA:
        return f"colour type {head[PNG_COLOUR_TYPE_OFFSET]}"
    return None


def library_in_step(library_tool, output_dir):
    """True when the folder's library has a row for every file and a file for every row."""
    check = subprocess.run([library_tool, "check", output_dir], capture_output=True, text=True)
    if check.returncode != 0:
        print(f"  library out of step (check exit status {check.returncode}):")
        print("    " + check.stdout.strip().replace("\n", "\n    "))
    return check.returncode == 0


def audit(picture_tool, port, offered, output_dir, fetch_dir):
    """Prints the findings; returns the counts of each kind of fault."""
    files, bad = [], 0
    for root, _, names in os.walk(output_dir):
        for name in sorted(names):
            if name.startswith(LIBRARY_FILE_NAME):
                continue  # the library itself, with its journal
            path = os.path.join(root, name)
            problem = png_problem(path)
            info = describe(picture_tool, path) if problem is None else None
            if problem is None and info is None:
                problem = "picture-tool cannot read it"
            if problem:
                print(f"  bad file: {path}: {problem}")
                bad += 1
            else:
                files.append((path, info))
    matched = {path: 0 for path, _ in files}
    lost = duplicates = wrong_size = 0
    for seed, (entry, size) in sorted(offered.items()):
        fingerprint = describe(picture_tool, fetch(port, entry, fetch_dir))["fingerprint"]
        hits = [(path, info) for path, info in files
                if distance(fingerprint, info["fingerprint"]) <=
                SAME_PICTURE_MAX_DISTANCE]
        for path, _ in hits:
            matched[path] += 1
        if not hits:
            print(f"  lost: seed {seed} ({entry['name']})")
            lost += 1
        elif len(hits) > 1:
            print(f"  duplicate: seed {seed}: {', '.join(path for path, _ in hits)}")
            duplicates += 1
        elif (hits[0][1]["width"], hits[0][1]["height"]) != size:
            info = hits[0][1]
            print(f"  wrong size: seed {seed}: {hits[0][0]} is {info['width']}x{info['height']},"
                  f" largest offered {size[0]}x{size[1]}")
            wrong_size += 1
    extra = [path for path, count in matched.items() if count == 0]
    for path in extra:
        print(f"  extra: {path}")
    return dict(saved=len(files), lost=lost, duplicates=duplicates, wrong_size=wrong_size,
                extra=len(extra), bad=bad)


def main():
    parser = argparse.ArgumentParser(description="Soak run of run-worker with an audit.")
    parser.add_argument("build_dir")
    parser.add_argument("--rounds", type=int, default=DEFAULT_ROUNDS)
    parser.add_argument("--target", type=int, default=0,
                        help="a target per prompt (0: no plan); set it above the pictures offered")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folders")
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    picture_tool = os.path.join(build_dir, "tools", "picture-tool")

    work_dir = tempfile.mkdtemp(prefix="marlowen-soak-")
    output_dir = os.path.join(work_dir, "outputs")
    fetch_dir = os.path.join(work_dir, "offered")
    os.makedirs(fetch_dir)
    config, offered_by_slot = page_config()
    config_path = os.path.join(work_dir, "page.json")
    record_path = os.path.join(work_dir, "record.jsonl")
    with open(config_path, "w", encoding="utf-8") as f:
        json.dump(config, f)
    server, port = start_server(config_path, record_path)
    try:
        params = dict(start_url=f"http://127.0.0.1:{port}/", output_dir=output_dir,
                      wait_after_submit=WAIT_AFTER_SUBMIT_S, interval=0, max_rounds=args.rounds,
                      concurrency=TABS, prompts=[PROMPT], target_per_prompt=args.target)
        started = time.monotonic()
        status, rounds_seen, samples, cpu_seconds, saved_total = run_worker(
            build_dir, work_dir, params, args.rounds)
        elapsed = time.monotonic() - started
        offered = offered_pictures(offered_by_slot, count_events(record_path, "submit"))
        served = count_events(record_path, "image")
        counts = audit(picture_tool, port, offered, output_dir, fetch_dir)
        library_ok = library_in_step(os.path.join(build_dir, "tools", "marlowen-library"),
                                     output_dir)
    finally:
        server.terminate()
        server.wait()

    print(f"rounds run: {rounds_seen} of {args.rounds} in {elapsed:.0f} s"
          f" (run-worker exit status {status})")
    print(f"pictures offered: {len(offered)}, saved: {counts['saved']}, lost: {counts['lost']}")
    print(f"duplicates: {counts['duplicates']}, wrong size: {counts['wrong_size']},"
          f" extra: {counts['extra']}, bad files: {counts['bad']}")
    files_on_disk = counts["saved"] + counts["bad"]
    totals_agree = saved_total == files_on_disk
    print(f"saved total reported: {saved_total}, files on disk: {files_on_disk}"
          f"{'' if totals_agree else ' (MISMATCH)'}")
    if cpu_seconds is not None and served:
        print(f"processor time of run-worker: {cpu_seconds:.1f} s for {served} picture"
              f" responses served, {1000 * cpu_seconds / served:.1f} ms per response")
    if samples:
        first, middle, last = samples[0], samples[len(samples) // 2], samples[-1]
        print(f"resident memory of run-worker ({len(samples)} samples): first {first:.1f} MB,"
              f" middle {middle:.1f} MB, last {last:.1f} MB"
              f" (last - middle {last - middle:+.1f} MB)")
    else:
        print("resident memory of run-worker: no samples")
    print(f"library in step with the files: {'yes' if library_ok else 'NO'}")
    failed = status != 0 or rounds_seen != args.rounds or not totals_agree or not library_ok or any(
        counts[key] for key in ("lost", "duplicates", "wrong_size", "extra", "bad"))
    if args.keep or failed:
        print(f"kept: {work_dir}")
    else:
        shutil.rmtree(work_dir)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
