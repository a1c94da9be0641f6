"""Builds the example app package: a zip archive laid out as `zipalign -p`
lays out app packages, with the library stored uncompressed at a page
boundary, where a loader can map it straight from the package.

    python3 make_bundle.py OUTPUT LIBRARY OFFSET

The entries, in order: a small manifest; a stored filler asset that takes up
the room before the library; the library, stored, whose local header ends
where its bytes begin, at OFFSET (a multiple of the page size). Tools that
find a library inside a package from the offset a backtrace line prints
match that offset against the entries' local headers as zipalign leaves
them: the library's header right before its bytes, in the page below them.
So the padding goes into the filler, not into the library's header, which
carries only the short alignment field the zip alignment tools write; the
central directory has no extra field at all.

The archive is written byte by byte: Python's zipfile copies a local
header's extra field into the central directory. The build fails when the
layout cannot be made or does not read back."""
import os
import struct
import sys
import zipfile
import zlib

PAGE_SIZE = 4096
MANIFEST = ("AndroidManifest.xml", b"<manifest package=\"com.zorvat.example\"/>\n")
FILLER = "assets/padding.bin"
ENTRY = "lib/x86/libzvbundle.so"
# The extra-field id the zip alignment tools use: id, size, then the
# alignment as 2 bytes (and zeros, when it also pads; here it does not).
ALIGNMENT_EXTRA_ID = 0xD935
# 2024-01-01 00:00:00 in MS-DOS form, so that the package is the same
# bytes on every build.
DOS_DATE = ((2024 - 1980) << 9) | (1 << 5) | 1
DOS_TIME = 0
VERSION_NEEDED = 10  # stored entries, no other feature
VERSION_MADE_BY = (3 << 8) | 20  # Unix
EXTERNAL_ATTRIBUTES = 0o100644 << 16  # a regular file, rw-r--r--
LOCAL_HEADER = struct.Struct("<IHHHHHIIIHH")
CENTRAL_HEADER = struct.Struct("<IHHHHHHIIIHHHHHII")
END_RECORD = struct.Struct("<IHHHHIIH")


def local_entry(name, data, extra):
    return LOCAL_HEADER.pack(0x04034B50, VERSION_NEEDED, 0, zipfile.ZIP_STORED, DOS_TIME,
                             DOS_DATE, zlib.crc32(data), len(data), len(data), len(name),
                             len(extra)) + name + extra + data


def central_header(name, data, header_at):
    return CENTRAL_HEADER.pack(0x02014B50, VERSION_MADE_BY, VERSION_NEEDED, 0, zipfile.ZIP_STORED,
                               DOS_TIME, DOS_DATE, zlib.crc32(data), len(data), len(data),
                               len(name), 0, 0, 0, 0, EXTERNAL_ATTRIBUTES, header_at) + name


def layout(library, offset):
    """The archive's bytes and the offset of the library's local header."""
    manifest_name, manifest = MANIFEST[0].encode(), MANIFEST[1]
    filler_name, entry_name = FILLER.encode(), ENTRY.encode()
    extra = struct.pack("<HHH", ALIGNMENT_EXTRA_ID, 2, PAGE_SIZE)
    library_at = offset - LOCAL_HEADER.size - len(entry_name) - len(extra)
    filler_at = LOCAL_HEADER.size + len(manifest_name) + len(manifest)
    filler_size = library_at - (filler_at + LOCAL_HEADER.size + len(filler_name))
    if filler_size < 0:
        return None, library_at
    filler = bytes(filler_size)
    entries = [(manifest_name, manifest, b"", 0), (filler_name, filler, b"", filler_at),
               (entry_name, library, extra, library_at)]
    body = b"".join(local_entry(name, data, extra) for name, data, extra, _ in entries)
    directory = b"".join(central_header(name, data, at) for name, data, _, at in entries)
    end = END_RECORD.pack(0x06054B50, 0, 0, len(entries), len(entries), len(directory), len(body), 0)
    return body + directory + end, library_at


def main():
    output, library_path, offset = sys.argv[1], sys.argv[2], int(sys.argv[3], 0)
    if offset <= 0 or offset % PAGE_SIZE != 0:
        sys.exit("make_bundle: offset %d is not a page boundary after the start" % offset)
    with open(library_path, "rb") as f:
        library = f.read()
    archive, library_at = layout(library, offset)
    if archive is None or len(library) > 0xFFFFFFFF or len(archive) > 0xFFFFFFFF:
        sys.exit("make_bundle: cannot place the library at %d" % offset)
    with open(output, "wb") as f:
        f.write(archive)
    # Read it back as a zip reader does: through the central directory.
    with zipfile.ZipFile(output) as z:
        info = z.getinfo(ENTRY)
        with open(output, "rb") as f:
            f.seek(info.header_offset)
            name_len, extra_len = struct.unpack("<HH", f.read(LOCAL_HEADER.size)[26:30])
        at = info.header_offset + LOCAL_HEADER.size + name_len + extra_len
        if (at != offset or info.header_offset != library_at or info.compress_type != zipfile.ZIP_STORED
                or z.read(ENTRY) != library or any(i.extra for i in z.infolist())
                or z.testzip() is not None):
            # No package left behind that a later build would take as made.
            os.remove(output)
            sys.exit("make_bundle: the library landed at %d, not %d" % (at, offset))


if __name__ == "__main__":
    main()
