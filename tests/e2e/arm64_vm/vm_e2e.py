#!/usr/bin/env python3
"""The arm64 crash scenarios in a real arm64 kernel (qemu-system-aarch64, no
KVM), each tombstone checked against gdb-multiarch at the same stop.

One boot runs every scenario. In the guest the crash app's handler starts
hold-dumper, which runs the dumper, reports the app's threads once the dumper
has gone and then holds the app at its crash under gdbserver, whose port is a
virtio serial port that qemu serves on 127.0.0.1. For each scenario this
script waits for gdbserver's line on the console, asks gdb-multiarch for every
thread's backtrace, the mappings and the pointer authentication masks, and
detaches; the guest then lets the app die and prints the tombstone.

  vm_e2e.py --bin DIR [--mode dumper|probe] [--work DIR] [--timeout SECONDS]

--mode dumper (the default) runs DIR/zvcrash_dumper with DIR/zv_crash_app in
the scenarios null abort ill fpe thread and DIR/zv_vm_reraise_app (an app
handler that raises the fault again inside itself); every tombstone's
backtrace must equal gdb's frame for frame: the same count, each pc the same
offset in the same file, the same function where both name one. --mode probe
runs the VM's own crash program and ptrace probe instead (no dumper needed):
it shows what the guest kernel gives a dumper.

Exit status 0 all passed, 77 the machine cannot run the VM (the reason
printed as "skip: ..."), 1 a failure.
"""
import argparse
import os
import queue
import re
import shutil
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
VM = os.path.join(ROOT, "scripts", "arm64-vm")
SKIP = 77
SIGNAL_FRAME = "<signal handler called>"

# name, program, arguments: the example app's scenarios, then the re-raise.
# gdbserver 13 in this guest now and then never finishes attaching to a
# process with parked threads (it waits for a stop that does not come; a
# single thread never hung in 12 runs), so the scenarios but "thread" run
# without the app's parked threads; "thread" has two (main and the crasher).
DUMPER_SCENARIOS = [
    ("null", "zv_crash_app", "null --threads 0"),
    ("abort", "zv_crash_app", "abort --threads 0"),
    ("ill", "zv_crash_app", "ill --threads 0"),
    ("fpe", "zv_crash_app", "fpe --threads 0"),
    ("thread", "zv_crash_app", "thread --threads 0"),
    ("reraise", "zv_vm_reraise_app", ""),
]
PROBE_SCENARIOS = [("probe", "zv_vm_probe_app", "")]


def log(text):
    print(text, flush=True)


