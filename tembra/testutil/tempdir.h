// A temporary directory for one test, removed with everything in it.
#pragma once

#include <string>

namespace tembra::testutil {

class TempDir {
 public:
  // Makes a fresh directory under $TMPDIR (or /tmp).
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace tembra::testutil
