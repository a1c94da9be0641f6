#!/usr/bin/env python3
"""Generates the app-like profile that zv_bench --app times (scripts/bench --app).

  gen_app.py OUT_DIR [--cc-flag -m32]

OUT_DIR gets 150 shared libraries of varied size (105 small, 25 middle, 10
large of 4-55 MB, 10 small ones with mini debug info; all stripped to .dynsym,
two thirds of their functions hidden, half of the names C++-mangled), the
data files of the named mappings, and plan.txt, which zv_bench_app follows:
100 threads of 5-60 frames, about 4,000 mappings, 316 descriptors of which
52 are sockets, and a crashed thread 30 frames deep through 20 libraries
whose files total about 40 MB. Everything comes from one seed: the same
files every time. A stamp of this script and the flags keeps what was made
until either changes.
"""
import hashlib
import os
import random
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

LIBS_SMALL, LIBS_MIDDLE, LIBS_LARGE = 105, 25, 10
LARGE_MB = [4, 5, 7, 9, 12, 16, 21, 28, 40, 55]
MINI_DEBUG_INFO = 10
THREADS = 100
CRASH_DEPTH = 30  # frames of the crashed thread
CRASH_LIBS = 20
DESCRIPTORS, TCP, UDP, UNIX_PAIRS, PIPES = 316, 12, 10, 15, 40  # 12 + 10 + 30 = 52 sockets
ANON_MAPS, NAMED_MAPS = 1300, 450
# Frames of a thread beside its hops: the thread start and the C library's
# two below it, park, read and the vdso's entry.
FIXED_FRAMES = 6


def mangled(rng, lib, i):
    ns = "app"
    cls = rng.choice(["Widget", "Renderer", "Session", "Codec", "Store", "Layout", "Engine"])
    cls += str(lib)
    method = rng.choice(["update", "draw", "flush", "decode", "resolve", "tick", "commit"])
    method += str(i)
    return "_ZN%d%s%d%s%d%sEPKvi" % (len(ns), ns, len(cls), cls, len(method), method)


def lib_source(rng, lib, functions, blob_bytes):
    out = ['#include "bench_app.h"', '#include "bench_chain.h"', ""]
    names = []
    for i in range(functions):
        visible = i % 3 == 0
        cpp = rng.random() < 0.5
        name = mangled(rng, lib, i) if cpp else "app%03d_%s_%d" % (
            lib, rng.choice(["init", "run", "step", "read", "send", "parse", "emit"]), i)
        storage = '__attribute__((visibility("default")))' if visible else "static"
        pad = rng.choice([16, 32, 64, 128, 256])
        label = ' __asm__("%s")' % name if cpp else ""
        c_name = "f%d" % i
        out.append("PARK_FN %s void %s(const struct app_route* r, int at)%s;" % (
            storage, c_name, label))
        out.append("PARK_FN %s void %s(const struct app_route* r, int at) {" % (storage, c_name))
        out.append("  volatile char pad[%d];" % pad)
        out.append("  pad[0] = (char)at;")
        out.append("  if (at + 1 < r->count) r->hops[at + 1](r, at + 1); else r->park();")
        out.append("  pad[1] = pad[0];")
        out.append("  PARK_NO_TAIL();")
        out.append("}")
        names.append(c_name)
    if blob_bytes > 0:
        # Mapped read-only data, as a large library's tables and assets are.
        out.append('__attribute__((visibility("default"))) const unsigned char app%03d_blob[%d] = {%s};'
                   % (lib, blob_bytes, ", ".join(str(rng.randrange(256)) for _ in range(64))))
    out.append("static const app_hop_fn table[] = {%s};" % ", ".join(names))
    out.append('__attribute__((visibility("default"))) const app_hop_fn* app%03d_hops(int* count) {'
               % lib)
    out.append("  *count = (int)(sizeof(table) / sizeof(table[0]));")
    out.append("  return table;")
    out.append("}")
    return "\n".join(out) + "\n"


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


