// keytick's modules as the real program loads them, from a copy of keytick in a folder of the
// test's own: a module missing for each layer, and the files it refuses to load (a FIFO,
// another user's module, a file cut short, a library without this build's mark, a path with a
// newline), each reported in one line, exit 2, before any of the file's code runs; and the
// report without /proc.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "build_mark.h"
#include "harness.hpp"
#include "text/quote.hpp"
#if KEYTICK_HAVE_WAYLAND
#include "compositor.hpp"
#endif

namespace keytick::test {
namespace {

namespace fs = std::filesystem;

// The keytick tested: KEYTICK_TEST_BINARY when set, with its modules beside it, else this
// build's.
fs::path testedBinary() {
  const char* chosen = std::getenv("KEYTICK_TEST_BINARY");
  return chosen != nullptr && *chosen != '\0' ? chosen : KEYTICK_BINARY;
}
const fs::path kBuild = testedBinary().parent_path();
constexpr uid_t kAnotherUser = 65534;

// A copy of the tested keytick in a fresh folder of the given mode, with the modules named
// beside it; removed with the object.
class Copy {
 public:
  Copy(const std::vector<std::string>& modules, mode_t mode = 0755, const std::string& name = "")
      : top_(fs::path(writeTempFile("x", "")).parent_path()), folder_(top_ / name) {
    fs::remove(top_ / "x");
    fs::create_directories(folder_);
    ::chmod(folder_.c_str(), mode);
    fs::copy_file(testedBinary(), binary());
    for (const std::string& module : modules) fs::copy_file(kBuild / module, folder_ / module);
  }
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;
  ~Copy() { fs::remove_all(top_); }

  std::string binary() const { return folder_ / "keytick"; }
  std::string beside(const std::string& file) const { return folder_ / file; }
  // A file of the test's own outside the copy's folder.
  std::string trace() const { return top_ / "trace"; }

 private:
  fs::path top_, folder_;
};

// What keytick needs to choose a layer, with the terminal source on, so that a report also
// shows the terminal given back. GNOME's needs a compositor without a way of its own.
struct Layer {
  const char* name;
  const char* module;
  std::vector<std::string> modulesBefore;  // that it loads first
  bool gnome;
};
const Layer kX11 = {"X11", "keytick-x11.so", {}, false};
const Layer kWayland = {"Wayland", "keytick-wayland.so", {}, false};
// EI's is loaded after the Wayland module has found no virtual keyboard, GNOME's after EI's.
const Layer kEi = {"EI", "keytick-ei.so", {"keytick-wayland.so"}, true};
const Layer kGnome = {"GNOME", "keytick-gnome.so",
                      KEYTICK_HAVE_EI
                          ? std::vector<std::string>{"keytick-wayland.so", "keytick-ei.so"}
                          : std::vector<std::string>{"keytick-wayland.so"},
                      true};

class Chosen {
 public:
  explicit Chosen(const Layer& layer) {
    env_ = {"OUTPUT_KEYBOARD=true", "INPUT_KEYBOARD=true"};
    if (layer.gnome) {
#if KEYTICK_HAVE_WAYLAND
      compositor_ = std::make_unique<SeatOnlyCompositor>();
      env_.push_back("XDG_RUNTIME_DIR=" + compositor_->runtime());
      env_.push_back("WAYLAND_DISPLAY=wayland-seat-only");
#endif
    } else if (std::string(layer.name) == "Wayland") {
      env_.push_back("OUTPUT_KEYBOARD_SERVER=wayland");
      env_.push_back("WAYLAND_DISPLAY=wayland-none");
      env_.push_back("XDG_RUNTIME_DIR=/nonexistent");
    } else {
      env_.push_back("OUTPUT_KEYBOARD_SERVER=x11");
      env_.push_back("DISPLAY=:0");
    }
  }
  std::vector<std::string> env(const std::string& more = "") const {
    auto all = env_;
    if (!more.empty()) all.push_back(more);
    return all;
  }

