// The device and inode fields of a maps line for a file, as the kernel
// writes them for a mapping of it: hand-made maps lines whose files the
// dumper is to take as the mapped ones carry them (map_entry_is_file).
#ifndef ZV_TESTS_SUPPORT_MAPS_IDENTITY_H
#define ZV_TESTS_SUPPORT_MAPS_IDENTITY_H

#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

// "MAJOR:MINOR INODE" ("%02x:%02x %llu") of the file at path; "00:00 0",
// the fields of no file, when it cannot be examined.
inline std::string maps_file_identity(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "00:00 0";
  char text[64];
  snprintf(text, sizeof(text), "%02x:%02x %llu", major(st.st_dev), minor(st.st_dev),
           static_cast<unsigned long long>(st.st_ino));
  return text;
}

#endif