def main():
    out = os.path.abspath(sys.argv[1])
    cc_flag = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "--cc-flag" else "-m32"
    here = os.path.dirname(os.path.abspath(__file__))
    mdi_script = os.path.join(here, "..", "dumper", "elf", "fixtures", "make_mini_debug_info.sh")
    stamp_text = hashlib.sha256(open(__file__, "rb").read() + cc_flag.encode()).hexdigest()
    stamp = os.path.join(out, "stamp")
    if os.path.exists(stamp) and open(stamp).read() == stamp_text:
        return
    os.makedirs(os.path.join(out, "src"), exist_ok=True)
    rng = random.Random(20261221)

    kinds = (["small"] * LIBS_SMALL + ["middle"] * LIBS_MIDDLE + ["large"] * LIBS_LARGE +
             ["mdi"] * MINI_DEBUG_INFO)
    rng.shuffle(kinds)
    large_sizes = list(LARGE_MB)
    rng.shuffle(large_sizes)
    libs = []
    for n, kind in enumerate(kinds):
        mb = 0
        if kind in ("small", "mdi"):
            functions, blob = rng.randrange(12, 60), rng.randrange(0, 160) << 10
        elif kind == "middle":
            functions, blob = rng.randrange(150, 400), rng.randrange(500, 3000) << 10
        else:
            mb = large_sizes.pop()
            functions, blob = rng.randrange(600, 1500), mb * 1000000 - 300000
        libs.append({"n": n, "kind": kind, "functions": functions, "blob": blob,
                     "mdi": kind == "mdi", "mb": mb, "file": "libapp%03d.so" % n})

    def build(lib):
        src = os.path.join(out, "src", "app%03d.c" % lib["n"])
        with open(src, "w") as f:
            f.write(lib_source(random.Random(lib["n"] * 7919 + 1), lib["n"], lib["functions"],
                               lib["blob"]))
        full = os.path.join(out, "src", lib["file"])
        run(["gcc", cc_flag, "-O2", "-fPIC", "-shared", "-fomit-frame-pointer",
             "-fasynchronous-unwind-tables", "-Wl,--build-id", "-I", here,
             "-Wl,-soname," + lib["file"], "-o", full, src])
        final = os.path.join(out, lib["file"])
        if lib["mdi"]:
            run(["sh", mdi_script, full, final, "good"])
        else:
            run(["strip", "--strip-all", "-R", ".comment", "-o", final, full])
        lib["size"] = os.path.getsize(final)
        os.unlink(full)

    with ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 2)) as pool:
        list(pool.map(build, libs))

    # Data files of the named mappings.
    for i in range(3):
        with open(os.path.join(out, "data%d.bin" % i), "wb") as f:
            f.write(bytes(rng.randrange(256) for _ in range(64)) * (NAMED_MAPS // 3 * 2 * 4096 // 64))

    def hop(lib):
        return "%d:%d" % (lib["n"], rng.randrange(lib["functions"]))

    plan = ["lib " + lib["file"] for lib in libs]
    plan.append("anon %d" % ANON_MAPS)
    for i in range(3):
        plan.append("named data%d.bin %d" % (i, NAMED_MAPS // 3))
    plan.append("sockets %d %d %d" % (TCP, UDP, UNIX_PAIRS))
    plan.append("pipes %d" % PIPES)
    plan.append("descriptors %d" % DESCRIPTORS)

    # The crashed thread: 30 frames through 20 libraries, four large ones
    # among them, so that their files total about 40 MB.
    large = sorted((l for l in libs if l["kind"] == "large"), key=lambda l: l["size"])
    crash_libs = [l for l in large if l["mb"] in (4, 7, 12, 16)]
    others = [l for l in libs if l["kind"] != "large"]
    crash_libs += rng.sample([l for l in libs if l["kind"] in ("small", "mdi")],
                             CRASH_LIBS - len(crash_libs))
    rng.shuffle(crash_libs)
    hops = CRASH_DEPTH - FIXED_FRAMES
    crash_route = [hop(l) for l in crash_libs] + [hop(rng.choice(crash_libs))
                                                   for _ in range(hops - len(crash_libs))]
    threads = [("main", [hop(rng.choice(others)) for _ in range(8)]), ("crash", crash_route)]
    for t in range(THREADS - 2):
        frames = rng.randrange(5, 61)
        count = max(1, frames - FIXED_FRAMES)
        # A thread works in a few libraries; now and then a large one.
        own = rng.sample(libs, rng.randrange(2, 8))
        threads.append(("w%d" % t, [hop(rng.choice(own)) for _ in range(count)]))
    for name, route in threads:
        plan.append("thread %s %s" % (name, " ".join(route)))
    with open(os.path.join(out, "plan.txt"), "w") as f:
        f.write("\n".join(plan) + "\n")
    with open(os.path.join(out, "summary.txt"), "w") as f:
        total = sum(l["size"] for l in libs)
        crash_total = sum(l["size"] for l in crash_libs)
        f.write("libraries %d (%d small, %d middle, %d large, %d small with mini debug info), "
                "%.1f MB\n"
                % (len(libs), LIBS_SMALL, LIBS_MIDDLE, LIBS_LARGE, MINI_DEBUG_INFO, total / 1e6))
        f.write("large libraries: %s MB\n" % ", ".join(
            "%.1f" % (l["size"] / 1e6) for l in sorted(large, key=lambda l: l["size"])))
        f.write("crashed thread: %d frames through %d libraries of %.1f MB\n"
                % (CRASH_DEPTH, len(crash_libs), crash_total / 1e6))
    with open(stamp, "w") as f:
        f.write(stamp_text)


if __name__ == "__main__":
    main()
