#pragma once
// A fresh temporary directory per test, removed afterwards, and the file helpers the tests share.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tal::screen::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "screen-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The lines of a text (a row file, say) that hold a fragment.
inline std::vector<std::string> linesWith(const std::string& rows, const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < rows.size()) {
    const size_t end = rows.find('\n', from);
    const std::string line = rows.substr(from, end - from);
    if (line.find(text) != std::string::npos) out.push_back(line);
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return out;
}

}  // namespace tal::screen::testing
