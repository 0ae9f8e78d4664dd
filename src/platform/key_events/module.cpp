#include "platform/key_events/module.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "platform/fatal.hpp"
#include "platform/fd.hpp"
#include "text/quote.hpp"

namespace keytick::platform {
namespace {

// Where make install and the package put the modules.
constexpr const char* kInstalledFolder = KEYTICK_MODULE_DIR;

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

bool ownedAsKeytick(uid_t uid, uid_t owner) { return uid == 0 || uid == owner; }

// The running binary, read from /proc; "" when it cannot be.
std::string ownPath() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return "";
  return std::string(path, static_cast<size_t>(n));
}

class Refused {
 public:
  Refused(const ModuleFile& module, std::string path)
      : prefix_(std::string("cannot load keytick's ") + module.layer + " module " +
                text::plainOrQuoted(path) + ": ") {}
  [[noreturn]] void because(const std::string& reason) const { fatal(prefix_ + reason); }
  [[noreturn]] void because(int err) const { because(errnoText(err)); }

 private:
  std::string prefix_;
};

// The module's file, opened without following a link and without waiting (a FIFO, a device),
// and checked; the descriptor of the very file checked.
UniqueFd openChecked(const Refused& refused, const std::string& path, uid_t owner) {
  size_t slash = path.rfind('/');
  std::string folderPath = slash == 0 ? "/" : path.substr(0, slash);
  std::string name = path.substr(slash + 1);
  UniqueFd folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!folder) refused.because(errno);
  struct stat folderStat {};
  if (::fstat(folder.get(), &folderStat) != 0) refused.because(errno);
  // Looked at before it is opened: opening a device may do something of its own.
  struct stat linkStat {};
  if (::fstatat(folder.get(), name.c_str(), &linkStat, AT_SYMLINK_NOFOLLOW) != 0)
    refused.because(errno);
  if (std::string why = moduleRefusal(linkStat, folderStat, owner); !why.empty())
    refused.because(why);
  UniqueFd fd(::openat(folder.get(), name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) refused.because(errno);
  struct stat fileStat {};
  if (::fstat(fd.get(), &fileStat) != 0) refused.because(errno);
  if (std::string why = moduleRefusal(fileStat, folderStat, owner); !why.empty())
    refused.because(why);
  if (fileStat.st_dev != linkStat.st_dev || fileStat.st_ino != linkStat.st_ino)
    refused.because("it was replaced while keytick looked at it");
  return fd;
}

const void* load(const ModuleFile& module) {
  std::string self = ownPath();
  struct stat selfStat {};
  // Without its own file keytick trusts only root's modules.
  uid_t owner = ::stat("/proc/self/exe", &selfStat) == 0 ? selfStat.st_uid : 0;
  std::string path;
  if (!self.empty()) {
    path = self.substr(0, self.rfind('/') + 1) + module.file;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) path.clear();
  }
  if (path.empty()) path = std::string(kInstalledFolder) + "/" + module.file;
  Refused refused(module, path);
  UniqueFd fd = openChecked(refused, path, owner);
  // The file checked, by its descriptor: whatever takes the path's place meanwhile is not
  // loaded. Kept for the rest of the process: the libraries modules link are not made to be
  // unloaded.
  std::string byFd = "/proc/self/fd/" + std::to_string(fd.get());
  void* handle = ::dlopen(byFd.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::string why = ::dlerror();
    // The loader names the file by the path it was given; the report has named it already.
    if (why.compare(0, byFd.size() + 2, byFd + ": ") == 0) why.erase(0, byFd.size() + 2);
    refused.because(why);
  }
  // The loader knows a module by the name it was loaded by: a later module must not come by
  // the same descriptor number, so this one stays open with the module.
  fd.release();
  auto entry = reinterpret_cast<const void* (*)()>(::dlsym(handle, module.entry));
  const void* table = entry != nullptr ? entry() : nullptr;
  if (table == nullptr || *static_cast<const unsigned*>(table) != module.version)
    refused.because("not the module of this keytick");
  return table;
}

}  // namespace

std::string moduleRefusal(const struct stat& file, const struct stat& folder, uid_t owner) {
  if (!S_ISREG(file.st_mode)) return "not a regular file";
  if (!ownedAsKeytick(file.st_uid, owner))
    return "it belongs to user " + std::to_string(file.st_uid) + ", not to root or keytick's owner";
  if ((file.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "others may write to it (mode " + modeText(file.st_mode) + ")";
  if (!ownedAsKeytick(folder.st_uid, owner))
    return "its folder belongs to user " + std::to_string(folder.st_uid) +
           ", not to root or keytick's owner";
  // In a sticky folder nobody but the file's owner and the folder's can rename or remove it.
  if ((folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folder.st_mode & S_ISVTX) == 0)
    return "others may write to its folder (mode " + modeText(folder.st_mode) + ")";
  return "";
}

const void* loadModule(const ModuleFile& module) {
  static std::mutex mutex;
  static std::map<std::string, const void*> loaded;
  std::lock_guard lock(mutex);
  const void*& table = loaded[module.entry];
  if (table == nullptr) table = load(module);
  return table;
}

}  // namespace keytick::platform
