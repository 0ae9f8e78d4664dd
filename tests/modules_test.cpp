// keytick's modules as the real program loads them, from a copy of keytick in a folder of the
// test's own: a module missing for each layer, and the files it refuses to load (a FIFO,
// another user's module, a path with a newline), each reported in one line, exit 2, before any
// of the file's code runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "text/quote.hpp"
#if KEYTICK_HAVE_WAYLAND
#include "compositor.hpp"
#endif

namespace keytick::test {
namespace {

namespace fs = std::filesystem;

const fs::path kBuild = fs::path(KEYTICK_BINARY).parent_path();
constexpr uid_t kAnotherUser = 65534;

// A copy of keytick in a fresh folder of the given mode, with the modules named beside it;
// removed with the object.
class Copy {
 public:
  Copy(const std::vector<std::string>& modules, mode_t mode = 0755, const std::string& name = "")
      : top_(fs::path(writeTempFile("x", "")).parent_path()), folder_(top_ / name) {
    fs::remove(top_ / "x");
    fs::create_directories(folder_);
    ::chmod(folder_.c_str(), mode);
    fs::copy_file(KEYTICK_BINARY, binary());
    for (const std::string& module : modules) fs::copy_file(kBuild / module, folder_ / module);
  }
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;
  ~Copy() { fs::remove_all(top_); }

  std::string binary() const { return folder_ / "keytick"; }
  std::string beside(const std::string& file) const { return folder_ / file; }
  // A file of the test's own outside the copy's folder.
  std::string mark() const { return top_ / "mark"; }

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
// whereas the same file of root's is loaded (and then found not to be keytick's). A path with
// a newline stays on one line.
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
    fs::copy_file(KEYTICK_FOREIGN_MODULE, module);
    ASSERT_EQ(::chown(module.c_str(), row.owner, row.owner), 0);
    Chosen chosen(layer);
    Program run(chosen.env("KEYTICK_TEST_MARK=" + copy.mark()), Terminal::Pseudo, nullptr, {}, "",
                nullptr, copy.binary());
    expectReport(run, std::string("cannot load keytick's ") + layer.name + " module " +
                          text::plainOrQuoted(module) + ": " + row.reason);
    EXPECT_EQ(fs::exists(copy.mark()), row.runs);
  }
}

// The system loader's reason, for a file that passes the checks but is no library, comes
// without the name the loader knew it by, and a newline in the folder stays quoted.
TEST(Modules, FileThatIsNoLibraryIsOneLineWithTheLoadersReason) {
  Layer layer = refusalLayer();
  Copy copy(layer.modulesBefore, 0755, "new\nline");
  std::string module = copy.beside(layer.module);
  std::ofstream(module) << std::string(256, 'x');
  ::chmod(module.c_str(), 0644);
  Chosen chosen(layer);
  Program run(chosen.env(), Terminal::Pseudo, nullptr, {}, "", nullptr, copy.binary());
  expectReport(run, std::string("cannot load keytick's ") + layer.name + " module " +
                        text::plainOrQuoted(module) + ": invalid ELF header");
}

}  // namespace
}  // namespace keytick::test