 private:
#if KEYTICK_HAVE_WAYLAND
  // GNOME's remote desktop is tried on a compositor without a way of its own.
  std::unique_ptr<SeatOnlyCompositor> compositor_;
#endif
  std::vector<std::string> env_;
};

std::vector<Layer> builtLayers() {
  std::vector<Layer> layers;
  if (KEYTICK_HAVE_X11) layers.push_back(kX11);
  if (KEYTICK_HAVE_WAYLAND) layers.push_back(kWayland);
  if (KEYTICK_HAVE_EI) layers.push_back(kEi);
  if (KEYTICK_HAVE_GNOME) layers.push_back(kGnome);
  return layers;
}

// The one line of a refused module, its exit status and the terminal as it was.
void expectReport(Program& run, const std::string& report) {
  EXPECT_EQ(run.wait(20s), 2);
  EXPECT_EQ(run.rest(), "panic: " + report + "\n");
  EXPECT_EQ(run.mode().c_lflag, run.initialMode().c_lflag);
}

// A keytick whose module is neither beside it nor installed names the file it looked for last.
TEST(Modules, MissingModuleOfEachLayerIsOneLineNamingIt) {
  for (const Layer& layer : builtLayers()) {
    SCOPED_TRACE(layer.name);
    std::string installed = std::string(KEYTICK_MODULE_DIR "/") + layer.module;
    if (fs::exists(installed)) GTEST_SKIP() << "keytick is installed on this machine";
    Copy copy(layer.modulesBefore);
    Chosen chosen(layer);
    Program run(chosen.env(), Terminal::Pseudo, nullptr, {}, "", nullptr, copy.binary());
    expectReport(run, std::string("cannot load keytick's ") + layer.name + " module " + installed +
                          ": no such file or directory");
  }
}

// The layer the refusals are shown with: GNOME's, whose module is the last one keytick loads,
// where the build has it.
Layer refusalLayer() { return KEYTICK_HAVE_GNOME ? kGnome : builtLayers().front(); }

// A FIFO or a device in the module's place is never opened, so nothing waits for a writer.
TEST(Modules, FifoInPlaceOfTheModuleIsRefusedWithoutWaiting) {
  Layer layer = refusalLayer();
  Copy copy(layer.modulesBefore);
  ASSERT_EQ(::mkfifo(copy.beside(layer.module).c_str(), 0644), 0);
  Chosen chosen(layer);
  Program run(chosen.env(), Terminal::Pseudo, nullptr, {}, "", nullptr, copy.binary());
  expectReport(run, std::string("cannot load keytick's ") + layer.name + " module " +
                        copy.beside(layer.module) + ": not a regular file");
}

// A module in a sticky folder anyone may write to (a copy of keytick in /tmp) is loaded only
// when it belongs to root or keytick's owner: another user's never runs a line of its code,
// whereas the same file of root's is loaded (it carries this build's mark, and is then found
// not to be keytick's). A path with a newline stays on one line.
TEST(Modules, AnotherUsersModuleRunsNoCodeAndIsOneLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a file to another user";
  Layer layer = refusalLayer();
  struct Row {
    const char* what;
    mode_t folderMode;
    const char* folder;
    uid_t owner;
    bool runs;
    std::string reason;
  } rows[] = {
      {"another user's", 01777, "", kAnotherUser, false,
       "it belongs to user 65534, not to root or keytick's owner"},
      {"root's", 01777, "", 0, true, "not the module of this keytick"},
      {"another user's, in a folder with a newline", 0755, "new\nline", kAnotherUser, false,
       "it belongs to user 65534, not to root or keytick's owner"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Copy copy(layer.modulesBefore, row.folderMode, row.folder);
    std::string module = copy.beside(layer.module);
    fs::copy_file(KEYTICK_MARKED_FOREIGN_MODULE, module);
    ASSERT_EQ(::chown(module.c_str(), row.owner, row.owner), 0);
    Chosen chosen(layer);
    Program run(chosen.env("KEYTICK_TEST_TRACE=" + copy.trace()), Terminal::Pseudo, nullptr, {}, "",
                nullptr, copy.binary());
    expectReport(run, std::string("cannot load keytick's ") + layer.name + " module " +
                          text::plainOrQuoted(module) + ": " + row.reason);
    EXPECT_EQ(fs::exists(copy.trace()), row.runs);
  }
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The marked foreign module as another build would have marked it: mark, of this build's
// length, in place of this build's.
std::string withMark(const std::string& mark) {
  std::string bytes = contents(KEYTICK_MARKED_FOREIGN_MODULE);
  size_t at = bytes.find(KEYTICK_BUILD_MARK);
  if (at == std::string::npos) throw std::runtime_error("the marked module carries no mark");
  return bytes.replace(at, mark.size(), mark);
}

// The path of the system library that holds function.
std::string libraryOf(void* function) {
  Dl_info info{};
  if (::dladdr(function, &info) == 0 || info.dli_fname == nullptr)
    throw std::runtime_error("no library holds the function");
  return info.dli_fname;
}

// What keytick loads must be a module of this very build, whoever owns it: in a sticky folder
// (/tmp) anyone may hard-link a system library of root's beside a keytick there. A library
// without the mark (a system library, another program's plug-in) or a module of another build
// runs no code; the module of this build does.
TEST(Modules, LibraryWithoutThisBuildsMarkRunsNoCodeAndIsOneLine) {
  Layer layer = refusalLayer();
  std::string ours = KEYTICK_BUILD_MARK;
  std::string version = ours.substr(0, ours.find(' '));
  std::string otherVersion = version;
  for (char& c : otherVersion)
    if (c >= '0' && c <= '9') c = static_cast<char>('0' + (c - '0' + 1) % 10);
  std::string otherBuild = ours;
  otherBuild.back() = otherBuild.back() == '0' ? '1' : '0';
  struct Row {
    const char* what;
    std::string bytes;
    bool runs;
    std::string reason;
  } rows[] = {
      {"this build's module", withMark(ours), true, "not the module of this keytick"},
      {"a library without the mark", contents(KEYTICK_FOREIGN_MODULE), false,
       "not a module of keytick: it carries no mark of a keytick build"},
      {"another build's module", withMark(otherBuild), false,
       "it is the module of another build of keytick " + version},
      {"another version's module", withMark(otherVersion), false,
       "it is the module of keytick " + otherVersion + ", not of this keytick " + version},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Copy copy(layer.modulesBefore, 01777);
    std::string module = copy.beside(layer.module);
    std::ofstream(module, std::ios::binary) << row.bytes;
    ::chmod(module.c_str(), 0644);
    Chosen chosen(layer);
    Program run(chosen.env("KEYTICK_TEST_TRACE=" + copy.trace()), Terminal::Pseudo, nullptr, {}, "",
                nullptr, copy.binary());
    expectReport(run, std::string("cannot load keytick's ") + layer.name + " module " + module +
                          ": " + row.reason);
    EXPECT_EQ(fs::exists(copy.trace()), row.runs);
  }
  // The system's C library, whose code runs as it is loaded.
  Copy copy(layer.modulesBefore, 01777);
  std::string module = copy.beside(layer.module);
  fs::copy_file(libraryOf(reinterpret_cast<void*>(&::write)), module);
  ::chmod(module.c_str(), 0644);
  Chosen chosen(layer);
  Program run(chosen.env(), Terminal::Pseudo, nullptr, {}, "", nullptr, copy.binary());
  expectReport(run, std::string("cannot load keytick's ") + layer.name + " module " + module +
                        ": not a module of keytick: it carries no mark of a keytick build");
}

// A module cut short (a half-finished install or copy), which the system's loader would map
// past the file's end, is one line, exit 2, never SIGBUS.
TEST(Modules, ModuleCutShortIsOneLineAndNoCrash) {
  Layer layer = builtLayers().front();
  auto whole = fs::file_size(kBuild / layer.module);
  for (uintmax_t length : {0, 40, 1000, 4000, 20000, 100000}) {
    if (length >= whole) continue;
    SCOPED_TRACE(length);
    Copy copy(layer.modulesBefore);
    std::string module = copy.beside(layer.module);
    fs::copy_file(kBuild / layer.module, module);
    fs::resize_file(module, length);
    Chosen chosen(layer);
    Program run(chosen.env(), Terminal::Pseudo, nullptr, {}, "", nullptr, copy.binary());
    EXPECT_EQ(run.wait(20s), 2);
    std::string report = run.rest();
    std::string start = std::string("panic: cannot load keytick's ") + layer.name + " module " +
                        module + ": it is cut short: " + std::to_string(length) +
                        " bytes, where it needs at least ";
    EXPECT_EQ(report.substr(0, start.size()), start) << report;
    EXPECT_EQ(report.find('\n'), report.size() - 1) << report;
    EXPECT_EQ(run.mode().c_lflag, run.initialMode().c_lflag);
  }
}

// Hides /proc from the calling process and those it starts: a mount namespace of its own with
// an empty tmpfs over /proc, kept from the rest of the system. System calls only, as in a
// child before exec; false when the system does not let it.
bool hideProc() {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/proc", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("none", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0555") == 0;
}

// Whether hideProc works here, tried in a child of the test's own.
bool canHideProc() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(hideProc() ? 0 : 1);
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Without /proc, through which the loader finds keytick's folder and loads the file it
// checked, the report says so instead of blaming a file that is there.
TEST(Modules, WithoutProcTheReportSaysItIsNeeded) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' runtimes read /proc as keytick starts";
  if (!canHideProc())
    GTEST_SKIP() << "needs a mount namespace of its own (root, or CAP_SYS_ADMIN) to hide /proc";
  Layer layer = builtLayers().front();
  Copy copy({layer.module});
  Chosen chosen(layer);
  Program run(
      chosen.env(), Terminal::Pseudo, nullptr, {}, "",
      [] {
        if (!hideProc()) ::_exit(125);
      },
      copy.binary());
  expectReport(run, std::string("cannot load keytick's ") + layer.name + " module " + layer.module +
                        ": /proc is needed to load a module (/proc/self/exe: no such file or "
                        "directory)");
}

// A file that is no library at all never reaches the system's loader, and a newline in the
// folder stays quoted.
TEST(Modules, FileThatIsNoLibraryIsOneLine) {
  Layer layer = refusalLayer();
  Copy copy(layer.modulesBefore, 0755, "new\nline");
  std::string module = copy.beside(layer.module);
  std::ofstream(module) << std::string(256, 'x');
  ::chmod(module.c_str(), 0644);
  Chosen chosen(layer);
  Program run(chosen.env(), Terminal::Pseudo, nullptr, {}, "", nullptr, copy.binary());
  expectReport(run, std::string("cannot load keytick's ") + layer.name + " module " +
                        text::plainOrQuoted(module) + ": not a module: not an ELF file");
}

}  // namespace
}  // namespace keytick::test
