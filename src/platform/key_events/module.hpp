#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

// Loading keytick's own modules (keytick-x11.so, keytick-wayland.so, keytick-gnome.so): each
// layer whose libraries not every run needs lives in one, opened only when it is chosen.
namespace keytick::platform {

// A module: its file name, what it serves (for the reports: "X11"), the name of its one C entry
// point and the version of the table that entry returns (its first member, an unsigned).
struct ModuleFile {
  const char* file;
  const char* layer;
  const char* entry;
  unsigned version;
};

// The table of module, loaded once for the process: from beside the running binary, else from
// lib/keytick under the prefix keytick was built for; never from a path in the environment.
// The file is loaded only when moduleRefusal and moduleImageRefusal find nothing against it,
// and it is the very file checked, whatever replaces the path meanwhile. Fatal "cannot load
// keytick's X11 module PATH: reason", in one line, before any of a refused file's code runs;
// without /proc, which it loads through, it names the module's file alone.
const void* loadModule(const ModuleFile& module);

// Why file (lstat'd or fstat'd), in folder, must not be loaded by a keytick whose binary
// belongs to owner; "" when nothing speaks against it. Only root or owner may have made or
// be able to change it: a regular file, theirs and writable by nobody else, in a folder of
// theirs that nobody else can write to, or that is sticky, where others cannot replace it.
std::string moduleRefusal(const struct stat& file, const struct stat& folder, uid_t owner);

// Why the regular file fd, of size bytes, must not be mapped as a module of the build whose
// mark is mark; "" when nothing speaks against it. It must be a shared object for the machine
// keytick is built for, whole (every segment inside the file, which the system's loader maps
// without looking: a page past the end is SIGBUS), and carry that mark (module_mark.hpp). Read
// with pread, a bounded amount; a failing read is its reason.
std::string moduleImageRefusal(int fd, off_t size, std::string_view mark);

}  // namespace keytick::platform
