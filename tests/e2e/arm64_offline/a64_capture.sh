#!/bin/bash
# a64_capture.sh OUTDIR PORT PROGRAM MODE [LIBDIR]
# Runs the arm64 PROGRAM (a64_crash) in MODE under qemu-user's debugger stub
# on 127.0.0.1:PORT, lets gdb-multiarch take it to its SIGSEGV (in the
# handler mode on to the handler's breakpoint), and writes a snapshot of
# that stop into OUTDIR:
#   regs.txt     "arch arm64", "pac_mask 0x0" (the stub gives no mask), then
#                x0..x30, sp, pc, pstate, one "NAME 0xVALUE" a line
#   maps.txt     the program's own /proc/self/maps (it writes it first)
#   stack.data   windows of the stack: u64 address, u64 length, the bytes
#                (from sp - 256 to the end of sp's mapping, at most 1 MiB)
#   memory.txt   "0xSTART FILE" for each copy of anonymous code (the page
#                of the signal trampoline), FILE its bytes
#   oracle.txt   gdb's backtrace: "pc TYPE NAME MODULE" a frame, innermost
#                first (TYPE normal or sigtramp; "-" for no name or for the
#                main program), and bt.txt its own text
# Every step waits for gdb's stops; gdb's connection retries until the
# stub listens.
set -u
out=$1 port=$2 prog=$3 mode=$4 libdir=${5:-}
SYSROOT=${SYSROOT:-/usr/aarch64-linux-gnu}
mkdir -p "$out"
rm -f "$out/maps.txt" "$out/oracle.txt"
qemu-aarch64 -cpu max,sve=off -g "$port" -L "$SYSROOT" "$prog" "$out/maps.txt" "$mode" \
  > "$out/program.out" 2>&1 &
qpid=$!
brk=
[ "$mode" = handler ] && brk=handler
cat > "$out/capture.gdb" <<GDB
set pagination off
set confirm off
set tcp auto-retry on
set tcp connect-timeout 120
set sysroot $SYSROOT
${libdir:+set solib-search-path $libdir}
file $prog
target remote 127.0.0.1:$port
continue
${brk:+break $brk}
${brk:+continue}
set backtrace past-main on
python
import struct
out = "$out"
maps = open(out + "/maps.txt").read()
names = ["x%d" % i for i in range(31)] + ["sp", "pc", "cpsr"]
regs = {n: int(gdb.parse_and_eval("\$" + n)) & (2**64 - 1) for n in names}
with open(out + "/regs.txt", "w") as f:
    f.write("arch arm64\npac_mask 0x0\n")
    for n in names:
        f.write("%s 0x%x\n" % ("pstate" if n == "cpsr" else n, regs[n]))
def mapping(addr):
    for line in maps.splitlines():
        f = line.split()
        s, e = [int(x, 16) for x in f[0].split("-")]
        if s <= addr < e:
            return s, e, f[1], (f[5] if len(f) > 5 else "")
    return None
inf = gdb.selected_inferior()
s, e, _, _ = mapping(regs["sp"])
start = max(s, regs["sp"] - 256)
end = min(e, start + (1 << 20))
with open(out + "/stack.data", "wb") as f:
    f.write(struct.pack("<QQ", start, end - start) + inf.read_memory(start, end - start).tobytes())
with open(out + "/memory.txt", "w") as mf:
    for line in maps.splitlines():
        f = line.split()
        s, e = [int(x, 16) for x in f[0].split("-")]
        if len(f) == 5 and f[1].startswith("r-x") and e - s <= 65536:
            name = "mem_%x.bin" % s
            open(out + "/" + name, "wb").write(inf.read_memory(s, e - s).tobytes())
            mf.write("0x%x %s\n" % (s, name))
lines = []
frame = gdb.newest_frame()
while frame is not None:
    kind = "sigtramp" if frame.type() == gdb.SIGTRAMP_FRAME else "normal"
    lines.append("0x%x %s %s %s" % (frame.pc(), kind, frame.name() or "-",
                                   gdb.solib_name(frame.pc()) or "-"))
    frame = frame.older()
open(out + "/bt.txt", "w").write(gdb.execute("bt", to_string=True))
open(out + "/oracle.txt", "w").write("\n".join(lines) + "\n")
end
kill
quit
GDB
gdb-multiarch -q -batch -x "$out/capture.gdb" > "$out/gdb.log" 2>&1
wait "$qpid" 2>/dev/null
test -s "$out/oracle.txt"
