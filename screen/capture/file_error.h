#pragma once
// A failed file operation: what was attempted, on which path, and the system's error number.

#include <ostream>
#include <string>

namespace tal::screen {

struct FileError {
  std::string operation;  // "open", "write", "create", "rename", "remove"…
  std::string path;
  int errnoValue = 0;

  // "<operation> <path>: <system text>"
  std::string description() const;
  bool operator==(const FileError&) const = default;
};

std::ostream& operator<<(std::ostream& os, const FileError& e);

}  // namespace tal::screen
