"""Builds the example app package: a zip archive, as app packages are, with
a small manifest first and the library stored uncompressed so that its
bytes start at a page-aligned offset, where a loader can map it straight
from the package.

    python3 make_bundle.py OUTPUT LIBRARY OFFSET

OFFSET (a multiple of 4096) is where the library's bytes must begin; the
library's local header gets an extra field that pads it there. The build
fails when that cannot be done."""
import struct
import sys
import zipfile

ENTRY = "lib/x86/libzvbundle.so"
# The extra-field id the zip alignment tools use for padding: id, size,
# then the alignment (2 bytes) and zeros.
ALIGNMENT_EXTRA_ID = 0xD935


def main():
    output, library, offset = sys.argv[1], sys.argv[2], int(sys.argv[3], 0)
    if offset % 4096 != 0:
        sys.exit("make_bundle: offset %d is not page-aligned" % offset)
    with open(library, "rb") as f:
        data = f.read()
    with zipfile.ZipFile(output, "w", zipfile.ZIP_STORED) as z:
        manifest = zipfile.ZipInfo("AndroidManifest.xml", date_time=(2024, 1, 1, 0, 0, 0))
        z.writestr(manifest, "<manifest package=\"com.zorvat.example\"/>\n")
        info = zipfile.ZipInfo(ENTRY, date_time=(2024, 1, 1, 0, 0, 0))
        info.compress_type = zipfile.ZIP_STORED
        header_at = z.fp.tell()
        pad = offset - (header_at + 30 + len(ENTRY.encode()))
        if pad < 6 or pad > 0xFFFF:
            sys.exit("make_bundle: cannot place the library at %d" % offset)
        info.extra = struct.pack("<HHH", ALIGNMENT_EXTRA_ID, pad - 4, 4096) + b"\0" * (pad - 6)
        z.writestr(info, data)
    with zipfile.ZipFile(output) as z:
        info = z.getinfo(ENTRY)
        with open(output, "rb") as f:
            f.seek(info.header_offset)
            name_len, extra_len = struct.unpack("<HH", f.read(30)[26:30])
        at = info.header_offset + 30 + name_len + extra_len
        if at != offset or info.compress_type != zipfile.ZIP_STORED or z.read(ENTRY) != data:
            sys.exit("make_bundle: the library landed at %d, not %d" % (at, offset))


if __name__ == "__main__":
    main()