# gdbserver in the guest says "Remote debugging using" within a second of
# attaching; now and then (about one boot in ten here, with the thread
# scenario's two threads) it never does. Past this wait the oracle is
# taken as hung, and the boot is run once more.
GDBSERVER_READY_S = 60


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Console:
    """The VM's serial console, read by a thread so that qemu never blocks on
    a full pipe while gdb runs; lines wait in a queue."""

    def __init__(self, proc, transcript):
        self.lines = queue.Queue()
        self.transcript = transcript
        self.thread = threading.Thread(target=self._read, args=(proc.stdout,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\r\n").replace("\r", "")
            self.transcript.write(line + "\n")
            self.lines.put(line)
        self.lines.put(None)

    def next(self, deadline):
        """The next line; None at the end of the output; raises TimeoutError
        past the deadline."""
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError
        try:
            return self.lines.get(timeout=left)
        except queue.Empty:
            raise TimeoutError


class Relay:
    """Holds qemu's end of the guest's gdb port open for the whole boot and
    passes one gdb connection at a time through it. With nobody connected
    to qemu's socket, gdbserver in the guest finds the port closed and
    reopens it in a busy loop; held open, it simply waits for gdb."""

    def __init__(self, qemu_port):
        self.qemu = socket.create_connection(("127.0.0.1", qemu_port))
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.gdb = None
        self.lock = threading.Lock()
        threading.Thread(target=self._from_guest, daemon=True).start()
        threading.Thread(target=self._accept, daemon=True).start()

    def _from_guest(self):
        while True:
            try:
                data = self.qemu.recv(65536)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                conn = self.gdb
            if conn is not None:
                try:
                    conn.sendall(data)
                except OSError:
                    pass  # gdb went away; what the guest says until the next one is dropped

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.gdb = conn
            while True:
                try:
                    data = conn.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    break
                self.qemu.sendall(data)
            with self.lock:
                self.gdb = None
            conn.close()


def gdb_session(root_dir, program, port, deadline):
    """gdb-multiarch attached through gdbserver: every thread's backtrace, the
    mappings, the PAC masks; then detach (the app goes on at the guest's
    pace)."""
    commands = [
        "set pagination off", "set confirm off", "set width 0",
        "set remotetimeout 60", "set backtrace past-main on",
        # Every frame with its address, also where a frame starts a line.
        "set print frame-info location-and-address",
        "set sysroot " + root_dir,
        "file " + os.path.join(root_dir, "t", program),
        "target remote 127.0.0.1:%d" % port,
        "echo ZV-GDB-BT\\n", "thread apply all bt",
        "echo ZV-GDB-MAPS\\n", "info proc mappings",
        "echo ZV-GDB-PAC\\n", "p/x $pauth_dmask", "p/x $pauth_cmask",
        "echo ZV-GDB-END\\n", "detach",
    ]
    argv = ["gdb-multiarch", "-q", "-nx", "-batch"]
    for c in commands:
        argv += ["-ex", c]
    left = max(1.0, deadline - time.monotonic())
    try:
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=left)
    except subprocess.TimeoutExpired as e:
        return (e.stdout or b"").decode("utf-8", "replace") + "\n(gdb timed out)"
    return done.stdout.decode("utf-8", "replace")


def run_vm(bin_dir, work, scenarios, timeout, gdbserver_debug=False):
    files = sorted({p for _, p, _ in scenarios})
    files += ["zvcrash_dumper"]
    missing = [f for f in files if not os.path.isfile(os.path.join(bin_dir, f))]
    if missing:
        raise SystemExit("missing in %s: %s" % (bin_dir, " ".join(missing)))
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "scenarios"), "w") as f:
        for name, program, args in scenarios:
            f.write("%s %s %s\n" % (name, program, args))
    with open(os.path.join(work, "gdbserver-options"), "w") as f:
        f.write("--debug\n" if gdbserver_debug else "\n")
    made = subprocess.run(
        [VM, "initrd", os.path.join(work, "initrd.gz"), os.path.join(HERE, "init"),
         os.path.join(HERE, "hold-dumper"), os.path.join(work, "scenarios"),
         os.path.join(work, "gdbserver-options")]
        + [os.path.join(bin_dir, f) for f in files],
        stdout=subprocess.PIPE)
    if made.returncode == SKIP:
        sys.exit(SKIP)
    if made.returncode != 0:
        raise SystemExit("cannot build the initramfs")
    root_dir = made.stdout.decode().strip().splitlines()[-1]

    port = free_port()
    started = time.monotonic()
    deadline = started + timeout
    transcript = open(os.path.join(work, "console.txt"), "w", buffering=1)
    proc = subprocess.Popen([VM, "run", os.path.join(work, "initrd.gz"), str(port)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    console = Console(proc, transcript)
    relay = None
    programs = {name: program for name, program, _ in scenarios}
    results = {name: {"threads": [], "probe": []} for name in programs}
    current = None
    tombstone = None
    boot = None
    finished = False
    attached_at = None  # gdbserver attached for current, not yet ready
    oracle_hung = None
    try:
        while True:
            wait_until = deadline
            if attached_at is not None:
                wait_until = min(deadline, attached_at + GDBSERVER_READY_S)
            try:
                line = console.next(wait_until)
            except TimeoutError:
                if wait_until == deadline:
                    raise
                oracle_hung = current
                log("gdbserver in the guest attached to %s and never became ready "
                    "within %d s" % (current, GDBSERVER_READY_S))
                proc.kill()
                break
            if line is None:
                break
            if tombstone is not None:
                if line == "ZV tombstone-end " + current:
                    results[current]["tombstone"] = "\n".join(tombstone) + "\n"
                    tombstone = None
                else:
                    tombstone.append(line)
                continue
            if not line.startswith("ZV "):
                continue
            words = line.split()
            kind = words[1]
            if kind == "boot":
                boot = time.monotonic() - started
                relay = Relay(port)  # qemu listens before the guest starts
                log("guest up after %.1f s (kernel %s)" % (boot, words[3]))
            elif kind == "begin":
                current = words[2]
                results[current]["started"] = time.monotonic()
            elif kind == "dumper-exit":
                results[current]["dumper_exit"] = int(words[2])
            elif kind == "thread":
                results[current]["threads"].append((int(words[2]), words[3],
                                                    words[4] if len(words) > 4 else "?"))
            elif kind == "probe":
                results[current]["probe"].append(words[2:])
            elif kind == "held":
                results[current]["pid"] = int(words[2])
            elif kind == "gdbserver" and "Attached" in line and "gdb" not in results[current]:
                attached_at = time.monotonic()
            elif (kind == "gdbserver" and "Remote debugging using" in line
                  and "gdb" not in results[current]):
                attached_at = None
                results[current]["gdb"] = gdb_session(root_dir, programs[current], relay.port,
                                                      deadline)
            elif kind == "app-exit":
                results[current]["app_exit"] = int(words[3])
            elif kind == "tombstone-begin":
                tombstone = []
            elif kind == "tombstone-end":
                pass
            elif kind == "done":
                finished = True
            elif kind == "error":
                log(line)
            if kind == "tombstone-end" or (kind == "app-exit" and current):
                r = results[current]
                r["seconds"] = time.monotonic() - r.get("started", time.monotonic())
    except TimeoutError:
        log("FAIL: the VM did not finish within %d s (console: %s)" %
            (timeout, os.path.join(work, "console.txt")))
    finally:
        if proc.poll() is None:
            try:
                proc.wait(timeout=max(1.0, min(30.0, deadline - time.monotonic())))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        transcript.close()
    total = time.monotonic() - started
    log("VM run: %.1f s in all" % total)
    return results, finished, root_dir, oracle_hung


# ---- parsing ----

# "Thread 2 (Thread 96.97 "name"):" over gdbserver; LWP or process forms
# elsewhere.
GDB_THREAD = re.compile(r"^Thread \d+ \((?:Thread \d+\.|.*?LWP |process )(\d+)\b")
GDB_FRAME = re.compile(r"^#(\d+)\s+(?:(0x[0-9a-f]+)( \[PAC\])? in )?(.*)$")
TOMB_FRAME = re.compile(r"^\s+#(\d+) pc ([0-9a-f]+)  (\S+)(.*)$")


def gdb_section(text, name):
    m = re.search(r"ZV-GDB-%s\n(.*?)(?=ZV-GDB-|\Z)" % name, text, re.S)
    return m.group(1) if m else ""


def parse_gdb_threads(text):
    """tid -> [(pc or None, pac, name, library)] innermost first."""
    threads, current = {}, None
    for line in gdb_section(text, "BT").splitlines():
        m = GDB_THREAD.match(line)
        if m:
            current = threads.setdefault(int(m.group(1)), [])
            continue
        m = GDB_FRAME.match(line)
        if m is None or current is None:
            continue
        pc = int(m.group(2), 16) if m.group(2) else None
        rest = m.group(4)
        library = ""
        if " from " in rest:
            library = rest.rsplit(" from ", 1)[1]
        if rest.startswith(SIGNAL_FRAME):
            name = SIGNAL_FRAME
        else:
            name = rest.split(" (", 1)[0]
            if name == "??":
                name = ""
            name = name.replace("(anonymous namespace)::", "")
        current.append((pc, bool(m.group(3)), name, library))
    return threads


def parse_gdb_maps(text):
    maps = []
    for line in gdb_section(text, "MAPS").splitlines():
        f = line.split()
        if len(f) >= 4 and f[0].startswith("0x"):
            try:
                start, end, _, offset = (int(x, 16) for x in f[:4])
            except ValueError:
                continue
            maps.append((start, end, offset, f[5] if len(f) > 5 else (f[4] if len(f) > 4 and not f[4].startswith("0x") else "")))
    return maps


def parse_gdb_masks(text):
    return [int(v, 16) for v in re.findall(r"^\$\d+ = (0x[0-9a-f]+)", gdb_section(text, "PAC"), re.M)]


def tombstone_tid(tombstone):
    m = re.search(r"^pid: (\d+), tid: (\d+),", tombstone, re.M)
    return int(m.group(2)) if m else None


def tombstone_frames(tombstone):
    """The crashed thread's backtrace: [(rel_pc, location, name)]."""
    frames, inside = [], False
    for line in tombstone.splitlines():
        if line == "backtrace:":
            if frames:
                break
            inside = True
            continue
        if not inside:
            continue
        m = TOMB_FRAME.match(line)
        if m is None:
            if frames:
                break
            continue
        name = ""
        for group in re.findall(r"\(([^()]*)\)", m.group(4)):
            if group.startswith("BuildId:") or group.startswith("offset "):
                continue
            name = re.sub(r"\+\d+$", "", group)
        frames.append((int(m.group(2), 16), m.group(3), name))
    return frames


def mapping_of(maps, pc):
    """(load base, path) of the file mapped at pc: the lowest mapping of the
    same file, where its ELF image starts (the images here are linked at 0,
    so pc - base is the ELF address that the tombstone prints)."""
    for start, end, _, path in maps:
        if start <= pc < end:
            base = min(s for s, _, o, p in maps if p == path and o == 0) if path else start
            return base, path
    return None


# The dumper prints a caller's pc as the return address less the length of
# the call instruction (it names the call, not the instruction after it);
# gdb prints the return address. Not for the first frame, the frame a signal
# interrupted, or the signal trampoline itself, whose pcs are exact.
RETURN_ADDRESS_ADJUST = 4


def expected_frames(gdb_frames, maps):
    """gdb's frames below the crash handler (after its first signal frame),
    each as (rel_pc, path, name, pac): the pc as the dumper prints it, an
    address of its file's ELF image."""
    try:
        first = next(i for i, f in enumerate(gdb_frames) if f[2] == SIGNAL_FRAME)
    except StopIteration:
        return None
    out = []
    below = gdb_frames[first + 1:]
    for k, (pc, pac, name, _) in enumerate(below):
        if pc is None:
            out.append((None, "", name, pac))
            continue
        returned = k > 0 and below[k - 1][2] != SIGNAL_FRAME and name != SIGNAL_FRAME
        m = mapping_of(maps, pc)
        if m is None:
            out.append((pc, "", name, pac))
        else:
            out.append((pc - m[0] - (RETURN_ADDRESS_ADJUST if returned else 0), m[1], name, pac))
    return out


_symbols = {}


def symbol_values(path):
    """name -> value of the ELF file's .dynsym and .symtab (readelf)."""
    if path not in _symbols:
        table = {}
        out = subprocess.run(["readelf", "-W", "-s", path], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL).stdout.decode("utf-8", "replace")
        for line in out.splitlines():
            f = line.split()
            if len(f) >= 8 and f[0][:-1].isdigit() and f[0].endswith(":") and f[6] != "UND":
                table.setdefault(f[7].split("@")[0], int(f[1], 16))
        _symbols[path] = table
    return _symbols[path]


def same_function(a, b, path, root_dir):
    """Equal names, or two names of one address in the file (aliases such as
    raise and gsignal)."""
    if a == b:
        return True
    if not path.startswith("/"):
        return False
    table = symbol_values(os.path.join(root_dir, path.lstrip("/")))
    return a in table and table.get(a) == table.get(b)


def compare(expected, ours, root_dir):
    problems = []
    if len(expected) != len(ours):
        problems.append("%d frames, gdb has %d" % (len(ours), len(expected)))
    for i, (e, o) in enumerate(zip(expected, ours)):
        e_pc, e_path, e_name, _ = e
        o_pc, o_path, o_name = o
        if e_name == SIGNAL_FRAME:
            # gdb prints the trampoline without its address or symbol: it
            # must be the kernel's, in the vdso.
            if o_path != "[vdso]":
                problems.append("frame %d: ours %x %s (%s), gdb the vdso's signal trampoline"
                                % (i, o_pc, o_path, o_name))
            continue
        if (e_pc != o_pc or (e_path and e_path != o_path)
                or (e_name and o_name and not same_function(e_name, o_name, o_path, root_dir))):
            problems.append("frame %d: ours %x %s (%s), gdb %s %s (%s)" %
                            (i, o_pc, o_path, o_name, "?" if e_pc is None else "%x" % e_pc,
                             e_path, e_name))
    return problems


def check_threads(r):
    problems = []
    if not r["threads"]:
        problems.append("no thread states reported")
    for tid, state, tracer in r["threads"]:
        if state in ("t", "T") or tracer != "0":
            problems.append("thread %d left %s (tracer %s)" % (tid, state, tracer))
    return problems


def check_dumper_scenario(name, r, root_dir):
    problems = check_threads(r)
    if r.get("dumper_exit") != 0:
        problems.append("dumper exit %s" % r.get("dumper_exit"))
    tomb = r.get("tombstone", "")
    gdb = r.get("gdb", "")
    tid = tombstone_tid(tomb)
    threads = parse_gdb_threads(gdb)
    if tid is None:
        return problems + ["no tombstone"], 0, 0
    if tid not in threads:
        return problems + ["gdb has no thread %d" % tid], 0, 0
    expected = expected_frames(threads[tid], parse_gdb_maps(gdb))
    if expected is None:
        return problems + ["gdb shows no signal frame in thread %d" % tid], 0, 0
    ours = tombstone_frames(tomb)
    problems += compare(expected, ours, root_dir)
    return problems, len(ours), sum(1 for e in expected if e[3])


def check_probe_scenario(r):
    problems = check_threads(r)
    if r.get("dumper_exit") != 0:
        problems.append("probe exit %s" % r.get("dumper_exit"))
    gdb = r.get("gdb", "")
    threads = parse_gdb_threads(gdb)
    crash = [p for p in r["probe"] if p and p[0] == "crash"]
    regs = [p for p in r["probe"] if p and p[0] == "thread"]
    if not crash or not regs:
        return problems + ["the probe said nothing"]
    crash_pc = int(crash[0][1], 16)
    frames = [f for t in threads.values() for f in t]
    below = [f for i, f in enumerate(frames) if i > 0 and frames[i - 1][2] == SIGNAL_FRAME]
    if not below or below[0][0] != crash_pc:
        problems.append("gdb's frame below the signal frame is not the crash pc %x" % crash_pc)
    if not any(f[1] for f in frames):
        problems.append("gdb marks no frame [PAC]")
    masks = parse_gdb_masks(gdb)
    for p in regs:
        # thread TID regs LEN/SIZE pc PC pac yes|no DMASK CMASK readv N peek same|differs
        if len(p) != 14 or p[3] != "272/272" or p[11] != "8" or p[13] != "same":
            problems.append("probe: " + " ".join(p))
        elif p[7] != "yes" or int(p[8], 16) == 0 or [int(p[8], 16), int(p[9], 16)] != masks:
            problems.append("PAC masks: probe %s, gdb %s" % (" ".join(p[7:10]), masks))
    return problems


def build_probe(out_dir):
    """The probe pair, compiled here: it needs nothing of the project's build."""
    os.makedirs(out_dir, exist_ok=True)
    base = ["clang", "--target=aarch64-linux-gnu", "-fuse-ld=lld", "-O1", "-g"]
    for source, program, extra in (
            ("probe_app.c", "zv_vm_probe_app",
             ["-mbranch-protection=pac-ret", "-fno-omit-frame-pointer"]),
            ("ptrace_probe.c", "zvcrash_dumper", [])):
        built = subprocess.run(base + extra + [os.path.join(HERE, source), "-o",
                                               os.path.join(out_dir, program)])
        if built.returncode != 0:
            raise SystemExit("cannot build %s for arm64" % source)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", help="the arm64 build's programs (--mode dumper)")
    ap.add_argument("--mode", choices=["dumper", "probe"], default="dumper")
    ap.add_argument("--work", default=None)
    ap.add_argument("--timeout", type=float, default=900)
    ap.add_argument("--only", help="comma-separated scenario names")
    ap.add_argument("--gdbserver-debug", action="store_true",
                    help="gdbserver's --debug lines on the console")
    a = ap.parse_args()
    if a.mode == "dumper" and not a.bin:
        ap.error("--mode dumper needs --bin")
    work = os.path.abspath(a.work or os.path.join(ROOT, "build", "arm64-vm-e2e-" + a.mode))
    for tool in ("qemu-system-aarch64", "gdb-multiarch"):
        if shutil.which(tool) is None:
            log("skip: no %s" % tool)
            return SKIP
    prepared = subprocess.run([VM, "prepare"])
    if prepared.returncode == SKIP:
        return SKIP
    if prepared.returncode != 0:
        log("FAIL: the VM cannot be prepared")
        return 1
    if a.mode == "probe":
        scenarios, bin_dir = PROBE_SCENARIOS, os.path.join(work, "bin")
        build_probe(bin_dir)
    else:
        scenarios, bin_dir = DUMPER_SCENARIOS, os.path.abspath(a.bin)
    if a.only:
        scenarios = [s for s in scenarios if s[0] in a.only.split(",")]
    results, finished, root_dir, hung = run_vm(bin_dir, work, scenarios, a.timeout,
                                               a.gdbserver_debug)
    if hung is not None:
        # The oracle, not the dumper: every scenario is run again in a new boot.
        log("booting again: the oracle hung in %s" % hung)
        results, finished, root_dir, hung = run_vm(bin_dir, work, scenarios, a.timeout,
                                                   a.gdbserver_debug)
    failed = not finished
    for name, _, _ in scenarios:
        r = results[name]
        if "gdb" not in r:
            log("FAIL %s: gdb never attached" % name)
            failed = True
            continue
        with open(os.path.join(work, name + ".gdb.txt"), "w") as f:
            f.write(r["gdb"])
        with open(os.path.join(work, name + ".tombstone.txt"), "w") as f:
            f.write(r.get("tombstone", ""))
        if a.mode == "probe":
            problems, detail = check_probe_scenario(r), ""
        else:
            problems, count, pac = check_dumper_scenario(name, r, root_dir)
            detail = " (%d frames, %d PAC-signed)" % (count, pac)
        if problems:
            failed = True
            log("FAIL %s%s:\n  %s" % (name, detail, "\n  ".join(problems)))
        else:
            log("ok %s%s, %.1f s" % (name, detail, r.get("seconds", 0)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
