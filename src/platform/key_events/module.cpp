#include "platform/key_events/module.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "build_mark.h"
#include "platform/fatal.hpp"
#include "platform/fd.hpp"
#include "platform/key_events/module_mark.hpp"
#include "text/quote.hpp"

// keytick's own ELF header, which the linker maps with the program and names so: the class,
// byte order and machine of this build, which a module must share.
extern "C" const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));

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

// Segments a module may have (keytick's have about ten), and the bytes of notes read from one
// segment at most (keytick's hold a few hundred): bounds for what a file makes keytick read.
constexpr size_t kMaxSegments = 64;
constexpr uint64_t kMaxNotes = 64 * 1024;
// A version longer than this is no keytick's: not shown.
constexpr size_t kMaxVersionShown = 32;

// Reads exactly size bytes at offset: "" when read, else why not.
std::string readAt(int fd, uint64_t offset, void* to, size_t size) {
  auto* bytes = static_cast<char*>(to);
  while (size > 0) {
    ssize_t n =
        retryOnInterrupt([&] { return ::pread(fd, bytes, size, static_cast<off_t>(offset)); });
    if (n < 0) return errnoText(errno);
    if (n == 0) return "it was cut short while keytick read it";
    bytes += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return "";
}

std::string cutShort(off_t size, uint64_t needs) {
  return "it is cut short: " + std::to_string(size) + " bytes, where it needs at least " +
         std::to_string(needs);
}

uint64_t alignUp(uint64_t at, uint64_t align) { return (at + align - 1) / align * align; }

// Where size bytes from offset end; past any file when that does not fit in 64 bits.
uint64_t endOf(uint64_t offset, uint64_t size) {
  return size > UINT64_MAX - offset ? UINT64_MAX : offset + size;
}

// The descriptor of keytick's mark among the notes of one PT_NOTE segment, whose notes are
// aligned to align bytes; nullopt when none is keytick's.
std::optional<std::string> markAmong(const std::vector<char>& notes, uint64_t align) {
  constexpr std::string_view kName(KEYTICK_MARK_NOTE_NAME, sizeof KEYTICK_MARK_NOTE_NAME);
  std::optional<std::string> found;
  uint64_t at = 0, size = notes.size();
  while (size - at >= sizeof(ElfW(Nhdr))) {
    ElfW(Nhdr) note;
    std::memcpy(&note, notes.data() + at, sizeof note);
    uint64_t name = at + sizeof note;
    if (note.n_namesz > size - name) break;
    uint64_t desc = alignUp(name + note.n_namesz, align);
    if (desc > size || note.n_descsz > size - desc) break;
    if (note.n_type == KEYTICK_MARK_NOTE_TYPE &&
        std::string_view(notes.data() + name, note.n_namesz) == kName)
      found.emplace(notes.data() + desc, note.n_descsz);
    at = std::min(alignUp(desc + note.n_descsz, align), size);
  }
  return found;
}

// Why a module whose mark is theirs is not one of ours.
std::string anotherBuild(std::string_view theirs, std::string_view ours) {
  auto version = [](std::string_view mark) { return mark.substr(0, mark.find(' ')); };
  std::string_view theirVersion = version(theirs), ourVersion = version(ours);
  if (theirVersion != ourVersion && !theirVersion.empty() &&
      theirVersion.size() <= kMaxVersionShown)
    return "it is the module of keytick " + text::plainOrQuoted(theirVersion) +
           ", not of this keytick " + std::string(ourVersion);
  return "it is the module of another build of keytick " + std::string(ourVersion);
}

// The module's report where /proc, which the loader reads keytick's folder from and loads the
// file checked through, cannot be used.
[[noreturn]] void needsProc(const ModuleFile& module, const char* path, int err) {
  fatal(std::string("cannot load keytick's ") + module.layer + " module " + module.file +
        ": /proc is needed to load a module (" + path + ": " + errnoText(err) + ")");
}

// The running binary, read from /proc; "" when its path is too long to read.
std::string ownPath(const ModuleFile& module) {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  if (n < 0) needsProc(module, "/proc/self/exe", errno);
  if (n == 0 || static_cast<size_t>(n) >= sizeof path) return "";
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
// and checked; the descriptor of the very file checked, and its size.
UniqueFd openChecked(const Refused& refused, const std::string& path, uid_t owner, off_t* size) {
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
  *size = fileStat.st_size;
  return fd;
}

const void* load(const ModuleFile& module) {
  std::string self = ownPath(module);
  if (::access("/proc/self/fd", X_OK) != 0) needsProc(module, "/proc/self/fd", errno);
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
  off_t size = 0;
  UniqueFd fd = openChecked(refused, path, owner, &size);
  if (std::string why = moduleImageRefusal(fd.get(), size, KEYTICK_BUILD_MARK); !why.empty())
    refused.because(why);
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

std::string moduleImageRefusal(int fd, off_t size, std::string_view mark) {
  ElfW(Ehdr) header{};
  size_t got = static_cast<size_t>(std::min<off_t>(size, sizeof header));
  if (std::string why = readAt(fd, 0, &header, got); !why.empty()) return why;
  if (std::memcmp(header.e_ident, ELFMAG, std::min<size_t>(got, SELFMAG)) != 0)
    return "not a module: not an ELF file";
  if (got < sizeof header) return cutShort(size, sizeof header);
  const ElfW(Ehdr)& own = __ehdr_start;
  if (header.e_ident[EI_CLASS] != own.e_ident[EI_CLASS] ||
      header.e_ident[EI_DATA] != own.e_ident[EI_DATA] || header.e_ident[EI_VERSION] != EV_CURRENT ||
      header.e_machine != own.e_machine)
    return "not a module for this machine: an ELF file of another kind";
  if (header.e_type != ET_DYN) return "not a module: not a shared object";
  if (header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum == 0 ||
      header.e_phnum > kMaxSegments)
    return "not a module: not the program headers of a shared object";
  auto fileSize = static_cast<uint64_t>(size);
  uint64_t table = uint64_t{header.e_phnum} * sizeof(ElfW(Phdr));
  if (endOf(header.e_phoff, table) > fileSize) return cutShort(size, endOf(header.e_phoff, table));
  ElfW(Phdr) segments[kMaxSegments];
  if (std::string why = readAt(fd, header.e_phoff, segments, table); !why.empty()) return why;
  // Every segment's bytes, not only the loadable ones: a file whose headers point past its end
  // is not whole either.
  uint64_t needs = 0;
  for (size_t i = 0; i < header.e_phnum; ++i)
    needs = std::max(needs, endOf(segments[i].p_offset, segments[i].p_filesz));
  if (needs > fileSize) return cutShort(size, needs);
  std::optional<std::string> found;
  for (size_t i = 0; i < header.e_phnum; ++i) {
    const ElfW(Phdr)& segment = segments[i];
    if (segment.p_type != PT_NOTE || segment.p_filesz > kMaxNotes) continue;
    std::vector<char> notes(segment.p_filesz);
    if (std::string why = readAt(fd, segment.p_offset, notes.data(), notes.size()); !why.empty())
      return why;
    if (auto theirs = markAmong(notes, segment.p_align == 8 ? 8 : 4); theirs) {
      if (*theirs == mark) return "";
      found = std::move(theirs);
    }
  }
  if (!found) return "not a module of keytick: it carries no mark of a keytick build";
  return anotherBuild(*found, mark);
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
