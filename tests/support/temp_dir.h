// A fresh directory for one test, removed with everything in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace marquell::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string operator/(const std::string& name) const { return file(name); }
  std::filesystem::path write(const std::string& name, const std::string& content) const;
  // A file of `size` bytes that reads as zeros and takes no disk space.
  std::string sparse(const std::string& name, std::int64_t size) const;
  // A file of `size` pseudo-random bytes.
  std::string random(const std::string& name, std::size_t size, unsigned seed = 7) const;

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);  // empty when missing

}  // namespace marquell::test
