#pragma once
// Path: a normalised path value; Volume: the mounted volume that holds a path.
// Unlike the rest of the utility library these report some failures by throwing std::runtime_error.
#include <cstdint>
#include <string>
#include <vector>

class Path {
 public:
  Path() = default;
  Path(const std::string& text);  // NOLINT: implicit on purpose, like the text it wraps
  Path(const char* text) : Path(std::string(text ? text : "")) {}

  const std::string& str() const { return text_; }
  Path getParent() const;
  Path& append(const std::string& component);
  static Path currentDirectory();
  bool isDirectory(bool& isDir) const;
  bool listDirectory(std::vector<Path>& entries) const;
  bool setPermissions(uint16_t mode, bool recursive) const;

  bool operator==(const Path& other) const { return text_ == other.text_; }

 private:
  std::string text_;
};

class Volume {
 public:
  explicit Volume(const Path& path);
  ~Volume();
  Volume(const Volume& other);
  Volume& operator=(const Volume& other);

  const Path& mountPoint() const { return *mountPoint_; }
  static Path* findMountPoint(const Path& path);
  bool getAvailableSpace(uint64_t& bytes) const;

 private:
  Path* mountPoint_ = nullptr;
};

bool isVolumeCaseSensitive(bool& caseSensitive, Path path);
bool isFilePackage(const std::string& path);
void replaceAll(std::string& text, const std::string& pattern, const std::string& replacement);

// Maps a symbolic folder token of the product files ("UserHome", "Library", ...) to its folder.
bool resolveFolderToken(const std::string& token, Path& path);
