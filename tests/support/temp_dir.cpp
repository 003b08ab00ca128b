/*
 * Makes a uniquely named directory under the system's temporary path, fills it with test files and
 * deletes the tree on destruction. The file makers replace existing content.
 */
#include "temp_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace marquell::test {

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place, so path_ is set from the changed pattern afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "marquell-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& content) const {
  const auto p = path_ / name;
  // The temporary stream closes at the end of this statement, flushing the content before the path
  // is returned.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

std::string TempDir::sparse(const std::string& name, std::int64_t size) const {
  const std::string p = file(name);
  const int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  const bool sized = fd >= 0 && ::ftruncate(fd, size) == 0;
  if (fd >= 0) ::close(fd);
  if (!sized) throw std::runtime_error("cannot make " + p);
  return p;
}

std::string TempDir::random(const std::string& name, std::size_t size, unsigned seed) const {
  const std::string p = file(name);
  std::string data(size, '\0');
  // The same seed and size give the same bytes on each run.
  std::mt19937 gen(seed);
  for (auto& c : data) c = static_cast<char>(gen());
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
  return p;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace marquell::test
