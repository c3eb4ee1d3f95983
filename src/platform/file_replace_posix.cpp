// File replacement with mkstemp, fsync and rename(2). A symbolic link is
// followed, so the file it points to is the one replaced.
#include "platform/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace platform {
namespace {

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& why) {
  throw FileReplaceError("cannot write " + file.string() + ": " + why);
}

// Owns one descriptor and closes it on destruction unless close() already ran; a negative value,
// as from a failed open or mkstemp, means none and tests false.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Marks the descriptor gone even when ::close fails, so the destructor never closes it a second
  // time; the result lets replace_file_contents treat a failed close as a failed write.
  bool close() {
    if (fd_ < 0) return true;
    const bool ok = ::close(fd_) == 0;
    fd_ = -1;
    return ok;
  }

 private:
  int fd_;
};

// Loops because write may take fewer bytes than asked: 10 written of 25 leaves 15 for the next
// round. EINTR restarts the round, and an error or a zero-byte write gives false.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The file that is really replaced (a link's final target), and its mode when it exists.
std::filesystem::path resolve(const std::filesystem::path& target, mode_t& mode, bool& exists) {
  std::error_code ec;
  std::filesystem::path real = target;
  // Only a symbolic link is resolved, so the rename below replaces the file it points to instead
  // of the link itself; a plain path is used as given.
  if (std::filesystem::is_symlink(target, ec)) {
    real = std::filesystem::weakly_canonical(target, ec);
    if (ec) fail(target, "cannot follow the link: " + ec.message());
  }
  // A missing file (ENOENT) is allowed and leads to its creation, while any other stat error stops
  // the save; mode stays 0 when the file is absent, as st starts zeroed.
  struct stat st {};
  exists = ::stat(real.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) fail(target, std::strerror(errno));
  mode = st.st_mode;
  return real;
}

// The mode bits give a clear message first; the real open for writing then catches what the bits
// miss, such as another owner or a read-only mount. O_NONBLOCK keeps the probe from blocking on a
// FIFO, and the probe writes nothing.
void check_writable(const std::filesystem::path& target, const std::filesystem::path& real, mode_t mode) {
  if (S_ISDIR(mode)) fail(target, "it is a directory");
  // Any write bit counts, so a file writable only by its group passes here and is left to the open
  // probe to judge.
  if ((mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) fail(target, "the file is read-only");
  Fd probe(::open(real.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK));
  if (!probe) fail(target, std::strerror(errno));
}

}  // namespace

void replace_file_contents(const std::filesystem::path& target, std::string_view bytes) {
  mode_t mode = 0;
  bool exists = false;
  const std::filesystem::path real = resolve(target, mode, exists);
  // A missing file skips the checks; creating the temporary file and the rename then decide
  // whether the folder can be written.
  if (exists) check_writable(target, real, mode);

  // A bare file name has no parent path, so "." stands for the current folder. The temporary file
  // must share the target's folder for rename to replace it in one step.
  const std::filesystem::path folder = real.has_parent_path() ? real.parent_path() : ".";
  // mkstemp replaces the six trailing X's in place, hence the writable null-terminated copy:
  // notes.txt gives notes.txt.tmp-XXXXXX and then a name such as notes.txt.tmp-a1B2c3.
  std::string pattern = (folder / (real.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  Fd fd(::mkstemp(name.data()));
  if (!fd) fail(target, "cannot create a temporary file beside it: " + std::string(std::strerror(errno)));
  const std::string temp(name.data());
  // Builds the reason before close and unlink can change errno, then removes the temporary file,
  // so a failed save leaves only the untouched target.
  const auto give_up = [&](const std::string& why) {
    const std::string reason = why + ": " + std::strerror(errno);
    fd.close();
    ::unlink(temp.c_str());
    fail(target, reason);
  };
  // An existing file's permission bits carry over; 07777 keeps setuid, setgid and sticky and drops
  // the type bits. A new file keeps mkstemp's 0600.
  if (exists && ::fchmod(fd.get(), mode & 07777) != 0) give_up("cannot set the file mode");
  if (!write_all(fd.get(), bytes)) give_up("writing failed");
  // The content reaches the disk before the rename, so a crash cannot leave the target's name on
  // an empty or partial file.
  if (::fsync(fd.get()) != 0) give_up("writing failed");
  if (!fd.close()) give_up("writing failed");
  // rename swaps the name in one step: any other process sees either the old content or the new.
  if (::rename(temp.c_str(), real.c_str()) != 0) give_up("cannot replace the file");

  // Flushing the folder makes the rename itself durable; a failure here is ignored, as the new
  // content already stands.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

}  // namespace platform
