"""The example app package read as the tools that symbolize tombstones read
packages: through Python's zip reader and unzip, and by the zip structures
themselves, the way a reader that finds a library from a backtrace line's
offset does. The library must sit as `zipalign -p` puts it: stored, its
local header ending where its bytes begin at a page boundary, that header in
the page below its bytes, and no padding in the central directory.

    python3 package_layout_test.py PACKAGE OFFSET LIBRARY MAKE_BUNDLE"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

PAGE_SIZE = 4096
ENTRY = "lib/x86/libzvbundle.so"
# What "short" means for an extra field in the central directory: room for
# an alignment or a timestamp field, far below any page of padding.
SHORT_EXTRA = 32
PACKAGE, OFFSET, LIBRARY, MAKE_BUNDLE = sys.argv[1], int(sys.argv[2], 0), sys.argv[3], sys.argv[4]


def central_directory(data):
    """(name, extra length, local header offset) of every entry, from the
    end record and the central directory, without Python's zip reader."""
    end = data.rfind(b"PK\x05\x06")
    assert end >= 0, "no end of central directory record"
    count, size, start = struct.unpack_from("<HII", data, end + 10)
    assert start + size == end, "the central directory does not end at the end record"
    entries, at = [], start
    for _ in range(count):
        assert data[at:at + 4] == b"PK\x01\x02", "central header %d is not one" % at
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, at + 28)
        header_at = struct.unpack_from("<I", data, at + 42)[0]
        name = data[at + 46:at + 46 + name_len].decode()
        entries.append((name, extra_len, header_at))
        at += 46 + name_len + extra_len + comment_len
    assert at == end, "the central directory holds more than its entries"
    return entries


def library_place(path):
    """(local header offset, data offset, method, size) of the library."""
    with open(path, "rb") as f:
        data = f.read()
    entries = {name: (extra, at) for name, extra, at in central_directory(data)}
    _, at = entries[ENTRY]
    assert data[at:at + 4] == b"PK\x03\x04", "no local header at %d" % at
    method, = struct.unpack_from("<H", data, at + 8)
    size, = struct.unpack_from("<I", data, at + 18)
    name_len, extra_len = struct.unpack_from("<HH", data, at + 26)
    return at, at + 30 + name_len + extra_len, method, size, data


class ExamplePackage(unittest.TestCase):
    def test_reads_with_pythons_zip_reader_and_unzip(self):
        listing = subprocess.run([sys.executable, "-m", "zipfile", "-l", PACKAGE],
                                 capture_output=True, text=True, timeout=60)
        self.assertEqual(0, listing.returncode, listing.stderr)
        self.assertIn(ENTRY, listing.stdout)
        with open(LIBRARY, "rb") as f, zipfile.ZipFile(PACKAGE) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual(f.read(), z.read(ENTRY))
        if shutil.which("unzip") is None:
            print("unzip is not installed: its reading is not checked")
            return
        for option in ("-l", "-t"):
            run = subprocess.run(["unzip", option, PACKAGE], capture_output=True, text=True,
                                 timeout=60)
            self.assertEqual(0, run.returncode, run.stdout + run.stderr)
            self.assertIn(ENTRY, run.stdout)

    def test_library_header_lies_in_the_page_below_its_stored_bytes(self):
        header_at, data_at, method, size, data = library_place(PACKAGE)
        self.assertEqual(OFFSET, data_at)
        self.assertEqual(0, OFFSET % PAGE_SIZE)
        self.assertEqual(OFFSET // PAGE_SIZE - 1, header_at // PAGE_SIZE)
        # Rounded up to a page, the header's offset is the offset the
        # backtrace line prints.
        self.assertEqual(OFFSET, -(-header_at // PAGE_SIZE) * PAGE_SIZE)
        self.assertEqual(0, method)  # stored
        with open(LIBRARY, "rb") as f:
            self.assertEqual(f.read(), data[data_at:data_at + size])

    def test_central_directory_holds_no_padding(self):
        with open(PACKAGE, "rb") as f:
            entries = central_directory(f.read())
        self.assertIn(ENTRY, [name for name, _, _ in entries])
        for name, extra_len, _ in entries:
            self.assertLess(extra_len, SHORT_EXTRA, name)

    def test_builder_places_the_library_at_any_page_and_refuses_the_rest(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "p.apk")
            for offset, builds in ((PAGE_SIZE, True), (2 * OFFSET, True), (0, False),
                                   (PAGE_SIZE + 1, False), (PAGE_SIZE // 2, False)):
                with self.subTest(offset=offset):
                    run = subprocess.run([sys.executable, MAKE_BUNDLE, out, LIBRARY, str(offset)],
                                         capture_output=True, text=True, timeout=60)
                    self.assertEqual(builds, run.returncode == 0, run.stderr)
                    if builds:
                        header_at, data_at, _, _, _ = library_place(out)
                        self.assertEqual(offset, data_at)
                        self.assertEqual(offset // PAGE_SIZE - 1, header_at // PAGE_SIZE)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
